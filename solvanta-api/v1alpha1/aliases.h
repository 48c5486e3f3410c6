#pragma once

// Short names for the multicloud API's generated packages. Type names such
// as ServiceType, Pagination or GetOverridePolicyJSONResponse repeat across
// packages and sibling APIs, so callers qualify them through these aliases.

#include "solvanta.io/api/aggregation/v1alpha1/aggregation.pb.h"
#include "solvanta.io/api/apiextensions/v1/types.pb.h"
#include "solvanta.io/api/apps/v1alpha1/deployment.pb.h"
#include "solvanta.io/api/cloudshell/v1alpha1/cloudshell.pb.h"
#include "solvanta.io/api/cluster/v1alpha1/cluster.pb.h"
#include "solvanta.io/api/core/v1alpha1/configmap.pb.h"
#include "solvanta.io/api/core/v1alpha1/event.pb.h"
#include "solvanta.io/api/core/v1alpha1/namespace.pb.h"
#include "solvanta.io/api/core/v1alpha1/persistentvolumeclaim.pb.h"
#include "solvanta.io/api/core/v1alpha1/pod.pb.h"
#include "solvanta.io/api/core/v1alpha1/secret.pb.h"
#include "solvanta.io/api/core/v1alpha1/service.pb.h"
#include "solvanta.io/api/instance/v1alpha1/instance.pb.h"
#include "solvanta.io/api/lumarch/v1alpha1/prometheus.pb.h"
#include "solvanta.io/api/policy/v1alpha1/overridepolicy.pb.h"
#include "solvanta.io/api/policy/v1alpha1/popagrationpolicy.pb.h"
#include "solvanta.io/api/policy/v1alpha1/types.pb.h"
#include "solvanta.io/api/types/core.pb.h"
#include "solvanta.io/api/types/objectmeta.pb.h"
#include "solvanta.io/api/types/page.pb.h"
#include "solvanta.io/api/types/types.pb.h"
#include "solvanta.io/api/v1alpha1/solvanta.pb.h"
#include "solvanta.io/api/workspace/v1alpha1/workspace.pb.h"

namespace solvanta::api {

namespace types = ::solvanta::io::api::types;
namespace apiextensions = ::solvanta::io::api::apiextensions::v1;
namespace aggregation = ::solvanta::io::api::aggregation::v1alpha1;
namespace apps = ::solvanta::io::api::apps::v1alpha1;
namespace cloudshell = ::solvanta::io::api::cloudshell::v1alpha1;
namespace cluster = ::solvanta::io::api::cluster::v1alpha1;
namespace core = ::solvanta::io::api::core::v1alpha1;
namespace instance = ::solvanta::io::api::instance::v1alpha1;
namespace lumarch = ::solvanta::io::api::lumarch::v1alpha1;
namespace policy = ::solvanta::io::api::policy::v1alpha1;
namespace workspace = ::solvanta::io::api::workspace::v1alpha1;

}  // namespace solvanta::api
