// gRPC side of the server benchmark, with no code of the server in between:
// only the gRPC library's callback API and raw bytes.
//
//   oskel_bench_grpc bare --listen H:P --reply FILE [--method /pkg.Service/Method]
//       a callback-API server answering every call, whatever its method,
//       with the bytes of FILE as the reply message, from memory; --method
//       is registered as a unary method (gRPC hands its call over with the
//       request and ends it inline), the rest reach the generic service
//   oskel_bench_grpc call --target H:P --method /pkg.Service/Method
//                         [--request FILE] [--out FILE] [--token T]
//       one unary call; prints "status=<code> bytes=<reply size>" and
//       writes the reply's bytes to --out; exits 1 unless the status is OK
//
// h2load drives the load; this tool fixes the reply bytes the anchor sends
// and checks that a method answers with status 0, which h2load does not see.

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kMaxMessage = 20 * 1024 * 1024;

std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> f;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) == 0) f[k.substr(2)] = argv[i + 1];
  }
  return f;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

grpc::ByteBuffer Bytes(const std::string& s) {
  grpc::Slice slice(s.data(), s.size());
  return grpc::ByteBuffer(&slice, 1);
}

// Reads the request, answers with the fixed reply (a copy of the buffer
// shares its slices) and status OK, then deletes itself.
class Reply final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Reply(const grpc::ByteBuffer& reply) : reply_(reply) { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

// The one registered method: the request comes with the call, and the
// context's own reactor finishes it.
class BareMethod final : public grpc::Service {
 public:
  BareMethod(const std::string& method, grpc::ByteBuffer reply) : method_(method), reply_(std::move(reply)) {
    AddMethod(new grpc::internal::RpcServiceMethod(method_.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodRawCallback(0, new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                                 [this](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer*,
                                        grpc::ByteBuffer* response) -> grpc::ServerUnaryReactor* {
                                   *response = reply_;
                                   grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
                                   r->Finish(grpc::Status::OK);
                                   return r;
                                 }));
  }

 private:
  const std::string method_;  // gRPC keeps a pointer to it
  grpc::ByteBuffer reply_;
};

class Bare final : public grpc::CallbackGenericService {
 public:
  explicit Bare(grpc::ByteBuffer reply) : reply_(std::move(reply)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reply(reply_);
  }

 private:
  grpc::ByteBuffer reply_;
};

int ServeBare(std::map<std::string, std::string>& f) {
  std::string reply;
  if (!ReadFile(f["reply"], &reply)) {
    std::cerr << "bare: cannot read " << f["reply"] << "\n";
    return 1;
  }
  Bare service(Bytes(reply));
  std::unique_ptr<BareMethod> method;
  grpc::ServerBuilder builder;
  if (!f["method"].empty()) {
    method = std::make_unique<BareMethod>(f["method"], Bytes(reply));
    builder.RegisterService(method.get());
  }
  builder.AddListeningPort(f["listen"], grpc::InsecureServerCredentials());
  builder.SetMaxSendMessageSize(kMaxMessage);
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "bare: cannot listen on " << f["listen"] << "\n";
    return 1;
  }
  std::cerr << "bare: serving " << reply.size() << " reply bytes on " << f["listen"] << "\n";
  server->Wait();
  return 0;
}

int Call(std::map<std::string, std::string>& f) {
  std::string request;
  if (f.count("request") && !ReadFile(f["request"], &request)) {
    std::cerr << "call: cannot read " << f["request"] << "\n";
    return 1;
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessage);
  grpc::GenericStub stub(grpc::CreateCustomChannel(f["target"], grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ctx.set_wait_for_ready(true);
  if (f.count("token")) ctx.AddMetadata("authorization", "Bearer " + f["token"]);
  const grpc::ByteBuffer req = Bytes(request);
  grpc::ByteBuffer reply;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  stub.UnaryCall(&ctx, f["method"], grpc::StubOptions(), &req, &reply, [&](grpc::Status s) {
    std::lock_guard<std::mutex> lock(mu);
    status = std::move(s);
    done = true;
    cv.notify_one();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  std::string bytes;
  if (status.ok()) {
    std::vector<grpc::Slice> slices;
    if (!reply.Dump(&slices).ok()) {
      std::cerr << "call: unreadable reply\n";
      return 1;
    }
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  std::cout << "status=" << static_cast<int>(status.error_code()) << " bytes=" << bytes.size();
  if (!status.ok()) std::cout << " message=\"" << status.error_message() << "\"";
  std::cout << "\n";
  if (f.count("out")) std::ofstream(f["out"], std::ios::binary) << bytes;
  return status.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: oskel_bench_grpc bare|call --flag value...\n";
    return 2;
  }
  auto f = Flags(argc, argv);
  const std::string mode = argv[1];
  if (mode == "bare") return ServeBare(f);
  if (mode == "call") return Call(f);
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
