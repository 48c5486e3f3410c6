#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test/fakes/sibling/sibling_fake.h"

namespace oskel::fakes {

// An in-process gRPC server on a free loopback port that hosts any number of
// fake sibling services, speaking the real protocol. It records the full
// method name of every call it receives, in arrival order.
//
//   FakeAlert alert;
//   SiblingServer server;
//   server.Add(alert);
//   server.Start();
//   alert.script.CountAlert.Reply(reply);
//   auto channel = grpc::CreateChannel(server.Address(), grpc::InsecureChannelCredentials());
class SiblingServer {
 public:
  SiblingServer();
  ~SiblingServer();
  SiblingServer(const SiblingServer&) = delete;
  SiblingServer& operator=(const SiblingServer&) = delete;

  // Adds a fake before Start; the fake must outlive the server.
  void Add(SiblingFake& fake);
  // Binds 127.0.0.1 on a free port and starts serving; throws std::runtime_error on failure.
  void Start();
  // Wakes every hanging call, then shuts the server down. Idempotent.
  void Stop();

  // "127.0.0.1:<port>", valid after Start.
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }

  // Full method names ("/pkg.Service/Method") of the calls received so far.
  std::vector<std::string> Methods() const;
  void ClearMethods();

  // Called by the recording interceptor.
  void RecordMethod(const char* method);

 private:
  std::vector<SiblingFake*> fakes_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> methods_;
};

}  // namespace oskel::fakes
