#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <memory>

#include "lumarch-api/lumarch/v1alpha1/alert_client.h"
#include "lumarch-api/lumarch/v1alpha1/metric_client.h"
#include "test/fakes/sibling/lumarch_server_fake.h"

namespace oskel::fakes {

// A test against the observability fake: the fake started on loopback and an
// Alert and a Metric client on one channel to it. Script `alert_` and
// `metric_`; `lumarch_` is the server, for the methods it was called by.
class LumarchClientsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Start();
    auto channel = grpc::CreateChannel(fake_.Address(), grpc::InsecureChannelCredentials());
    alerts_ = ::lumarch::io::api::lumarch::v1alpha1::NewAlertClient(channel);
    metrics_ = ::lumarch::io::api::lumarch::v1alpha1::NewMetricClient(channel);
  }

  // Declared first, so the fake outlives the clients.
  LumarchServerFake fake_;
  FakeLumarchAlert& alert_ = fake_.alert;
  FakeLumarchMetric& metric_ = fake_.metric;
  SiblingServer& lumarch_ = fake_.server;
  std::unique_ptr<::lumarch::io::api::lumarch::v1alpha1::AlertClient> alerts_;
  std::unique_ptr<::lumarch::io::api::lumarch::v1alpha1::MetricClient> metrics_;
};

}  // namespace oskel::fakes
