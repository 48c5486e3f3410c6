#include "platform/net/splitter.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "api/oskel/v1alpha1/service.h"

namespace {

using oskel::net::Classify;
using oskel::net::ConnSplitter;
using oskel::net::Protocol;
using boost::asio::ip::tcp;

TEST(Classify, FirstBytesTable) {
  struct Case {
    std::string bytes;
    Protocol want;
  };
  const Case cases[] = {
      {"", Protocol::kUndecided},
      {"P", Protocol::kUndecided},  // PRI, POST, PUT, PATCH
      {"PRI * HTTP/2.0\r\n", Protocol::kUndecided},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Protocol::kHttp2},
      {"PO", Protocol::kUndecided},
      {"POST /x HTTP/1.1", Protocol::kHttp1},
      {"GET / HTTP/1.1\r\n", Protocol::kHttp1},
      {"OPTIONS * HTTP/1.1", Protocol::kHttp1},
      {"TRACE /", Protocol::kHttp1},
      {"GETX", Protocol::kOther},
      {"get / HTTP/1.1", Protocol::kOther},
      {"\x16\x03\x01", Protocol::kOther},  // TLS
      {"PRX", Protocol::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.bytes), c.want) << c.bytes;
}

class SplitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    splitter_ = std::make_unique<ConnSplitter>(io_, 0);
    splitter_->OnHttp1([this](tcp::socket s) {
      // Answers one request line, so a client can tell it arrived here.
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto reply = std::make_shared<std::string>("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
      boost::asio::async_write(*sock, boost::asio::buffer(*reply), [sock, reply](auto, auto) {});
      ++http1_;
    });
  }
  void Run() {
    thread_ = std::thread([this] { splitter_->Serve(); });
  }
  void TearDown() override {
    splitter_->Stop();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Port() { return std::to_string(splitter_->port()); }

  boost::asio::io_context io_;
  std::unique_ptr<ConnSplitter> splitter_;
  std::thread thread_;
  std::atomic<int> http1_{0};
};

std::string HttpRoundTrip(unsigned short port, const std::string& request) {
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  boost::asio::write(s, boost::asio::buffer(request));
  std::string out(64, '\0');
  boost::system::error_code ec;
  size_t n = s.read_some(boost::asio::buffer(out), ec);
  out.resize(n);
  return out;
}

TEST_F(SplitterTest, SilentAndSlowClientsHoldOnlyTheirOwnSockets) {
  Run();
  boost::asio::io_context io;
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), splitter_->port());
  tcp::socket silent(io), slow(io);
  silent.connect(ep);
  slow.connect(ep);
  boost::asio::write(slow, boost::asio::buffer(std::string("P")));  // ambiguous so far
  EXPECT_EQ(HttpRoundTrip(splitter_->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 204");
  // The slow one completes its method later and is served too.
  boost::asio::write(slow, boost::asio::buffer(std::string("UT / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string out(12, '\0');
  boost::asio::read(slow, boost::asio::buffer(out));
  EXPECT_EQ(out, "HTTP/1.1 204");
  EXPECT_EQ(http1_.load(), 2);
}

TEST_F(SplitterTest, OtherProtocolsAreClosed) {
  Run();
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), splitter_->port()));
  boost::asio::write(s, boost::asio::buffer(std::string("\x16\x03\x01\x02\x00", 5)));
  char c;
  boost::system::error_code ec;
  s.read_some(boost::asio::buffer(&c, 1), ec);
  // Closed with the peeked bytes unread, so the peer may see a reset.
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  EXPECT_EQ(http1_.load(), 0);
}

// A gRPC call reaches a server that listens on no port of its own.
class VersionOnly : public oskel::io::api::oskel::v1alpha1::UnimplementedOskelServer {
 public:
  oskel::rpc::Result<oskel::io::api::oskel::v1alpha1::VersionInfo> GetVersion(
      oskel::rpc::CallContext&, const oskel::io::api::oskel::v1alpha1::Empty&) override {
    auto v = std::make_unique<oskel::io::api::oskel::v1alpha1::VersionInfo>();
    v->set_git_version("v9");
    return oskel::rpc::Result<oskel::io::api::oskel::v1alpha1::VersionInfo>::Ok(std::move(v));
  }
};

TEST_F(SplitterTest, Http2ConnectionsReachTheGrpcServer) {
  namespace v1 = oskel::io::api::oskel::v1alpha1;
  VersionOnly impl;
  grpc::ServerBuilder b;
  auto svc = v1::RegisterOskelServer(b, &impl);
  auto server = b.BuildAndStart();
  ASSERT_NE(server, nullptr);
  splitter_->OnHttp2([&](int fd, const tcp::endpoint&) { grpc::AddInsecureChannelFromFd(server.get(), fd); });
  Run();
  auto client = v1::NewOskelClient(grpc::CreateChannel("127.0.0.1:" + Port(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ctx.set_wait_for_ready(true);
  auto r = client->GetVersion(&ctx, v1::Empty());
  ASSERT_TRUE(r.ok()) << r.status().error_message();
  EXPECT_EQ(r.response()->git_version(), "v9");
  server->Shutdown();
}

TEST(Splitter, PortInUseIsReported) {
  boost::asio::io_context io;
  ConnSplitter first(io, 0);
  EXPECT_THROW(ConnSplitter(io, first.port()), boost::system::system_error);
}

}  // namespace
