// The observability schema files register at load, package by package: each
// package after the packages its files import, the files of a package in
// file-name order (a file's same-package imports register just before it),
// the services file last.
#include "platform/proto/registration.h"

OSKEL_DECLARE_SCHEMA_TABLES(lumarch_api)

OSKEL_REGISTER_SCHEMAS(Lumarch, ::oskel::proto::RegisterInOrder("lumarch_api", OSKEL_SCHEMA_TABLES(lumarch_api), {
    {"type/v1alpha1/page.proto"},
    {"alert/v1alpha1/alert.proto",
     "alert/v1alpha1/notify.proto",
     "alert/v1alpha1/silence.proto",
     "alert/v1alpha1/type.proto"},
    {"feature_gate/v1alpha1/feature_gate.proto"},
    {"metric/v1alpha1/metric.proto",
     "metric/v1alpha1/type.proto"},
    {"span_metric/v1alpha1/otelspankind.proto",
     "span_metric/v1alpha1/span_metric.proto"},
    {"graph/v1alpha1/graph.proto"},
    {"log/v1alpha1/log.proto"},
    {"resource/v1alpha1/cluster.proto",
     "resource/v1alpha1/job.proto",
     "resource/v1alpha1/node.proto",
     "resource/v1alpha1/pod.proto",
     "resource/v1alpha1/service.proto",
     "resource/v1alpha1/type.proto",
     "resource/v1alpha1/workload.proto"},
    {"tracing/v1alpha1/model.proto",
     "tracing/v1alpha1/query.proto",
     "tracing/v1alpha1/tracing.proto"},
    {"lumarch/v1alpha1/lumarch.proto"},
}))
