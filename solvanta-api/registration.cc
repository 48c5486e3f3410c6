// The multicloud schema files register at load, package by package in the
// order below (each after the packages its files import), the files of a
// package in file-name order (a file's same-package imports register just
// before it), the services file last.
#include "platform/proto/registration.h"

OSKEL_DECLARE_SCHEMA_TABLES(solvanta_api_proto)

OSKEL_REGISTER_SCHEMAS(Solvanta, ::oskel::proto::RegisterInOrder("solvanta_api_proto", OSKEL_SCHEMA_TABLES(solvanta_api_proto), {
    {"solvanta.io/api/aggregation/v1alpha1/aggregation.proto"},
    {"solvanta.io/api/types/core.proto",
     "solvanta.io/api/types/objectmeta.proto",
     "solvanta.io/api/types/page.proto",
     "solvanta.io/api/types/types.proto"},
    {"solvanta.io/api/cluster/v1alpha1/cluster.proto"},
    {"solvanta.io/api/core/v1alpha1/configmap.proto",
     "solvanta.io/api/core/v1alpha1/event.proto",
     "solvanta.io/api/core/v1alpha1/namespace.proto",
     "solvanta.io/api/core/v1alpha1/persistentvolumeclaim.proto",
     "solvanta.io/api/core/v1alpha1/pod.proto",
     "solvanta.io/api/core/v1alpha1/secret.proto",
     "solvanta.io/api/core/v1alpha1/service.proto"},
    {"solvanta.io/api/apps/v1alpha1/deployment.proto"},
    {"solvanta.io/api/cloudshell/v1alpha1/cloudshell.proto"},
    {"solvanta.io/api/lumarch/v1alpha1/prometheus.proto"},
    {"solvanta.io/api/instance/v1alpha1/instance.proto"},
    {"solvanta.io/api/apiextensions/v1/types.proto"},
    {"solvanta.io/api/policy/v1alpha1/overridepolicy.proto",
     "solvanta.io/api/policy/v1alpha1/popagrationpolicy.proto",
     "solvanta.io/api/policy/v1alpha1/types.proto"},
    {"solvanta.io/api/workspace/v1alpha1/workspace.proto"},
    {"solvanta.io/api/v1alpha1/solvanta.proto"},
}))
