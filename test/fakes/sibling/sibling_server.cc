/*
 * Hosts the added fakes on one gRPC server and logs the method of each incoming call through an
 * interceptor factory. Add collects pointers, Start hands their services to the builder, and Stop
 * wakes waiting handlers before it shuts the server down. The log is guarded by mu_, because gRPC
 * threads append to it while a test reads.
 */
#include "test/fakes/sibling/sibling_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <stdexcept>

namespace oskel::fakes {
namespace {

// Records the method of each call when the call starts.
class MethodRecorder final : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }
};

class MethodRecorderFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MethodRecorderFactory(SiblingServer* server) : server_(server) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // Recorded while the interceptor is being created, before the handler runs, so a call that
    // then hangs is already listed.
    server_->RecordMethod(info->method());
    return new MethodRecorder();
  }

 private:
  SiblingServer* server_;
};

}  // namespace

SiblingServer::SiblingServer() = default;

SiblingServer::~SiblingServer() { Stop(); }

void SiblingServer::Add(SiblingFake& fake) {
  if (server_) throw std::logic_error("SiblingServer::Add after Start");
  fakes_.push_back(&fake);
}

void SiblingServer::Start() {
  if (server_) return;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  for (auto* f : fakes_) builder.RegisterService(f->GrpcService());
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(std::make_unique<MethodRecorderFactory>(this));
  builder.experimental().SetInterceptorCreators(std::move(creators));
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    throw std::runtime_error("fake sibling server could not listen on 127.0.0.1");
  }
  address_ = "127.0.0.1:" + std::to_string(port_);
}

void SiblingServer::Stop() {
  if (!server_) return;
  // Must precede Shutdown: a handler in Hang returns only when released or cancelled, so it would
  // otherwise hold Shutdown until the five-second deadline cancels it.
  for (auto* f : fakes_) f->Registry().ReleaseAll();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
  server_.reset();
}

std::vector<std::string> SiblingServer::Methods() const {
  std::lock_guard<std::mutex> l(mu_);
  return methods_;
}

void SiblingServer::ClearMethods() {
  std::lock_guard<std::mutex> l(mu_);
  methods_.clear();
}

void SiblingServer::RecordMethod(const char* method) {
  std::lock_guard<std::mutex> l(mu_);
  methods_.emplace_back(method ? method : "");
}

}  // namespace oskel::fakes
