/*
 * Starts the fakes on construction and wires clients to the addresses they listen on. Clients of
 * the same service share one channel, so three channels carry all six.
 */
#pragma once

// The three sibling services as in-process fakes on loopback, and a
// collector whose six clients talk to them over real gRPC.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <memory>

#include "pkg/collector/collector.h"
#include "test/fakes/sibling/lumarch_server_fake.h"
#include "test/fakes/sibling/pravix_server_fake.h"
#include "test/fakes/sibling/trevik_server_fake.h"

namespace oskel::collector::testing {

struct SiblingFakes {
  SiblingFakes() {
    trevik.Start();
    lumarch.Start();
    pravix.Start();
  }

  // Relies on the constructor having started the servers, since it asks each one for its address.
  // The channels are unencrypted, which suits loopback.
  Clients Dial() const {
    auto tc = grpc::CreateChannel(trevik.Address(), grpc::InsecureChannelCredentials());
    auto lc = grpc::CreateChannel(lumarch.Address(), grpc::InsecureChannelCredentials());
    auto pc = grpc::CreateChannel(pravix.Address(), grpc::InsecureChannelCredentials());
    Clients c;
    c.TrevikClusterClient = ::trevik::io::api::v1alpha1::NewClusterClient(tc);
    c.TrevikCoreClient = ::trevik::io::api::v1alpha1::NewCoreClient(tc);
    c.TrevikApiextensionsClient = ::trevik::io::api::v1alpha1::NewApiextensionsClient(tc);
    c.LumarchAlertClient = ::lumarch::io::api::lumarch::v1alpha1::NewAlertClient(lc);
    c.LumarchMetricClient = ::lumarch::io::api::lumarch::v1alpha1::NewMetricClient(lc);
    c.PravixProductsClient = ::v1alpha1::quorlent::NewQuorlentsClient(pc);
    return c;
  }

  // The servers live as long as this object, so it has to outlive the use of any client from Dial.
  fakes::TrevikServerFake trevik;
  fakes::LumarchServerFake lumarch;
  fakes::PravixServerFake pravix;
};

}  // namespace oskel::collector::testing
