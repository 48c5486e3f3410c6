// The splitter's bounds on connections, through real sockets: the opening
// time limit, and what happens at the process's bound on connections.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/budget.h"
#include "platform/net/connection_table.h"
#include "platform/net/h2_guard.h"
#include "platform/net/splitter.h"
#include "platform/net/testdata/echo.grpc.pb.h"
#include "test/support/eventually.h"
#include "test/support/steady_reader_proxy.h"
#include "test/support/h2_frames.h"
#include "test/support/test_limits.h"

namespace {

using boost::asio::ip::tcp;
using oskel::net::ConnectionBudget;
using oskel::net::ConnectionBounds;
using oskel::net::ConnSplitter;
using oskel::testing::Eventually;
namespace t = oskel::net::test;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kNoContent = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";

// Answers "hold" only once the test lets it; every other text at once.
class HoldingEcho final : public t::Echo::Service {
 public:
  grpc::Status Say(grpc::ServerContext*, const t::EchoRequest* req, t::EchoReply* reply) override {
    if (req->text() == "hold") {
      ++holding;
      release.wait();
    }
    reply->set_text(req->text());
    return grpc::Status::OK;
  }
  void Release() {
    std::call_once(once_, [this] { released_.set_value(); });
  }
  std::atomic<int> holding{0};

 private:
  std::promise<void> released_;
  std::shared_future<void> release = released_.get_future().share();
  std::once_flag once_;
};

// An HTTP/1 session that keeps its connection: each whole head it reads is
// answered with 204, and it closes its socket when the client's end (or a
// shutdown) ends its reads.
void ServeKeepAlive(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::string> got) {
  auto chunk = std::make_shared<std::array<char, 1024>>();
  s->async_read_some(boost::asio::buffer(*chunk), [s, got, chunk](boost::system::error_code ec, size_t n) {
    if (ec) {
      s->close(ec);
      return;
    }
    got->append(chunk->data(), n);
    for (size_t end; (end = got->find("\r\n\r\n")) != std::string::npos;) {
      got->erase(0, end + 4);
      boost::asio::async_write(*s, boost::asio::buffer(kNoContent), [s](auto, auto) {});
    }
    ServeKeepAlive(s, got);
  });
}

// A client socket of the test's own, closed with it.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}
  Client(const Client&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What came within a generous limit: the bytes read up to `want` of them,
  // then "<closed>" if the server closed or reset the connection, or
  // "<silent>" if it did neither.
  std::string Await(size_t want = 1, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return got + "<silent>";
      char buf[512];
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - got.size()), 0);
      if (n <= 0) return got + "<closed>";
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // One request, answered.
  bool Get() { return Send(kGet) && Await(kNoContent.size()) == kNoContent; }

 private:
  int fd_;
  bool connected_ = false;
};

class ConnectionBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.RegisterService(&echo_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    splitter_ = std::make_unique<ConnSplitter>(io_, 0);
    splitter_->OnHttp1([this](tcp::socket s) {
      ++http1_;
      ServeKeepAlive(std::make_shared<tcp::socket>(std::move(s)), std::make_shared<std::string>());
    });
    splitter_->OnHttp2([this](int fd, const tcp::endpoint& peer) {
      if (server_sndbuf_ > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &server_sndbuf_, sizeof server_sndbuf_);
      if (oskel::net::GuardHttp2(fd, peer, oskel::testing::TestLimits(), calls_) >= 0)
        grpc::AddInsecureChannelFromFd(server_.get(), fd);
    });
  }
  void Serve(ConnectionBounds bounds) {
    bounds.connections = budget_;
    splitter_->Bound(bounds);
    thread_ = std::thread([this] { splitter_->Serve(2); });
  }
  // Serves at a bound of 6 connections that sheds those silent for 300 ms,
  // up to 4 past it while they close; the port.
  unsigned short ServeAtASmallBound() {
    budget_->SetBound(6);
    ConnectionBounds bounds;
    bounds.past_bound = 4;
    bounds.shed_at_once = 1;
    bounds.min_idle = std::chrono::milliseconds(300);
    Serve(bounds);
    return splitter_->port();
  }
  void TearDown() override {
    echo_.Release();
    splitter_->Stop();
    if (thread_.joinable()) thread_.join();
    server_->Shutdown();
  }

  // A channel of its own (one connection) to the splitter.
  std::shared_ptr<grpc::Channel> Channel() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(splitter_->port()),
                                     grpc::InsecureChannelCredentials(), args);
  }
  static grpc::Status Say(const std::shared_ptr<grpc::Channel>& channel, const std::string& text) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ctx.set_wait_for_ready(true);
    t::EchoRequest req;
    req.set_text(text);
    t::EchoReply reply;
    return t::Echo::NewStub(channel)->Say(&ctx, req, &reply);
  }
  // A call the service holds until the test ends, on a channel of its own.
  std::future<grpc::Status> Hold(std::shared_ptr<grpc::Channel> channel) {
    const int before = echo_.holding.load();
    auto call = std::async(std::launch::async, [channel] { return Say(channel, "hold"); });
    EXPECT_TRUE(Eventually([&] { return echo_.holding.load() > before; }));
    return call;
  }
  std::uint64_t Held() const { return budget_->Held(); }

  HoldingEcho echo_;
  std::unique_ptr<grpc::Server> server_;
  boost::asio::io_context io_;
  std::unique_ptr<ConnSplitter> splitter_;
  std::thread thread_;
  std::atomic<int> http1_{0};
  std::shared_ptr<ConnectionBudget> budget_ = std::make_shared<ConnectionBudget>(0);
  std::shared_ptr<oskel::net::CallBudget> calls_ = std::make_shared<oskel::net::CallBudget>();
  // The send buffer of the server's HTTP/2 sockets (0: the kernel's, which grows).
  int server_sndbuf_ = 0;
};

// A connection that has not said what it speaks within the opening limit is
// closed, whatever it sent of its first bytes; an HTTP/2 client that sends
// its preface without its SETTINGS never reaches the HTTP/2 server. Each
// gives its share of the bound back.
TEST_F(ConnectionBoundsTest, ConnectionsThatDoNotOpenInTimeAreClosed) {
  ConnectionBounds bounds;
  bounds.opening_limit = std::chrono::seconds(1);
  Serve(bounds);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"part of a method", "GE"},
      {"the HTTP/2 preface only", kPreface},
      {"the preface and part of its SETTINGS", kPreface + std::string("\x00\x00\x0c\x04\x00\x00\x00\x00\x00\x00\x03", 11)},
  };
  std::vector<Client> clients;
  for (const Case& c : cases) {
    clients.emplace_back(splitter_->port());
    ASSERT_TRUE(clients.back().connected());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(clients.back().Send(c.bytes));
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i].Await(), "<closed>") << cases[i].what;
  }
  EXPECT_EQ(splitter_->Snapshot().expired, std::size(cases));
  EXPECT_TRUE(Eventually([&] { return Held() == 0; })) << Held() << " still held";
  // Those that open in time are served.
  Client http1(splitter_->port());
  EXPECT_TRUE(http1.Get());
  EXPECT_TRUE(Say(Channel(), "v9").ok());
}

