#pragma once

// The three sibling services as in-process fakes on loopback, and a
// collector whose six clients talk to them over real gRPC.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <memory>
#include <string>

#include "pkg/collector/collector.h"
#include "test/fakes/sibling/lumarch_server_fake.h"
#include "test/fakes/sibling/pravix_server_fake.h"
#include "test/fakes/sibling/trevik_server_fake.h"

namespace oskel::collector::testing {

// The program's settings with the clock of cycle stamps and cut-offs fixed
// at 1700000000 s.
inline Settings FixedClock() {
  Settings s;
  s.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  return s;
}

struct SiblingFakes {
  SiblingFakes() {
    trevik.Start();
    lumarch.Start();
    pravix.Start();
  }

  // The collector's six clients over one channel a service.
  static Clients On(const std::shared_ptr<grpc::Channel>& tc, const std::shared_ptr<grpc::Channel>& lc,
                    const std::shared_ptr<grpc::Channel>& pc) {
    Clients c;
    c.TrevikClusterClient = ::trevik::io::api::v1alpha1::NewClusterClient(tc);
    c.TrevikCoreClient = ::trevik::io::api::v1alpha1::NewCoreClient(tc);
    c.TrevikApiextensionsClient = ::trevik::io::api::v1alpha1::NewApiextensionsClient(tc);
    c.LumarchAlertClient = ::lumarch::io::api::lumarch::v1alpha1::NewAlertClient(lc);
    c.LumarchMetricClient = ::lumarch::io::api::lumarch::v1alpha1::NewMetricClient(lc);
    c.PravixProductsClient = ::v1alpha1::quorlent::NewQuorlentsClient(pc);
    return c;
  }
  static std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
    return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  }

  // A channel to `address`, connected before it is handed out: gRPC here now
  // and then fails a first connect to a listening fake ("No such file or
  // directory"), which a cycle would report as that service's failure. A
  // channel keeps its connection, so a connect that comes later is none.
  static std::shared_ptr<grpc::Channel> Connected(const std::string& address) {
    auto ch = Channel(address);
    ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ch;
  }

  Clients Dial() const {
    return On(Connected(trevik.Address()), Connected(lumarch.Address()), Connected(pravix.Address()));
  }

  fakes::TrevikServerFake trevik;
  fakes::LumarchServerFake lumarch;
  fakes::PravixServerFake pravix;
};

}  // namespace oskel::collector::testing
