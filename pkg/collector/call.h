#pragma once

// How the collections make their sibling calls: under the collection's
// context, optionally inside a client span of their own, with the collector's
// call deadline.

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/otel/context.h"
#include "platform/otel/tracer.h"
#include "platform/rpc/result.h"
#include "trevik-api/v1alpha1/cluster_client.h"

namespace oskel::collector {

// "rpc error: code = Unavailable desc = ..." for a failed call.
std::string StatusText(const grpc::Status& status);

// Runs call(context) with `parent` active on this thread, so the client's
// tracing hook makes its span a child of it.
template <class F>
auto CallUnder(const otel::Context& parent, std::unique_ptr<grpc::ClientContext> cc, F&& call) {
  otel::Scope scope(parent);
  return call(cc.get());
}

// As CallUnder, inside a span `spanName` (client kind unless told otherwise)
// from the tracer `tracerName`; a failed call marks the span failed with its
// text.
template <class F>
auto CallInSpan(const char* tracerName, const std::string& spanName, const otel::Context& parent,
                std::unique_ptr<grpc::ClientContext> cc, F&& call, otel::SpanKind kind = otel::SpanKind::kClient) {
  auto span = otel::GetTracer(tracerName)->StartSpan(spanName, otel::StartSpanOptions().Kind(kind).Parent(parent));
  auto result = CallUnder(parent.WithSpan(span), std::move(cc), std::forward<F>(call));
  if (!result.ok()) span->SetStatus(otel::StatusCode::kError, StatusText(result.status()));
  span->End();
  return result;
}

// Every cluster, in one page, inside a span "TrevikClusterClient.ListClusters"
// from the tracer `tracerName`.
rpc::Result<::trevik::api::clusters::ListClustersResponse> ListAllClusters(
    ::trevik::io::api::v1alpha1::ClusterClient& client, const char* tracerName, const otel::Context& parent,
    std::unique_ptr<grpc::ClientContext> cc);

}  // namespace oskel::collector
