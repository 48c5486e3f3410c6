/*
 * Answers the four Metric query methods from scripts that share one registry, so a test can set a
 * reply, a delay or a failure and then inspect the requests.
 */
#pragma once

#include "lumarch/v1alpha1/lumarch.grpc.pb.h"
#include "test/fakes/sibling/sibling_fake.h"

namespace oskel::fakes {

// Fake of the observability service's Metric service.
class FakeLumarchMetric final : public lumarch::io::api::lumarch::v1alpha1::Metric::Service, public SiblingFake {
  template <class Req, class Resp>
  using S = UnaryScript<Req, Resp>;

 public:
// Defined ahead of Scripts because both the scripts and the method lines below use it; it is
// undefined again at the end of the class.
#define OSKEL_M(T) lumarch::io::api::metric::v1alpha1::T
  struct Scripts : ScriptRegistry {
    S<OSKEL_M(PrometheusQueryRequest), OSKEL_M(PrometheusQueryResult)> QueryMetric{this};
    S<OSKEL_M(PrometheusQueryRangeRequest), OSKEL_M(PrometheusQueryRangeResult)> QueryRangeMetric{this};
    S<OSKEL_M(BatchQueryRequest), OSKEL_M(BatchQueryResponse)> BatchQueryMetric{this};
    S<OSKEL_M(BatchQueryRangeRequest), OSKEL_M(BatchQueryRangeResponse)> BatchQueryRangeMetric{this};
  };

  // Must stay alive while calls are being served, so the server has to stop first.
  Scripts script;

  grpc::Service* GrpcService() override { return this; }
  ScriptRegistry& Registry() override { return script; }

  // Request and response types have to agree with the script of the same name.
  OSKEL_FAKE_UNARY(QueryMetric, OSKEL_M(PrometheusQueryRequest), OSKEL_M(PrometheusQueryResult))
  OSKEL_FAKE_UNARY(QueryRangeMetric, OSKEL_M(PrometheusQueryRangeRequest), OSKEL_M(PrometheusQueryRangeResult))
  OSKEL_FAKE_UNARY(BatchQueryMetric, OSKEL_M(BatchQueryRequest), OSKEL_M(BatchQueryResponse))
  OSKEL_FAKE_UNARY(BatchQueryRangeMetric, OSKEL_M(BatchQueryRangeRequest), OSKEL_M(BatchQueryRangeResponse))
#undef OSKEL_M
};

}  // namespace oskel::fakes
