#pragma once

// An in-process fake of the global-management service's Workspace, Users and
// Group gRPC services on a loopback port. Every method answers with the
// response set for it (an empty one by default) or with the failure set for
// it, and records what it received.

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace oskel::fakes {

class FakeWorkspaceUsersGroupServer {
 public:
  // One received call.
  struct Call {
    std::string method;                            // full method name
    std::string request;                           // serialized request
    std::multimap<std::string, std::string> metadata;  // client metadata
  };

  // Starts serving on 127.0.0.1 at a free port.
  FakeWorkspaceUsersGroupServer();
  ~FakeWorkspaceUsersGroupServer();
  FakeWorkspaceUsersGroupServer(const FakeWorkspaceUsersGroupServer&) = delete;
  FakeWorkspaceUsersGroupServer& operator=(const FakeWorkspaceUsersGroupServer&) = delete;

  std::string address() const { return address_; }
  // A plaintext channel to the fake.
  std::shared_ptr<grpc::Channel> Dial() const;

  // The answer of `full_method` ("/v1alpha1.user.Users/ListUsers") from now on.
  void SetResponse(const std::string& full_method, const google::protobuf::Message& response);
  // Makes `full_method` fail with `status` from now on.
  void SetFailure(const std::string& full_method, grpc::Status status);

  std::vector<Call> calls() const;
  // The last request `full_method` received, parsed into `out`; false if none.
  bool LastRequest(const std::string& full_method, google::protobuf::Message* out) const;

  // Used by the service implementations.
  grpc::Status Handle(const std::string& full_method, grpc::ServerContext* ctx, const google::protobuf::Message& req,
                      google::protobuf::Message* resp);

 private:
  struct Services;
  mutable std::mutex mu_;
  std::map<std::string, std::string> responses_;  // serialized
  std::map<std::string, grpc::Status> failures_;
  std::vector<Call> calls_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
};

}  // namespace oskel::fakes
