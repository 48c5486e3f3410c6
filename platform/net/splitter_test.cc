#include "platform/net/splitter.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/testdata/echo.grpc.pb.h"
#include "platform/net/testdata/echo_service.h"
#include "test/support/eventually.h"

namespace {

using oskel::net::Classify;
using oskel::net::ConnSplitter;
using oskel::net::Protocol;
using boost::asio::ip::tcp;
using oskel::testing::Eventually;

TEST(Classify, FirstBytesTable) {
  struct Case {
    std::string bytes;
    Protocol want;
  };
  const Case cases[] = {
      {"", Protocol::kUndecided},
      {"P", Protocol::kUndecided},  // PRI, POST, PUT, PATCH
      {"PRI * HTTP/2.0\r\n", Protocol::kUndecided},
      // The preface counts only with the client's SETTINGS frame after it.
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Protocol::kUndecided},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\0\x04\0\0\0\0", 8), Protocol::kUndecided},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\0\x04\0\0\0\0\0", 9), Protocol::kHttp2},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\x06\x04\0\0\0\0\0\0\x03\0\0", 13),
       Protocol::kUndecided},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\x06\x04\0\0\0\0\0\0\x03\0\0\0\x64", 15),
       Protocol::kHttp2},
      // Another frame first, or a SETTINGS frame longer than any: the HTTP/2
      // side's protocol error to answer.
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\x04\x08\0\0\0\0\0", 9), Protocol::kHttp2},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\x01\0\0\x04\0\0\0\0\0", 9), Protocol::kHttp2},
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
      // Counted before answering: the answer may reach the client at once.
      ++http1_;
      // Answers one request line, so a client can tell it arrived here.
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto reply = std::make_shared<std::string>("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
      boost::asio::async_write(*sock, boost::asio::buffer(*reply), [sock, reply](auto, auto) {});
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

// Descriptors this process holds.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

// Opens what the io_context opens at its first socket (its reactor's
// descriptors), so that counts taken afterwards see only sockets.
void WarmUp(boost::asio::io_context& io) {
  tcp::socket s(io);
  s.open(tcp::v4());
}

// Restores the descriptor limit and closes what the test held open.
struct DescriptorLimit {
  rlimit saved{};
  std::vector<int> held;
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~DescriptorLimit() {
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
};

TEST_F(SplitterTest, PeersThatCloseBeforeTheirProtocolIsKnownLeaveNoDescriptor) {
  Run();
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), splitter_->port());
  boost::asio::io_context io;
  WarmUp(io);
  const int before = OpenDescriptors();
  // Every proper prefix of the HTTP/2 preface and of a method, sent and
  // followed at once by the close; and a few that wait first.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<std::string> prefixes;
  for (size_t n = 1; n < preface.size(); ++n) prefixes.push_back(preface.substr(0, n));
  for (const char* p : {"G", "GE", "GET", "DELETE", "OPTIONS", "CONNEC"}) prefixes.push_back(p);
  for (int round = 0; round < 3; ++round) {
    for (const auto& p : prefixes) {
      tcp::socket s(io);
      s.connect(ep);
      boost::asio::write(s, boost::asio::buffer(p));
      s.close();
    }
  }
  // Each parked on the watch list before its peer closes.
  auto undecided = [&] { return splitter_->Snapshot().undecided; };
  ASSERT_TRUE(Eventually([&] { return undecided() == 0; }));
  for (const auto& p : prefixes) {
    tcp::socket s(io);
    s.connect(ep);
    boost::asio::write(s, boost::asio::buffer(p));
    ASSERT_TRUE(Eventually([&] { return undecided() == 1; })) << p;
    s.close();
    ASSERT_TRUE(Eventually([&] { return undecided() == 0; })) << p;
  }
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() - before << " descriptors still held";
  // Still serving.
  EXPECT_EQ(HttpRoundTrip(splitter_->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 204");
}

// Waiting undecided sockets cost nothing: the bytes they have sent wake them
// once, when they are parked, and then only their own new bytes or their
// hang-up do, however much else the splitter serves meanwhile.
TEST_F(SplitterTest, WaitingUndecidedSocketsAreWokenOnlyByTheirOwnBytes) {
  // 800 clients and their 800 accepted sockets.
  DescriptorLimit limit;
  const rlimit lim = limit.saved;
  const rlim_t want = std::min<rlim_t>(lim.rlim_max, 4096);
  if (lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  if (want < 2000) GTEST_SKIP() << "descriptor limit " << want << " too low";
  Run();
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), splitter_->port());
  boost::asio::io_context io;
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 800; ++i) {
    waiting.emplace_back(io);
    waiting.back().connect(ep);
    boost::asio::write(waiting.back(), boost::asio::buffer(std::string(i % 2 ? "PO" : "PRI * HTTP")));
  }
  // All accepted, parked, and looked at once more when parked.
  ASSERT_TRUE(Eventually([&] {
    const auto s = splitter_->Snapshot();
    return s.undecided == 800 && s.rechecks >= 800;
  })) << splitter_->Snapshot().undecided << " parked, " << splitter_->Snapshot().rechecks << " rechecks";
  const unsigned long rechecks = splitter_->Snapshot().rechecks;
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(HttpRoundTrip(splitter_->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 204");
  EXPECT_EQ(splitter_->Snapshot().rechecks, rechecks) << "while 20 other connections were served";
  // A waiting one is still served once it completes its request, woken once.
  boost::asio::write(waiting[1], boost::asio::buffer(std::string("ST / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string out(12, '\0');
  boost::asio::read(waiting[1], boost::asio::buffer(out));
  EXPECT_EQ(out, "HTTP/1.1 204");
  EXPECT_EQ(splitter_->Snapshot().rechecks, rechecks + 1);
  EXPECT_EQ(splitter_->Snapshot().undecided, 799u);
  waiting.clear();
}

// Collects what the splitter logs.
class LogLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SplitterTest, OutOfDescriptorsAcceptingBacksOffAndResumes) {
  auto lines = std::make_shared<LogLines>();
  auto saved = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("splitter", lines));
  oskel::net::ConnectionBounds pacing;
  pacing.accept_backoff_min = std::chrono::milliseconds(10);
  pacing.accept_backoff_max = std::chrono::milliseconds(1000);
  splitter_->Bound(pacing);
  Run();
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), splitter_->port());
  boost::asio::io_context io;
  WarmUp(io);
  const int idle = OpenDescriptors();
  ASSERT_EQ(HttpRoundTrip(splitter_->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 204");
  ASSERT_TRUE(Eventually([&] { return OpenDescriptors() <= idle; }));  // its socket closed here too

  // Take every descriptor but one, which the client's socket then takes:
  // the splitter cannot accept it.
  DescriptorLimit limit;
  const rlimit lim = limit.saved;
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit low = lim;
  low.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int>& held = limit.held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(held.empty());
  ::close(held.back());
  held.pop_back();
  tcp::socket client(io);
  client.connect(ep);
  boost::asio::write(client, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Tried again and again, and told once, not at every retry.
  ASSERT_TRUE(Eventually([&] { return splitter_->Snapshot().acceptFailures >= 4; }));
  EXPECT_EQ(lines->Count("accept failed"), 1) << lines->All();

  for (int fd : held) ::close(fd);
  held.clear();
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // Served without a restart once descriptors are free.
  timeval tv{5, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out(12, '\0');
  boost::system::error_code ec;
  boost::asio::read(client, boost::asio::buffer(out), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(out, "HTTP/1.1 204");
  EXPECT_EQ(lines->Count("accepting connections again"), 1);
  spdlog::set_default_logger(saved);
}

// A gRPC call reaches a server that listens on no port of its own.
using oskel::net::test::EchoOnly;

TEST_F(SplitterTest, Http2ConnectionsReachTheGrpcServer) {
  namespace t = oskel::net::test;
  EchoOnly impl;
  grpc::ServerBuilder b;
  b.RegisterService(&impl);
  auto server = b.BuildAndStart();
  ASSERT_NE(server, nullptr);
  splitter_->OnHttp2([&](int fd, const tcp::endpoint&) { grpc::AddInsecureChannelFromFd(server.get(), fd); });
  Run();
  auto client = t::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + Port(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ctx.set_wait_for_ready(true);
  t::EchoRequest req;
  req.set_text("v9");
  t::EchoReply reply;
  grpc::Status status = client->Say(&ctx, req, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.text(), "v9");
  server->Shutdown();
}

TEST(Splitter, PortInUseIsReported) {
  boost::asio::io_context io;
  ConnSplitter first(io, 0);
  EXPECT_THROW(ConnSplitter(io, first.port()), boost::system::system_error);
}

}  // namespace
