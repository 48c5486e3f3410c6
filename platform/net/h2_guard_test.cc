#include "platform/net/h2_guard.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <thread>

#include "platform/net/splitter.h"
#include "platform/net/testdata/echo.grpc.pb.h"
#include "platform/net/testdata/echo_service.h"

namespace {

using oskel::net::ClientFrames;
using oskel::net::Http2Limits;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kHeaders = 1, kRst = 3, kSettings = 4, kContinuation = 9, kGoAway = 7;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4, kAck = 1;

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f += static_cast<char>((payload.size() >> shift) & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
}

Http2Limits Small() {
  Http2Limits l;
  l.max_header_block = 1000;
  l.max_resets_burst = 10;
  l.max_resets_per_second = 5;
  l.max_streams_before_ack = 10;
  return l;
}

std::string Repeat(int n, const std::function<std::string(int)>& f) {
  std::string s;
  for (int i = 0; i < n; ++i) s += f(i);
  return s;
}

// Frames after the preface and the client's SETTINGS, and what the check
// says of them: "" within the limits, else a word of the reason.
TEST(ClientFrames, LimitsTable) {
  const std::string settings = Frame(kSettings, 0, 0, "");
  const std::string ack = Frame(kSettings, kAck, 0, "");
  auto call = [](uint32_t stream) { return Frame(kHeaders, kEndHeaders | kEndStream, stream, std::string(20, 'h')); };
  auto reset = [](uint32_t stream) { return Frame(kRst, 0, stream, std::string("\0\0\0\x08", 4)); };
  struct Case {
    const char* name;
    std::string frames;
    std::string want;
  };
  const Case cases[] = {
      {"block within the bound, then another", ack + Frame(kHeaders, 0, 1, std::string(400, 'a')) +
           Frame(kContinuation, 0, 1, std::string(400, 'b')) + Frame(kContinuation, kEndHeaders, 1, std::string(100, 'c')) +
           Frame(kHeaders, kEndHeaders, 1, std::string(900, 'd')),
       ""},
      {"CONTINUATION past the bound", ack + Frame(kHeaders, 0, 1, std::string(400, 'a')) +
           Repeat(2, [](int) { return Frame(kContinuation, 0, 1, std::string(400, 'b')); }),
       "header block"},
      {"empty CONTINUATION frames without end", ack + Frame(kHeaders, 0, 1, "") +
           Repeat(200, [](int) { return Frame(kContinuation, 0, 1, ""); }),
       "header block"},
      {"one HEADERS frame past the bound", ack + Frame(kHeaders, kEndHeaders, 1, std::string(1000, 'a')),
       "header block"},
      {"resets within the burst", ack + Repeat(10, [&](int i) { return call(1 + 2 * i) + reset(1 + 2 * i); }), ""},
      {"resets past the burst", ack + Repeat(11, [&](int i) { return call(1 + 2 * i) + reset(1 + 2 * i); }), "reset"},
      {"streams before the acknowledgement", Repeat(10, [&](int i) { return call(1 + 2 * i); }) + ack +
           Repeat(50, [&](int i) { return call(21 + 2 * i); }),
       ""},
      {"one stream too many before the acknowledgement", Repeat(11, [&](int i) { return call(1 + 2 * i); }) + ack,
       "SETTINGS"},
      {"trailers open no stream", Repeat(10, [&](int) { return call(1); }) + call(3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = kPreface + settings + c.frames;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // Whole, and a byte at a time: where reads split the stream changes nothing.
    ClientFrames whole(Small());
    const std::string got = whole.Feed(data, bytes.size(), Clock::now());
    ClientFrames bytewise(Small());
    std::string got1;
    for (size_t i = 0; i < bytes.size() && got1.empty(); ++i) got1 = bytewise.Feed(data + i, 1, Clock::now());
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
      EXPECT_EQ(got1, "");
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
      EXPECT_EQ(got1, got);
    }
  }
}

TEST(ClientFrames, ResetsRefillOverTime) {
  ClientFrames f(Small());
  auto feed = [&](const std::string& s, Clock::time_point at) {
    return f.Feed(reinterpret_cast<const unsigned char*>(s.data()), s.size(), at);
  };
  const auto t0 = Clock::now();
  ASSERT_EQ(feed(kPreface + Frame(kSettings, kAck, 0, ""), t0), "");
  const std::string rst = Frame(kRst, 0, 1, std::string("\0\0\0\x08", 4));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(feed(rst, t0), "") << i;
  // Five a second come back: two seconds later, ten more pass, not eleven.
  const auto t2 = t0 + std::chrono::seconds(2);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(feed(rst, t2), "") << i;
  EXPECT_NE(feed(rst, t2), "");
}

// The socket calls check a guarded descriptor's reads, and a descriptor
// closed and made again is a new socket: its reads pass unchecked.
TEST(GuardedSockets, ChecksReadsUntilTheDescriptorIsClosed) {
  ASSERT_TRUE(oskel::net::Http2GuardActive());
  const std::string flood = kPreface + Frame(kSettings, 0, 0, "") + Frame(kHeaders, 0, 1, std::string(1200, 'a'));
  auto readVia = [&](int fd) {
    char buf[4096];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    errno = 0;
    return std::make_pair(::recvmsg(fd, &msg, 0), errno);
  };
  const tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 1);
  int p[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  ASSERT_EQ(oskel::net::GuardHttp2(p[0], peer, Small()), p[0]);
  ASSERT_EQ(::write(p[1], flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  auto [got, err] = readVia(p[0]);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(err, ECONNRESET);
  const int guarded = p[0];
  ::close(p[0]);
  ::close(p[1]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  ASSERT_TRUE(p[0] == guarded || p[1] == guarded) << "the descriptor was not reused";
  const int reused = p[0] == guarded ? p[0] : p[1];
  const int other = reused == p[0] ? p[1] : p[0];
  ASSERT_EQ(::write(other, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  std::tie(got, err) = readVia(reused);
  EXPECT_EQ(got, static_cast<ssize_t>(flood.size()));
  ::close(p[0]);
  ::close(p[1]);
}

// A gRPC server behind the splitter and the guard, as the server wires them.
using oskel::net::test::EchoOnly;

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.RegisterService(&impl_);
    b.SetMaxReceiveMessageSize(8 << 20);
    b.SetMaxSendMessageSize(8 << 20);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    splitter_ = std::make_unique<oskel::net::ConnSplitter>(io_, 0);
    splitter_->OnHttp2([this](int fd, const tcp::endpoint& peer) {
      if (oskel::net::GuardHttp2(fd, peer, Small()) >= 0) grpc::AddInsecureChannelFromFd(server_.get(), fd);
    });
    thread_ = std::thread([this] { splitter_->Serve(); });
  }
  void TearDown() override {
    splitter_->Stop();
    server_->Shutdown();
    io_.stop();
    thread_.join();
  }
  std::string Say(const std::string& text) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(8 << 20);
    auto stub = oskel::net::test::Echo::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(splitter_->port()), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctx.set_wait_for_ready(true);
    oskel::net::test::EchoRequest req;
    req.set_text(text);
    oskel::net::test::EchoReply reply;
    grpc::Status st = stub->Say(&ctx, req, &reply);
    return st.ok() ? reply.text() : "error: " + st.error_message();
  }

  EchoOnly impl_;
  std::unique_ptr<grpc::Server> server_;
  boost::asio::io_context io_;
  std::unique_ptr<oskel::net::ConnSplitter> splitter_;
  std::thread thread_;
};

TEST_F(GuardTest, CallsPassUnchanged) {
  EXPECT_EQ(Say("v9"), "v9");
  // Larger than the socket buffers and the server's reads, both ways.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  EXPECT_EQ(Say(big), big);
}

// Past a bound the client reads a GOAWAY with ENHANCE_YOUR_CALM and then the
// end of the connection.
TEST_F(GuardTest, PastABoundTheClientIsToldAndTheConnectionEnds) {
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), splitter_->port()));
  boost::asio::write(s, boost::asio::buffer(kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "")));
  // The server's SETTINGS first, so that the flood meets a quiet connection.
  std::string in;
  char buf[4096];
  boost::system::error_code ec;
  while (in.size() < 9) in.append(buf, s.read_some(boost::asio::buffer(buf)));
  boost::asio::write(s, boost::asio::buffer(Frame(kHeaders, 0, 1, std::string(500, 'a')) +
                                            Frame(kContinuation, 0, 1, std::string(600, 'b'))),
                     ec);
  bool ended = false;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!ended && Clock::now() < deadline) {
    pollfd readable{s.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    in.append(buf, n);
    ended = static_cast<bool>(ec);
  }
  ASSERT_TRUE(ended);
  // The last frame: GOAWAY, last stream 1, ENHANCE_YOUR_CALM.
  ASSERT_GE(in.size(), 17u);
  EXPECT_EQ(in.substr(in.size() - 17), oskel::net::GoAwayFrame(1));
  EXPECT_EQ(static_cast<uint8_t>(in[in.size() - 17 + 3]), kGoAway);
  EXPECT_EQ(Say("after"), "after");
}

}  // namespace
