#pragma once

// Short names for the container-management API's generated packages. Type
// names such as Pagination, ResourceSummary or Service repeat across the
// sibling APIs, so callers qualify them through these aliases instead of
// pulling a generated package in with a using-directive.

#include "trevik.io/api/addon/v1alpha1/helmchart.pb.h"
#include "trevik.io/api/addon/v1alpha1/helmoperation.pb.h"
#include "trevik.io/api/addon/v1alpha1/helmrelease.pb.h"
#include "trevik.io/api/addon/v1alpha1/helmrepo.pb.h"
#include "trevik.io/api/apiextensions/v1alpha1/custom_resource_definition.pb.h"
#include "trevik.io/api/apps/v1alpha1/controllerrevision.pb.h"
#include "trevik.io/api/apps/v1alpha1/daemonset.pb.h"
#include "trevik.io/api/apps/v1alpha1/deployment.pb.h"
#include "trevik.io/api/apps/v1alpha1/replicaset.pb.h"
#include "trevik.io/api/apps/v1alpha1/request.pb.h"
#include "trevik.io/api/apps/v1alpha1/statefulset.pb.h"
#include "trevik.io/api/clusters/v1alpha1/cluster.pb.h"
#include "trevik.io/api/clustersetting/v1alpha1/clustersetting.pb.h"
#include "trevik.io/api/core/v1alpha1/configmap.pb.h"
#include "trevik.io/api/core/v1alpha1/event.pb.h"
#include "trevik.io/api/core/v1alpha1/limitrange.pb.h"
#include "trevik.io/api/core/v1alpha1/namespace.pb.h"
#include "trevik.io/api/core/v1alpha1/node.pb.h"
#include "trevik.io/api/core/v1alpha1/persistentvolume.pb.h"
#include "trevik.io/api/core/v1alpha1/persistentvolumeclaim.pb.h"
#include "trevik.io/api/core/v1alpha1/pod.pb.h"
#include "trevik.io/api/core/v1alpha1/resourcequota.pb.h"
#include "trevik.io/api/core/v1alpha1/secret.pb.h"
#include "trevik.io/api/core/v1alpha1/service.pb.h"
#include "trevik.io/api/core/v1alpha1/serviceaccount.pb.h"
#include "trevik.io/api/types/objectmeta.pb.h"
#include "trevik.io/api/types/page.pb.h"
#include "trevik.io/api/types/types.pb.h"

// The services package: the clients of this library are declared in it.
namespace trevik::io::api::v1alpha1 {}

namespace trevik::api {

namespace types = ::trevik::io::api::types;
namespace core = ::trevik::io::api::core::v1alpha1;
namespace clusters = ::trevik::io::api::clusters::v1alpha1;
namespace clustersetting = ::trevik::io::api::clustersetting::v1alpha1;
namespace apiextensions = ::trevik::io::api::apiextensions::v1alpha1;
namespace apps = ::trevik::io::api::apps::v1alpha1;
namespace addon = ::trevik::io::api::addon::v1alpha1;
namespace services = ::trevik::io::api::v1alpha1;

}  // namespace trevik::api
