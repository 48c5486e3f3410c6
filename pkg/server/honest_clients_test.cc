// Honest gRPC clients under the server's own HTTP/2 bounds: the transport
// settings the server gives gRPC and the limits its guard holds each
// connection to, in front of a service that echoes what it is sent.

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "pkg/server/http2_bounds.h"
#include "pkg/server/limits.h"
#include "platform/net/h2_guard.h"
#include "platform/net/h2_streams.h"
#include "platform/net/splitter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kEchoMethod = "/oskel.test.Echo/Say";

// Answers each call with its request's bytes.
class EchoBytes final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Echo final : public grpc::ServerGenericBidiReactor {
     public:
      Echo() { StartRead(&message_); }
      void OnReadDone(bool ok) override {
        if (!ok) return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        StartWriteAndFinish(&message_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer message_;
    };
    return new Echo;
  }
};

class HonestClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.SetMaxReceiveMessageSize(16 << 20);
    b.SetMaxSendMessageSize(oskel::server::kMaxMessageSize);
    oskel::server::BoundHttp2Connections(b);
    b.RegisterCallbackGenericService(&echo_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    splitter_ = std::make_unique<oskel::net::ConnSplitter>(io_, 0);
    splitter_->OnHttp2([this, limits = oskel::server::Http2ConnectionLimits()](
                           int fd, const boost::asio::ip::tcp::endpoint& peer) {
      ++connections_;
      if (oskel::net::GuardHttp2(fd, peer, limits, calls_) >= 0) grpc::AddInsecureChannelFromFd(server_.get(), fd);
    });
    thread_ = std::thread([this] { splitter_->Serve(); });
  }
  void TearDown() override {
    splitter_->Stop();
    server_->Shutdown();
    io_.stop();
    thread_.join();
  }

  // One call of the echo on `stub`: the reply's bytes, or "error: " and the
  // status message.
  static std::string Say(grpc::GenericStub& stub, const std::string& text, std::chrono::milliseconds deadline) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    ctx.set_wait_for_ready(true);
    grpc::Slice slice(text);
    grpc::ByteBuffer request(&slice, 1), reply;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, kEchoMethod, grpc::StubOptions(), &request, &reply,
                   [&done](grpc::Status s) { done.set_value(std::move(s)); });
    const grpc::Status st = done.get_future().get();
    if (!st.ok()) return "error: " + st.error_message();
    grpc::Slice whole;
    if (!reply.DumpToSingleSlice(&whole).ok()) return "error: reply not read";
    return std::string(reinterpret_cast<const char*>(whole.begin()), whole.size());
  }

  EchoBytes echo_;
  std::atomic<int> connections_{0};
  std::shared_ptr<oskel::net::CallBudget> calls_ =
      std::make_shared<oskel::net::CallBudget>(oskel::server::kMaxCallsInProcess);
  std::unique_ptr<grpc::Server> server_;
  boost::asio::io_context io_;
  std::unique_ptr<oskel::net::ConnSplitter> splitter_;
  std::thread thread_;
};

// A gRPC client pinging every second to keep its connection alive, with or
// without calls, and answers of 12.6 MB: one connection throughout, never
// ended by the guard.
TEST_F(HonestClientsTest, KeepalivePingsAndLargeAnswersKeepTheirConnection) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 << 20);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(splitter_->port()),
                                           grpc::InsecureChannelCredentials(), args);
  grpc::GenericStub stub(channel);
  ASSERT_EQ(Say(stub, "first", std::chrono::seconds(10)), "first");
  std::string big(12600 * 1000, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  // A while of pings with no call, then large answers among them.
  // OSKEL_TEST_KEEPALIVE_SECONDS makes the while longer, for a run by hand.
  const char* seconds = std::getenv("OSKEL_TEST_KEEPALIVE_SECONDS");
  const auto until = Clock::now() + std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 8);
  int calls = 0;
  while (Clock::now() < until || calls < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Say(stub, big, std::chrono::seconds(30)), big);
    ++calls;
  }
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_EQ(connections_.load(), 1);
}

}  // namespace
