/*
 * Serves three gRPC services on one loopback port and sends all their methods through a single
 * Handle. Each generated override adds its full method name, which is the key for canned
 * responses, failures and recorded calls alike. Tests set answers and read calls from their own
 * threads while gRPC's threads run Handle, so one mutex guards the maps and the call list.
 * Messages are stored as serialized bytes, which lets the same code work for every message type.
 */
#include "test/fakes/pravix/fake_workspace_users_group.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <stdexcept>

#include "pravix-api/protogen/v1alpha1/group/group_methods.h"
#include "pravix-api/protogen/v1alpha1/user/users_methods.h"
#include "pravix-api/protogen/v1alpha1/workspace/workspace_methods.h"
#include "v1alpha1/group.grpc.pb.h"
#include "v1alpha1/user.grpc.pb.h"
#include "v1alpha1/workspace.grpc.pb.h"

namespace oskel::fakes {
namespace {

// Defines one override that forwards to the owner. Prefix #Method joins two string literals:
// "/v1alpha1.user.Users/" and ListUsers become "/v1alpha1.user.Users/ListUsers", the form
// SetResponse and SetFailure must be given.
#define FAKE_PRAVIX_HANDLER(Prefix, Method, Request, Response)                       \
  grpc::Status Method(grpc::ServerContext* ctx, const Request* in, Response* out) override { \
    return owner_->Handle(Prefix #Method, ctx, *in, out);                             \
  }

class WorkspaceService final : public ::v1alpha1::workspace::Workspace::Service {
 public:
  explicit WorkspaceService(FakeWorkspaceUsersGroupServer* owner) : owner_(owner) {}
// The method list expands X once per entry, and X puts the message names into this service's
// namespace. A method added to the list gets its override here without further code.
#define X(Method, Request, Response)                                                  \
  FAKE_PRAVIX_HANDLER("/v1alpha1.workspace.Workspace/", Method, ::v1alpha1::workspace::Request, \
                      ::v1alpha1::workspace::Response)
  PRAVIX_WORKSPACE_METHODS(X)
#undef X
 private:
  FakeWorkspaceUsersGroupServer* owner_;
};

class UsersService final : public ::v1alpha1::user::Users::Service {
 public:
  explicit UsersService(FakeWorkspaceUsersGroupServer* owner) : owner_(owner) {}
#define X(Method, Request, Response) \
  FAKE_PRAVIX_HANDLER("/v1alpha1.user.Users/", Method, ::v1alpha1::user::Request, ::v1alpha1::user::Response)
  PRAVIX_USERS_METHODS(X)
#undef X
 private:
  FakeWorkspaceUsersGroupServer* owner_;
};

class GroupService final : public ::v1alpha1::group::Group::Service {
 public:
  explicit GroupService(FakeWorkspaceUsersGroupServer* owner) : owner_(owner) {}
#define X(Method, Request, Response) \
  FAKE_PRAVIX_HANDLER("/v1alpha1.group.Group/", Method, ::v1alpha1::group::Request, ::v1alpha1::group::Response)
  PRAVIX_GROUP_METHODS(X)
#undef X
 private:
  FakeWorkspaceUsersGroupServer* owner_;
};

#undef FAKE_PRAVIX_HANDLER

}  // namespace

// Defined here so that the header needs none of the generated service headers. The server keeps
// plain pointers to these members, so they must outlive it; services_ is declared before server_
// and is therefore destroyed after it.
struct FakeWorkspaceUsersGroupServer::Services {
  explicit Services(FakeWorkspaceUsersGroupServer* owner) : workspace(owner), users(owner), group(owner) {}
  WorkspaceService workspace;
  UsersService users;
  GroupService group;
};

FakeWorkspaceUsersGroupServer::FakeWorkspaceUsersGroupServer() : services_(std::make_unique<Services>(this)) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&services_->workspace);
  builder.RegisterService(&services_->users);
  builder.RegisterService(&services_->group);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) throw std::runtime_error("fake global-management server did not start");
  address_ = "127.0.0.1:" + std::to_string(port);
}

FakeWorkspaceUsersGroupServer::~FakeWorkspaceUsersGroupServer() {
  // Without a deadline, Shutdown lets running calls finish while the maps and services they use
  // still exist.
  if (server_) server_->Shutdown();
}

std::shared_ptr<grpc::Channel> FakeWorkspaceUsersGroupServer::Dial() const {
  return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
}

void FakeWorkspaceUsersGroupServer::SetResponse(const std::string& full_method, const google::protobuf::Message& response) {
  std::lock_guard lock(mu_);
  responses_[full_method] = response.SerializeAsString();
}

void FakeWorkspaceUsersGroupServer::SetFailure(const std::string& full_method, grpc::Status status) {
  std::lock_guard lock(mu_);
  failures_[full_method] = std::move(status);
}

std::vector<FakeWorkspaceUsersGroupServer::Call> FakeWorkspaceUsersGroupServer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeWorkspaceUsersGroupServer::LastRequest(const std::string& full_method, google::protobuf::Message* out) const {
  std::lock_guard lock(mu_);
  // Searches from the newest call back. The result is also false when the stored bytes do not
  // parse as the type of out.
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
    if (it->method == full_method) return out->ParseFromString(it->request);
  return false;
}

grpc::Status FakeWorkspaceUsersGroupServer::Handle(const std::string& full_method, grpc::ServerContext* ctx,
                                      const google::protobuf::Message& req, google::protobuf::Message* resp) {
  // The copy is built before the lock is taken, so concurrent calls serialize their requests
  // without waiting for each other.
  Call call{full_method, req.SerializeAsString(), {}};
  for (const auto& [k, v] : ctx->client_metadata())
    call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  // The call is already recorded, so failed calls show up in calls() too. A failure wins over a
  // response set for the same method.
  if (auto f = failures_.find(full_method); f != failures_.end()) return f->second;
  // With no response set, resp stays empty and the call succeeds. Bytes that do not parse as this
  // method's response type give INTERNAL, which points to a wrong type passed to SetResponse.
  if (auto r = responses_.find(full_method); r != responses_.end() && !resp->ParseFromString(r->second))
    return grpc::Status(grpc::StatusCode::INTERNAL, "fake: bad canned response");
  return grpc::Status::OK;
}

}  // namespace oskel::fakes