// At the bound a new client is still served: the oldest undecided
// connections are closed for it first, then the connections idle the longest
// (HTTP/1 between requests, HTTP/2 without calls) are shut down. Connections
// busy with a call are kept.
TEST_F(ConnectionBoundsTest, AtTheBoundUndecidedThenIdleConnectionsMakeRoom) {
  const unsigned short port = ServeAtASmallBound();

  std::vector<Client> silent;
  for (int i = 0; i < 2; ++i) silent.emplace_back(port);
  std::vector<Client> idle;
  for (int i = 0; i < 2; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().Get());
  }
  auto idleChannel = Channel();
  ASSERT_TRUE(Say(idleChannel, "v1").ok());
  auto busyChannel = Channel();
  auto held = Hold(busyChannel);
  ASSERT_TRUE(Eventually([&] { return Held() == 6; })) << Held();
  // Idle for longer than the least a connection must be to be shed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<Client> fresh;
  for (int i = 0; i < 2; ++i) {
    fresh.emplace_back(port);
    ASSERT_TRUE(fresh.back().Get()) << "new client " << i;
  }
  for (auto& c : silent) EXPECT_EQ(c.Await(), "<closed>");
  EXPECT_EQ(splitter_->Snapshot().shedUndecided, 2u);
  EXPECT_EQ(splitter_->Snapshot().shedIdle, 0u);

  for (int i = 0; i < 3; ++i) {
    fresh.emplace_back(port);
    ASSERT_TRUE(fresh.back().Get()) << "new client " << 2 + i;
  }
  for (auto& c : idle) EXPECT_EQ(c.Await(), "<closed>");
  EXPECT_TRUE(Eventually([&] { return idleChannel->GetState(false) != GRPC_CHANNEL_READY; }));
  EXPECT_EQ(splitter_->Snapshot().shedIdle, 3u);
  EXPECT_EQ(splitter_->Snapshot().refused, 0u);
  // The new ones and the busy one, once the shed ones have closed.
  EXPECT_TRUE(Eventually([&] { return Held() == 6; })) << Held();
  for (auto& c : fresh) EXPECT_TRUE(c.Get());
  echo_.Release();
  EXPECT_TRUE(held.get().ok());
}

// At the bound, connections held up by their clients go before honest idle
// ones: HTTP/2 connections whose every call waits on a flow-control window
// the client keeps shut are shed first, then idle ones; a connection whose
// call waits on the server is kept. Unheld, the zero-window connections
// (each holding a call) were never shed and the bound stayed full of them.
// A window opened a byte at a time (every 200 ms) holds its connection up
// as well: each byte restarted the time its call waited, so those
// connections never counted as held up and the idle ones went first.
TEST_F(ConnectionBoundsTest, AtTheBoundConnectionsHeldUpByTheirClientsGoFirst) {
  namespace h2 = oskel::testing::h2;
  const unsigned short port = ServeAtASmallBound();
  auto idleChannel = Channel();
  auto busyChannel = Channel();
  auto held = Hold(busyChannel);
  ASSERT_TRUE(Say(idleChannel, "v1").ok());
  for (const bool ticked : {false, true}) {
    SCOPED_TRACE(ticked ? "windows opened a byte at a time" : "windows kept shut");
    // The last round's connections gone: the two channels alone.
    ASSERT_TRUE(Eventually([&] { return Held() == 2; })) << Held() << " connections";
    t::EchoRequest req;
    req.set_text(std::string(300, 'a'));  // an answer that cannot be sent, or only a byte at a time
    // SETTINGS_INITIAL_WINDOW_SIZE 0, then a whole call.
    const std::string zeroWindow = std::string(h2::kPreface) + h2::Settings({{4, 0}}) + h2::SettingsAck() +
                                   h2::GrpcCall(1, "/oskel.net.test.Echo/Say", req.SerializeAsString());
    std::vector<Client> holders;
    for (int i = 0; i < 3; ++i) {
      holders.emplace_back(port);
      ASSERT_TRUE(holders.back().Send(zeroWindow));
    }
    Client idle(port);
    ASSERT_TRUE(idle.Get());
    ASSERT_TRUE(Eventually([&] { return Held() == 6 && calls_->Held() == 4; }))
        << Held() << " connections, " << calls_->Held() << " calls";
    std::atomic<bool> ticking{ticked};
    std::thread ticker([&] {
      while (ticking) {
        for (auto& h : holders) h.Send(h2::WindowUpdate(1, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    const auto shedBefore = splitter_->Snapshot().shedIdle;
    std::vector<Client> fresh;
    for (int i = 0; i < 3; ++i) {
      fresh.emplace_back(port);
      EXPECT_TRUE(fresh.back().Get()) << "new client " << i;
    }
    for (auto& h : holders) {
      const std::string got = h.Await(1 << 20);
      EXPECT_TRUE(got.size() >= 8 && got.compare(got.size() - 8, 8, "<closed>") == 0) << "a holder was not shed";
    }
    ticking = false;
    ticker.join();
    EXPECT_EQ(splitter_->Snapshot().shedIdle - shedBefore, 3u);
    // The honest idle ones are still there: the next new clients shed them.
    EXPECT_TRUE(idle.Get());
    EXPECT_EQ(idleChannel->GetState(false), GRPC_CHANNEL_READY);
    EXPECT_EQ(splitter_->Snapshot().refused, 0u);
  }
  echo_.Release();
  EXPECT_TRUE(held.get().ok());
}

// At the bound a reader that keeps taking, slowly, is not held up by its
// client: a 200 KB answer read at a steady 20 KB/s through a small receive
// buffer keeps the server's 128 KiB send buffer full for its ten seconds,
// and new clients coming meanwhile shed the idle connections, not it. Timed
// by the server's writes, which wait some 2 s behind such a reader (the
// kernel wakes a writer once a third of its buffer has room), its
// connection was shed first.
TEST_F(ConnectionBoundsTest, AtTheBoundASteadySlowReaderIsNotHeldUp) {
  server_sndbuf_ = 64 << 10;  // the kernel doubles it
  const unsigned short port = ServeAtASmallBound();
  oskel::testing::SteadyReaderProxy proxy(port, 20000);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto slowChannel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(proxy.port()),
                                               grpc::InsecureChannelCredentials(), args);
  const std::string text(200000, 'r');
  auto reader = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    t::EchoRequest req;
    req.set_text(text);
    t::EchoReply reply;
    const grpc::Status st = t::Echo::NewStub(slowChannel)->Say(&ctx, req, &reply);
    return st.ok() ? reply.text().size() : std::size_t{0};
  });
  ASSERT_TRUE(Eventually([&] { return Held() == 1; })) << Held();
  // The rest of the bound: idle connections, shed as newcomers come.
  std::vector<Client> idle;
  for (int i = 0; i < 5; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().Get());
  }
  std::vector<Client> fresh;
  int served = 0;
  while (reader.wait_for(std::chrono::milliseconds(1500)) != std::future_status::ready && fresh.size() < 5) {
    fresh.emplace_back(port);
    if (fresh.back().Get()) ++served;
  }
  EXPECT_EQ(reader.get(), text.size()) << "the slow reader was cut";
  EXPECT_GE(fresh.size(), 4u) << "the reader was not slow enough to show anything";
  EXPECT_EQ(served, static_cast<int>(fresh.size()));
  EXPECT_EQ(splitter_->Snapshot().shedIdle, fresh.size());
}

// At the bound with nothing to shed, a new client is closed with a reset at
// once rather than left waiting; once a connection stands idle, the next
// new client is served in its place.
TEST_F(ConnectionBoundsTest, AtTheBoundWithNothingToShedNewClientsAreRefusedAtOnce) {
  budget_->SetBound(2);
  ConnectionBounds bounds;
  bounds.past_bound = 2;
  bounds.shed_at_once = 1;
  Serve(bounds);
  const unsigned short port = splitter_->port();
  Client midHead(port);
  ASSERT_TRUE(midHead.Send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(Eventually([&] { return http1_.load() == 1; }));
  auto held = Hold(Channel());
  ASSERT_EQ(Held(), 2u);

  Client refused(port);
  ASSERT_TRUE(refused.connected());
  refused.Send(kGet);
  EXPECT_EQ(refused.Await(), "<closed>");
  EXPECT_EQ(splitter_->Snapshot().refused, 1u);

  // The head completed and answered, the connection stands between requests.
  ASSERT_TRUE(midHead.Send("Host: x\r\n\r\n"));
  ASSERT_EQ(midHead.Await(kNoContent.size()), kNoContent);
  Client served(port);
  EXPECT_TRUE(served.Get());
  EXPECT_EQ(midHead.Await(), "<closed>");
  EXPECT_EQ(splitter_->Snapshot().shedIdle, 1u);
  echo_.Release();
  EXPECT_TRUE(held.get().ok());
}

}  // namespace
