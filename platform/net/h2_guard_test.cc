#include "platform/net/h2_guard.h"
#include "platform/net/connection_table.h"
#include "platform/net/descriptor_table.h"
#include "platform/net/h2_wire.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <future>
#include <optional>
#include <tuple>
#include <utility>
#include <thread>

#include "platform/net/splitter.h"
#include "platform/net/testdata/echo.grpc.pb.h"
#include "platform/net/testdata/echo_service.h"
#include "test/support/eventually.h"
#include "test/support/steady_reader_proxy.h"
#include "test/support/test_limits.h"

namespace {

using oskel::net::Budget;
using oskel::net::Http2Limits;
using oskel::testing::TestLimits;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using oskel::net::h2::Frame;
using oskel::net::h2::kAck;
using oskel::net::h2::kContinuation;
using oskel::net::h2::kData;
using oskel::net::h2::kEndHeaders;
using oskel::net::h2::kEndStream;
using oskel::net::h2::kGoAway;
using oskel::net::h2::kHeaders;
using oskel::net::h2::kPing;
using oskel::net::h2::kPriority;
using oskel::net::h2::kRstStream;
using oskel::net::h2::kSettings;
using oskel::net::h2::kWindowUpdate;
const std::string kPreface(oskel::net::h2::kPreface);


std::string Repeat(int n, const std::function<std::string(int)>& f) {
  std::string s;
  for (int i = 0; i < n; ++i) s += f(i);
  return s;
}

// An object dropped from the table while another thread uses it is freed
// only once that thread is done with it.
TEST(DescriptorTable, FreesAnObjectOnlyOnceNoThreadUsesIt) {
  struct Tracked {
    explicit Tracked(std::atomic<int>& alive) : alive(alive) { ++alive; }
    ~Tracked() { --alive; }
    std::atomic<int>& alive;
  };
  oskel::net::DescriptorTable<Tracked> table;
  std::atomic<int> alive{0};
  ASSERT_TRUE(table.Set(7, new Tracked(alive)));
  std::promise<void> holding, release;
  std::thread user([&] {
    oskel::net::DescriptorTable<Tracked>::Ref ref;
    table.Get(7, ref);
    ASSERT_TRUE(ref);
    holding.set_value();
    release.get_future().wait();
    EXPECT_EQ(ref->alive.load(), 1);  // still there while held
  });
  holding.get_future().wait();
  auto dropped = std::async(std::launch::async, [&] { table.Drop(7); });
  // The drop waits for the user (it cannot have returned while the object
  // is held; a short look, not a measure of speed).
  EXPECT_EQ(dropped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(alive.load(), 1);
  release.set_value();
  user.join();
  ASSERT_EQ(dropped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the drop did not end";
  EXPECT_EQ(alive.load(), 0);
  oskel::net::DescriptorTable<Tracked>::Ref none;
  table.Get(7, none);
  EXPECT_FALSE(none);
}

// A connection may outlive whoever made its calls budget (gRPC closes
// descriptors after its server has gone): the guard keeps the budget until
// the descriptor is closed, and its open calls are given back to it then.
TEST(GuardedSockets, TheBudgetLastsAsLongAsItsConnection) {
  ASSERT_TRUE(oskel::net::Http2GuardActive());
  auto budget = std::make_shared<oskel::net::CallBudget>();
  const std::weak_ptr<Budget> kept = budget;
  const tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 1);
  int p[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
  ASSERT_EQ(oskel::net::GuardHttp2(p[0], peer, TestLimits(), budget), p[0]);
  // A call opened and left open: its HEADERS without END_STREAM.
  const std::string bytes = kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "") +
                            Frame(kHeaders, kEndHeaders, 1, std::string(1, '\x83'));
  ASSERT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  char buf[4096];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ASSERT_EQ(::recvmsg(p[0], &msg, 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(budget->Held(), 1u);

  Budget* raw = budget.get();
  budget.reset();
  ASSERT_FALSE(kept.expired()) << "the guard let go of the budget of an open connection";
  EXPECT_EQ(raw->Held(), 1u);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_TRUE(kept.expired()) << "closing the connection kept its budget";
}

// A call the server still holds after its client reset it, its answer
// begun, counts in the budget until the server has finished it, as the
// server's mark of the call tells the guard through the connection's record.
TEST(GuardedSockets, ACallCountsUntilTheServerHasFinishedIt) {
  ASSERT_TRUE(oskel::net::Http2GuardActive());
  auto budget = std::make_shared<oskel::net::CallBudget>();
  const tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 1);
  int p[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
  ASSERT_EQ(oskel::net::GuardHttp2(p[0], peer, TestLimits(), budget), p[0]);
  char buf[4096];
  auto client_sends = [&](const std::string& bytes) {
    ASSERT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ASSERT_EQ(::recvmsg(p[0], &msg, 0), static_cast<ssize_t>(bytes.size()));
  };
  auto server_sends = [&](const std::string& bytes) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ASSERT_EQ(::sendmsg(p[0], &msg, 0), static_cast<ssize_t>(bytes.size()));
  };
  client_sends(kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "") +
               Frame(kHeaders, kEndHeaders | kEndStream, 1, std::string(1, '\x83')));
  auto call = std::make_unique<oskel::net::ServerCallMark>(p[0]);
  EXPECT_EQ(budget->Held() + budget->Beyond(), 1u);
  server_sends(Frame(kSettings, 0, 0, "") + Frame(kHeaders, kEndHeaders, 1, std::string(1, '\x88')));
  client_sends(Frame(kRstStream, 0, 1, std::string("\0\0\0\x08", 4)));
  EXPECT_EQ(budget->Held(), 0u) << "the stream has ended";
  EXPECT_EQ(budget->Beyond(), 1u) << "the server's call was given back before the server finished it";
  call.reset();
  EXPECT_EQ(budget->Beyond(), 0u);
  // A mark of a descriptor without a guard counts nowhere.
  { oskel::net::ServerCallMark none(p[1]); }
  EXPECT_EQ(budget->Held() + budget->Beyond(), 0u);
  ::close(p[0]);
  ::close(p[1]);
}

// A connection is one record: guarding a counted connection puts the guard
// on the record that holds its account, the calls it opens are told there,
// and one close gives back its share and its calls and takes it off the
// sweeper's list. A socket no splitter counted is guarded on a record
// without account.
TEST(GuardedSockets, OneRecordCarriesTheAccountAndTheGuard) {
  ASSERT_TRUE(oskel::net::Http2GuardActive());
  oskel::net::ConnectionTable& table = oskel::net::Connections();
  auto connections = std::make_shared<oskel::net::ConnectionBudget>(0);
  auto calls = std::make_shared<oskel::net::CallBudget>();
  const tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 1);
  int counted[2], uncounted[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, counted), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, uncounted), 0);
  ASSERT_TRUE(connections->TryTake(1));
  ASSERT_TRUE(table.Add(counted[0], connections, oskel::net::ConnKind::kHttp2));
  ASSERT_EQ(oskel::net::GuardHttp2(counted[0], peer, TestLimits(), calls), counted[0]);
  ASSERT_EQ(oskel::net::GuardHttp2(uncounted[0], peer, TestLimits(), calls), uncounted[0]);
  auto swept = [&](int fd) {
    const std::vector<int> fds = table.GuardedDescriptors();
    return std::count(fds.begin(), fds.end(), fd);
  };
  EXPECT_EQ(swept(counted[0]), 1);
  EXPECT_EQ(swept(uncounted[0]), 1);
  EXPECT_EQ(table.Count(*connections), 1u);

  // A call opened and left open: its HEADERS without END_STREAM.
  const std::string bytes = kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "") +
                            Frame(kHeaders, kEndHeaders, 1, std::string(1, '\x83'));
  ASSERT_EQ(::write(counted[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  char buf[4096];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ASSERT_EQ(::recvmsg(counted[0], &msg, 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(calls->Held(), 1u);
  {
    oskel::net::ConnectionTable::Ref c;
    table.Get(counted[0], c);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->budget, connections);
    EXPECT_NE(c->Guard(), nullptr);
    EXPECT_EQ(c->calls.load(), 1u);
    oskel::net::ConnectionTable::Ref u;
    table.Get(uncounted[0], u);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->budget, nullptr);
    EXPECT_NE(u->Guard(), nullptr);
  }

  ::close(counted[0]);
  EXPECT_EQ(connections->Held(), 0u);
  EXPECT_EQ(table.Count(*connections), 0u);
  EXPECT_EQ(calls->Held(), 0u);
  EXPECT_EQ(swept(counted[0]), 0);
  ::close(uncounted[0]);
  EXPECT_EQ(swept(uncounted[0]), 0);
  oskel::net::ConnectionTable::Ref none;
  table.Get(uncounted[0], none);
  EXPECT_FALSE(none);
  ::close(counted[1]);
  ::close(uncounted[1]);
}

// Reads, writes and closes of guarded sockets on many threads at once, each
// socket closed while another thread may still read or write it: no guard
// is used after it was freed (a fault here shows as a crash or, under a
// sanitizer, a report).
TEST(GuardedSockets, CloseWhileOtherThreadsReadAndWrite) {
  ASSERT_TRUE(oskel::net::Http2GuardActive());
  auto budget = std::make_shared<oskel::net::CallBudget>();
  const tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 1);
  const std::string bytes = kPreface + Frame(kSettings, 0, 0, "") + Repeat(200, [](int) { return Frame(kPing, 0, 0, "12345678"); });
  for (int round = 0; round < 200; ++round) {
    int p[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
    ASSERT_EQ(oskel::net::GuardHttp2(p[0], peer, TestLimits(), budget), p[0]);
    [[maybe_unused]] ssize_t w = ::write(p[1], bytes.data(), bytes.size());
    std::atomic<bool> go{false};
    auto reader = std::thread([&] {
      while (!go) std::this_thread::yield();
      char buf[64];
      for (int i = 0; i < 100; ++i) {
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (::recvmsg(p[0], &msg, 0) < 0 && errno == EBADF) break;
      }
    });
    auto writer = std::thread([&] {
      while (!go) std::this_thread::yield();
      const std::string frame = Frame(kPing, kAck, 0, "12345678");
      for (int i = 0; i < 100; ++i) {
        iovec iov{const_cast<char*>(frame.data()), frame.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (::sendmsg(p[0], &msg, MSG_NOSIGNAL) < 0 && errno == EBADF) break;
      }
    });
    go = true;
    std::this_thread::yield();
    ::close(p[0]);
    reader.join();
    writer.join();
    ::close(p[1]);
  }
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
  auto budget = std::make_shared<oskel::net::CallBudget>();
  const tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 1);
  int p[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  ASSERT_EQ(oskel::net::GuardHttp2(p[0], peer, TestLimits(), budget), p[0]);
  ASSERT_EQ(::write(p[1], flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  auto [got, err] = readVia(p[0]);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(err, ECONNRESET);
  const int guarded = p[0];
  ::close(p[0]);
  ::close(p[1]);

  // A new socket put at the same number, whichever numbers the kernel hands
  // out: its reads are not the old connection's.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  int reused = p[0];
  if (p[0] != guarded && p[1] != guarded) {
    // The lowest free number from the old one on: the old one, unless
    // another thread took it meanwhile.
    ASSERT_EQ(::fcntl(p[0], F_DUPFD, guarded), guarded) << "descriptor " << guarded << " was taken meanwhile";
    ::close(p[0]);
    reused = guarded;
  } else if (p[1] == guarded) {
    std::swap(p[0], p[1]);
  }
  ASSERT_EQ(::write(p[1], flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  std::tie(got, err) = readVia(reused);
  EXPECT_EQ(got, static_cast<ssize_t>(flood.size()));
  ::close(reused);
  ::close(p[1]);
}

// A gRPC server behind the splitter and the guard, as the server wires them.
using oskel::net::test::EchoOnly;

class GuardTest : public ::testing::Test {
 protected:
  // The limits the guard holds the connections to, and the service behind
  // it: a derived fixture changes them.
  virtual Http2Limits Limits() const { return limits_; }
  virtual grpc::Service* Service() { return &impl_; }
  virtual void Configure(grpc::ServerBuilder&) {}

  void SetUp() override {
    grpc::ServerBuilder b;
    b.RegisterService(Service());
    // The streams a connection may have open, as the server advertises them.
    b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 1000);
    b.SetMaxReceiveMessageSize(16 << 20);
    b.SetMaxSendMessageSize(16 << 20);
    b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);  // as the server has it: pings are the guard's
    // As the server has it: its header blocks change no table, so the guard
    // may leave out a second ending of a stream.
    b.AddChannelArgument(GRPC_ARG_HTTP2_HPACK_TABLE_SIZE_ENCODER, 0);
    Configure(b);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    splitter_ = std::make_unique<oskel::net::ConnSplitter>(io_, 0);
    splitter_->OnHttp2([this](int fd, const tcp::endpoint& peer) {
      ++connections_;
      if (server_sndbuf_ > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &server_sndbuf_, sizeof server_sndbuf_);
      if (oskel::net::GuardHttp2(fd, peer, Limits(), calls_) >= 0) grpc::AddInsecureChannelFromFd(server_.get(), fd);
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
    args.SetMaxReceiveMessageSize(16 << 20);
    auto stub = oskel::net::test::Echo::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(splitter_->port()), grpc::InsecureChannelCredentials(), args));
    return Say(*stub, text, std::chrono::seconds(10));
  }

  // A stub on a channel, and a connection, of its own (gRPC's channels to
  // one address otherwise share one connection within the process).
  std::unique_ptr<oskel::net::test::Echo::Stub> Channel() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return oskel::net::test::Echo::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(splitter_->port()), grpc::InsecureChannelCredentials(), args));
  }

  // One call on `stub`, waiting for the channel: the reply's text, or
  // "error: " and the status message.
  static std::string Say(oskel::net::test::Echo::Stub& stub, const std::string& text,
                         std::chrono::milliseconds deadline) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    ctx.set_wait_for_ready(true);
    oskel::net::test::EchoRequest req;
    req.set_text(text);
    oskel::net::test::EchoReply reply;
    grpc::Status st = stub.Say(&ctx, req, &reply);
    return st.ok() ? reply.text() : "error: " + st.error_message();
  }

  EchoOnly impl_;
  std::atomic<int> connections_{0};
  // The send buffer of the server's sockets (0: the kernel's, which grows).
  int server_sndbuf_ = 0;
  // Set before SetUp (a derived fixture's constructor) to change them.
  Http2Limits limits_ = TestLimits();
  std::shared_ptr<oskel::net::CallBudget> calls_ = std::make_shared<oskel::net::CallBudget>();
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
  EXPECT_EQ(in.substr(in.size() - 17), oskel::net::h2::GoAwayFrame(1));
  EXPECT_EQ(static_cast<uint8_t>(in[in.size() - 17 + 3]), kGoAway);
  EXPECT_EQ(Say("after"), "after");
}

// Past the process's bound a real client's calls are refused before the
// server makes calls of them, and once the held calls end the same channel
// is served again: the refused header blocks (the client's header table
// entries among them) kept the server's header table in step.
// Streams are never shed nor cut for not bringing their request.
class NoSheddingTest : public GuardTest {
 protected:
  NoSheddingTest() {
    limits_.streams.stalled_after = std::chrono::hours(1);
    limits_.streams.request_within = std::chrono::hours(1);
  }
};

TEST_F(NoSheddingTest, CallsPastTheProcessBoundAreRefusedUntilCallsEnd) {
  ASSERT_EQ(Say("first"), "first");
  ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0; }))
      << "waited for the first call to be given back; held " << calls_->Held();
  calls_->SetBound(1);
  // One call held open: its HEADERS and no DATA.
  std::string block;
  for (auto [name, value] : std::initializer_list<std::pair<std::string, std::string>>{
           {":method", "POST"}, {":scheme", "http"}, {":path", "/oskel.net.test.Echo/Say"},
           {":authority", "localhost"}, {"content-type", "application/grpc"}, {"te", "trailers"}}) {
    block += '\0';
    block += static_cast<char>(name.size()) + name;
    block += static_cast<char>(value.size()) + value;
  }
  boost::asio::io_context io;
  auto holder = std::make_unique<tcp::socket>(io);
  holder->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), splitter_->port()));
  boost::asio::write(*holder, boost::asio::buffer(kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "") +
                                                  Frame(kHeaders, kEndHeaders, 1, block)));
  ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 1; }))
      << "waited for the held call to be counted; held " << calls_->Held();

  grpc::ChannelArguments args;
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(splitter_->port()),
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = oskel::net::test::Echo::NewStub(channel);
  auto call = [&](const std::string& text, std::chrono::milliseconds deadline) { return Say(*stub, text, deadline); };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("refused", std::chrono::milliseconds(500)).rfind("error", 0), 0u) << i;
  EXPECT_EQ(calls_->Held(), 1u);

  // The held call's connection goes; once the server closed its socket the
  // call is given back, and the channel that was refused is served.
  holder.reset();
  ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0; }))
      << "waited for the held call to be given back; held " << calls_->Held();
  // A call is counted until the guard has seen the server's end of it, which
  // it sees once the server's write returned: the client may have read the
  // answer just before. With a bound of one, the next call waits for that.
  for (const std::string text : {"served", "again"}) {
    EXPECT_EQ(call(text, std::chrono::seconds(10)), text);
    EXPECT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0; }))
        << "waited for the call \"" << text << "\" to be given back; held " << calls_->Held();
  }
}

// A client that reads every answer and sends one frame without end, back to
// back from one thread while another reads: how much it sent before the
// server ended the connection (or gave up at 256 MiB), whether it ended,
// and what the server sent.
struct FloodResult {
  std::uint64_t sent = 0;
  bool ended = false;
  std::string in;
};
FloodResult ReadingFlood(int port, const std::string& frame) {
  constexpr std::uint64_t kGiveUpAt = std::uint64_t{256} << 20;
  FloodResult r;
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  boost::asio::write(s, boost::asio::buffer(kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "")));
  const int fd = s.native_handle();
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.in.append(buf, static_cast<std::size_t>(n));
    }
    ended = true;
  });
  std::string batch;
  while (batch.size() < 64 * 1024) batch += frame;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!ended && r.sent < kGiveUpAt && Clock::now() < deadline) {
    const ssize_t w = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
    if (w <= 0) break;
    r.sent += static_cast<std::uint64_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  if (!ended) ::shutdown(fd, SHUT_RD);  // no end came: stop the reader
  reader.join();
  r.ended = ended;
  return r;
}

// With every bound of a frame type out of the way, a reading client's
// endless control frames still end its connection, long before the server
// has read 2 GiB of it (within a few MiB here; without a bound gRPC 1.51
// aborts the process past 2 GiB): the bounds on bytes read without a pause
// and while the server answers nothing hold whatever the frames. The server
// serves others on.
class GenericBoundsTest : public GuardTest {
 protected:
  Http2Limits Limits() const override {
    Http2Limits l = TestLimits();
    l.max_empty_frames = UINT32_MAX;
    l.window_update_allowance = UINT32_MAX;
    l.max_unanswered_while_stalled = UINT32_MAX;
    l.max_ignored_bytes = UINT64_MAX;
    l.pings_burst = UINT32_MAX;
    l.pings_per_second = UINT32_MAX;
    return l;
  }
};

TEST_F(GenericBoundsTest, AReadingClientsEndlessControlFramesEndItsConnection) {
  const std::pair<const char*, std::string> floods[] = {
      {"SETTINGS acknowledgements", Frame(kSettings, kAck, 0, "")},
      {"PING acknowledgements", Frame(kPing, kAck, 0, "12345678")},
      {"WINDOW_UPDATE", Frame(kWindowUpdate, 0, 0, std::string("\0\0\0\x01", 4))},
      {"PINGs, each answered", Frame(kPing, 0, 0, "12345678")},
  };
  for (const auto& [name, frame] : floods) {
    SCOPED_TRACE(name);
    const FloodResult r = ReadingFlood(splitter_->port(), frame);
    EXPECT_TRUE(r.ended);
    EXPECT_LT(r.sent, std::uint64_t{64} << 20) << "sent " << r.sent << " bytes";
    // Told why: a GOAWAY (ENHANCE_YOUR_CALM). Amid the answers to PINGs it
    // may find the server's side amid a frame and not be sent.
    if (frame[3] != kPing || frame[4] != 0) {
      EXPECT_NE(r.in.find(oskel::net::h2::GoAwayFrame(0)), std::string::npos)
          << "no GOAWAY among " << r.in.size() << " bytes read";
    }
  }
  EXPECT_EQ(Say("after"), "after");
}

// A PING flood from a client that reads every answer ends at the PING
// budget, with the bound on answers to a client that does not read, and
// those on bytes, out of the way.
class PingBudgetTest : public GuardTest {
 protected:
  Http2Limits Limits() const override {
    Http2Limits l = TestLimits();
    l.max_unanswered_while_stalled = UINT32_MAX;
    l.max_read_without_pause = UINT64_MAX;
    l.max_read_without_progress = UINT64_MAX;
    return l;
  }
};

TEST_F(PingBudgetTest, AReadingClientsPingFloodEndsAtItsBudget) {
  const FloodResult r = ReadingFlood(splitter_->port(), Frame(kPing, 0, 0, "12345678"));
  EXPECT_TRUE(r.ended);
  EXPECT_LT(r.sent, std::uint64_t{64} << 20) << "sent " << r.sent << " bytes";
  EXPECT_EQ(Say("after"), "after");
}

// The guard's count of bytes read without a pause starts again where gRPC's
// own does: calls one after another, each read dry, never come near a
// bound far below what they send together.
class SmallPauseTest : public GuardTest {
 protected:
  Http2Limits Limits() const override {
    Http2Limits l = TestLimits();
    l.max_read_without_pause = 64 * 1024;
    return l;
  }
};

TEST_F(SmallPauseTest, CallsReadDryOneAfterAnotherKeepTheirConnection) {
  auto stub = oskel::net::test::Echo::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(splitter_->port()), grpc::InsecureChannelCredentials()));
  const std::string text(500, 't');
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Say(*stub, text, std::chrono::seconds(10)), text) << "call " << i;
  EXPECT_EQ(connections_.load(), 1);
}

// The guard counts what the server reads of a connection in a row as the
// server counts it itself: the count starts again only after a read that the
// kernel says left nothing queued (TCP_INQ), or a read that finds nothing
// and is the first of a round (not one after a short read). Read here as
// gRPC 1.51's TCP endpoint reads, 200 KB written in pieces of 16 KB, with a
// bound of 64 KiB.
TEST(GuardedSockets, BytesReadWithoutAPauseAreCountedAsTheServerCountsThem) {
  ASSERT_TRUE(oskel::net::Http2GuardActive());
  Http2Limits limits = TestLimits();
  limits.max_read_without_pause = 64 * 1024;
  enum class Reads {
    kFullBuffers,      // 4 KiB buffers, always full: the queue never read dry
    kUntilInqIsZero,   // with TCP_INQ, a piece read until the kernel says none is left
    kUntilTwoEagains,  // without it, a short read, EAGAIN, and EAGAIN again (a new round)
    kUntilOneEagain,   // without it, a short read and one EAGAIN: the round goes on
  };
  struct Case {
    const char* name;
    Reads reads;
    bool ends;
  };
  const Case cases[] = {
      {"full buffers", Reads::kFullBuffers, true},
      {"until TCP_INQ says none is left", Reads::kUntilInqIsZero, false},
      {"until a read that starts a round finds nothing", Reads::kUntilTwoEagains, false},
      {"until a read in the same round finds nothing", Reads::kUntilOneEagain, true},
  };
  const std::string start = kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "");
  const std::string piece = Repeat(16, [](int) { return Frame(kData, 0, 1, std::string(1000 - 9, 'd')); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    const int fd = accepted.release();
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    const int one = 1;
    if (c.reads == Reads::kUntilInqIsZero) {
      ASSERT_EQ(::setsockopt(fd, SOL_TCP, TCP_INQ, &one, sizeof one), 0);
    }
    auto budget = std::make_shared<oskel::net::CallBudget>();
    ASSERT_EQ(oskel::net::GuardHttp2(fd, client.local_endpoint(), limits, budget), fd);
    // One read as the server makes it: -1 with errno, or the bytes read, and
    // what TCP_INQ said was left (-1: not asked).
    auto read = [&](std::size_t size, bool inq) {
      std::string buf(size, '\0');
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (inq) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
      }
      errno = 0;
      const ssize_t n = ::recvmsg(fd, &msg, 0);
      const int err = errno;
      int left = -1;
      if (n > 0 && inq)
        for (cmsghdr* m = CMSG_FIRSTHDR(&msg); m != nullptr; m = CMSG_NXTHDR(&msg, m))
          if (m->cmsg_level == SOL_TCP && m->cmsg_type == TCP_CM_INQ) std::memcpy(&left, CMSG_DATA(m), sizeof left);
      return std::make_tuple(n, err, left);
    };
    auto queued = [&] {
      int q = 0;
      ::ioctl(fd, FIONREAD, &q);
      return q;
    };
    bool reset = false;
    std::size_t offered = 0;
    auto send = [&](const std::string& bytes) {
      boost::asio::write(client, boost::asio::buffer(bytes));
      offered += bytes.size();
      ASSERT_TRUE(oskel::testing::Eventually([&] { return queued() >= static_cast<int>(bytes.size()); }));
    };
    send(start);
    for (int i = 0; i < 12 && !reset; ++i) {
      send(piece);
      for (;;) {
        auto [n, err, left] = read(c.reads == Reads::kFullBuffers ? 4096 : 64 * 1024, c.reads == Reads::kUntilInqIsZero);
        if (n < 0 && err == ECONNRESET) {
          reset = true;
          break;
        }
        if (c.reads == Reads::kFullBuffers) {
          ASSERT_GT(n, 0) << err;
          if (queued() < 4096) break;  // the rest comes with the next piece
          continue;
        }
        ASSERT_GT(n, 0) << err;
        if (c.reads == Reads::kUntilInqIsZero) {
          ASSERT_GE(left, 0) << "no TCP_INQ count came with the read";
          if (left == 0) break;
          continue;
        }
        auto [n2, err2, left2] = read(64 * 1024, false);
        ASSERT_EQ(n2, -1);
        ASSERT_EQ(err2, EAGAIN);
        if (c.reads == Reads::kUntilTwoEagains) {
          auto [n3, err3, left3] = read(64 * 1024, false);
          ASSERT_EQ(n3, -1);
          ASSERT_EQ(err3, EAGAIN);
        }
        break;
      }
    }
    EXPECT_EQ(reset, c.ends) << offered << " bytes sent";
    ::close(fd);
  }
}

// --- Streams that do not progress ------------------------------------------

// The header block of a call of Say, literal fields without indexing.
std::string SayBlock() {
  std::string block;
  for (auto [name, value] : std::initializer_list<std::pair<std::string, std::string>>{
           {":method", "POST"}, {":scheme", "http"}, {":path", "/oskel.net.test.Echo/Say"},
           {":authority", "localhost"}, {"content-type", "application/grpc"}, {"te", "trailers"}}) {
    block += '\0';
    block += static_cast<char>(name.size()) + name;
    block += static_cast<char>(value.size()) + value;
  }
  return block;
}

// The DATA frame of Say's request with `text`, ending the stream.
std::string SayData(uint32_t stream, const std::string& text) {
  oskel::net::test::EchoRequest req;
  req.set_text(text);
  const std::string m = req.SerializeAsString();
  std::string msg(1, '\0');
  for (int shift : {24, 16, 8, 0}) msg += static_cast<char>((m.size() >> shift) & 0xff);
  return Frame(kData, kEndStream, stream, msg + m);
}

// A client written frame by frame: it acknowledges the server's SETTINGS,
// answers PINGs when told to, and notes what the server sends.
class RawClient {
 public:
  // `settings`: the payload of its SETTINGS frame.
  RawClient(int port, bool answers_pings, const std::string& settings = "") : s_(io_), answers_pings_(answers_pings) {
    s_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    Send(kPreface + Frame(kSettings, 0, 0, settings) + Frame(kSettings, kAck, 0, ""));
    s_.non_blocking(true);
  }
  void Send(const std::string& bytes) {
    s_.non_blocking(false);
    boost::system::error_code ec;
    boost::asio::write(s_, boost::asio::buffer(bytes), ec);
    s_.non_blocking(true);
  }
  // Reads what has come for up to `ms`; false once the connection ended.
  bool Pump(int ms = 50) {
    pollfd p{s_.native_handle(), POLLIN, 0};
    if (ended_ || ::poll(&p, 1, ms) <= 0) return !ended_;
    char buf[65536];
    boost::system::error_code ec;
    const size_t n = s_.read_some(boost::asio::buffer(buf), ec);
    if (ec && ec != boost::asio::error::would_block) return !(ended_ = true);
    in_.append(buf, n);
    while (in_.size() >= 9) {
      const size_t len = (static_cast<unsigned char>(in_[0]) << 16) | (static_cast<unsigned char>(in_[1]) << 8) |
                         static_cast<unsigned char>(in_[2]);
      if (in_.size() < 9 + len) break;
      const uint8_t type = static_cast<uint8_t>(in_[3]), flags = static_cast<uint8_t>(in_[4]);
      const uint32_t stream = ((static_cast<unsigned char>(in_[5]) & 0x7fu) << 24) |
                              (static_cast<unsigned char>(in_[6]) << 16) | (static_cast<unsigned char>(in_[7]) << 8) |
                              static_cast<unsigned char>(in_[8]);
      const std::string payload = in_.substr(9, len);
      in_.erase(0, 9 + len);
      frames.push_back({type, flags, stream});
      if (type == kRstStream && payload.size() == 4) resets[stream] = static_cast<unsigned char>(payload[3]);
      if (type == kHeaders && (flags & kEndStream)) answered.insert(stream);
      if (type == kData) data_bytes += len;
      if (type == kGoAway) goaway = true;
      if (type == kPing && !(flags & kAck) && answers_pings_) Send(Frame(kPing, kAck, 0, payload));
    }
    return !ended_;
  }
  // Pumps until `done` holds or the connection ends; whether `done` holds.
  template <class F>
  bool PumpUntil(F&& done, std::chrono::seconds within = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + within;
    while (!done() && Clock::now() < deadline && Pump()) {
    }
    return done();
  }
  bool ended() const { return ended_; }

  std::vector<std::tuple<int, int, uint32_t>> frames;  // type, flags, stream of each
  std::map<uint32_t, int> resets;  // RST_STREAM error code by stream
  std::set<uint32_t> answered;     // streams the server ended with trailers
  std::uint64_t data_bytes = 0;    // of DATA frames received
  bool goaway = false;

 private:
  boost::asio::io_context io_;
  tcp::socket s_;
  const bool answers_pings_;
  bool ended_ = false;
  std::string in_;
};

// The guard's stream limits cut short, so that a test sees them fire soon.
class StreamLimitsTest : public GuardTest {
 protected:
  StreamLimitsTest() {
    limits_.streams.request_within = std::chrono::seconds(1);
    limits_.streams.let_go_within = std::chrono::seconds(2);
  }
};

// A stream whose request does not come in time is reset towards the client
// and towards gRPC, its slot given back: gRPC lets its call go (the request
// sent after it is not answered) while the connection serves other calls.
// A client that sends nothing after it, so that gRPC cannot be told, has its
// connection ended.
TEST_F(StreamLimitsTest, AStreamWithoutItsRequestIsResetAndLetGo) {
  {
    SCOPED_TRACE("a client that answers PINGs");
    RawClient c(splitter_->port(), true);
    c.Send(Frame(kHeaders, kEndHeaders, 1, SayBlock()));
    ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 1; })) << "held " << calls_->Held();
    ASSERT_TRUE(c.PumpUntil([&] { return c.resets.count(1) != 0; })) << "no RST_STREAM for the stream";
    EXPECT_EQ(c.resets[1], static_cast<int>(oskel::net::h2::kEnhanceYourCalm));
    ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0 && calls_->Cut() == 0; }))
        << "held " << calls_->Held() << ", cut and not let go " << calls_->Cut();
    // Its request, late, and another call: only the other one is answered.
    c.Send(SayData(1, "late") + Frame(kHeaders, kEndHeaders, 3, SayBlock()) + SayData(3, "on time"));
    ASSERT_TRUE(c.PumpUntil([&] { return c.answered.count(3) != 0; })) << "the next call was not answered";
    for (int i = 0; i < 10; ++i) c.Pump();
    // gRPC ends the call it let go with trailers alone; a call served
    // would have sent its reply.
    EXPECT_EQ(std::count(c.frames.begin(), c.frames.end(), std::make_tuple(int{kData}, 0, 1u)), 0)
        << "gRPC still held the reset stream's call and served it; frames " << ::testing::PrintToString(c.frames);
    EXPECT_FALSE(c.ended());
    EXPECT_FALSE(c.goaway);
  }
  {
    SCOPED_TRACE("a client that sends nothing more");
    RawClient c(splitter_->port(), false);
    c.Send(Frame(kHeaders, kEndHeaders, 1, SayBlock()));
    ASSERT_TRUE(c.PumpUntil([&] { return c.ended(); })) << "the connection was not ended";
    EXPECT_EQ(c.resets.count(1), 1u);
    EXPECT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0 && calls_->Cut() == 0; }))
        << "held " << calls_->Held();
  }
}

// At the process's bound, filled by streams that never bring their request
// and its reserve filled too by light connections, a new client
// and a settled one are served: the stalled streams of the connection
// holding most of them are reset to make room. Unshed, both were refused
// until the holders went.
TEST_F(GuardTest, AFilledBoundAndReserveLeaveHonestCallsServed) {
  auto settled = Channel();
  ASSERT_EQ(Say(*settled, "first", std::chrono::seconds(10)), "first");
  ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0; }));
  calls_->SetBound(20);  // and a reserve of 2
  RawClient flood(splitter_->port(), false);
  std::string streams;
  for (uint32_t i = 0; i < 20; ++i) streams += Frame(kHeaders, kEndHeaders, 1 + 2 * i, SayBlock());
  flood.Send(streams);
  ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 20; })) << "held " << calls_->Held();
  std::vector<std::unique_ptr<RawClient>> light;
  for (int i = 0; i < 2; ++i) light.push_back(std::make_unique<RawClient>(splitter_->port(), false));
  for (auto& l : light) l->Send(Frame(kHeaders, kEndHeaders, 1, SayBlock()));
  ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 22; })) << "held " << calls_->Held();
  std::this_thread::sleep_for(limits_.streams.stalled_after);

  auto fresh = Channel();
  EXPECT_EQ(Say(*fresh, "new", std::chrono::seconds(5)), "new");
  EXPECT_EQ(Say(*settled, "settled", std::chrono::seconds(5)), "settled");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Say(*fresh, "again", std::chrono::seconds(5)), "again") << i;
    EXPECT_EQ(Say(*settled, "again", std::chrono::seconds(5)), "again") << i;
  }
  EXPECT_LE(calls_->Held(), 22u);
  // The flood's connection, told of its reset streams, answers nothing: it
  // is ended, and what it held given back.
  EXPECT_TRUE(flood.PumpUntil([&] { return flood.ended(); })) << "the flood's connection was not ended";
  EXPECT_FALSE(flood.resets.empty());
}

// A client whose SETTINGS shut every stream's flow-control window sends
// whole calls until the process's bound is full: their answers can never
// be sent. Once they have waited past stalled_after they are shed like
// streams that never bring their request, and a new client and a settled
// one are served while the holder stays. Unshed, both were refused for as
// long as it held its calls.
// A window opened a byte every 200 ms holds the calls as well: each byte
// restarted the time they waited, so they were never shed.
TEST_F(GuardTest, CallsWhoseAnswersTheClientDoesNotTakeAreShedAtTheBound) {
  limits_.streams.reserve_percent = 0;  // room only by shedding
  auto settled = Channel();
  ASSERT_EQ(Say(*settled, "first", std::chrono::seconds(10)), "first");
  for (const bool ticked : {false, true}) {
    SCOPED_TRACE(ticked ? "windows opened a byte at a time" : "windows kept shut");
    ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0 && calls_->Cut() == 0; }));
    calls_->SetBound(20);
    // SETTINGS_INITIAL_WINDOW_SIZE 0.
    RawClient holder(splitter_->port(), true, std::string("\0\x04\0\0\0\0", 6));
    std::string calls;
    for (uint32_t i = 0; i < 20; ++i)
      calls += Frame(kHeaders, kEndHeaders, 1 + 2 * i, SayBlock()) + SayData(1 + 2 * i, std::string(300, 'h'));
    holder.Send(calls);
    ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 20; })) << "held " << calls_->Held();
    std::atomic<bool> ticking{ticked};
    std::thread ticker([&] {
      while (ticking) {
        std::string ticks;
        for (uint32_t i = 0; i < 20; ++i) ticks += Frame(kWindowUpdate, 0, 1 + 2 * i, std::string("\0\0\0\x01", 4));
        holder.Send(ticks);
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (ticking && std::chrono::steady_clock::now() < next) holder.Pump(20);
      }
    });
    std::this_thread::sleep_for(limits_.streams.stalled_after + std::chrono::milliseconds(200));
    EXPECT_EQ(calls_->Held(), 20u) << "the held calls went before the test could show anything";

    auto fresh = Channel();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Say(*fresh, "new", std::chrono::seconds(5)), "new") << i;
      EXPECT_EQ(Say(*settled, "settled", std::chrono::seconds(5)), "settled") << i;
    }
    ticking = false;
    ticker.join();
    EXPECT_LE(calls_->Held(), 20u);
    EXPECT_TRUE(holder.PumpUntil([&] { return !holder.resets.empty(); }))
        << "no stream of the holder was reset; ended " << holder.ended() << " frames "
        << ::testing::PrintToString(holder.frames);
    for (const auto& [stream, code] : holder.resets) EXPECT_EQ(code, static_cast<int>(oskel::net::h2::kEnhanceYourCalm));
    if (!ticked) {
      EXPECT_EQ(holder.data_bytes, 0u);
    }
    calls_->SetBound(0);
  }
}

// The guard's time limit on answers that wait on the client, cut short.
class SendLimitTest : public GuardTest {
 protected:
  SendLimitTest() { limits_.streams.send_within = std::chrono::seconds(1); }
};

// Without any bound to shed at, a call whose answer the client keeps from
// being sent is reset when the send limit passes, and gRPC lets it go while
// the connection goes on: a call after it is answered once the client opens
// its window.
TEST_F(SendLimitTest, AnAnswerTheClientDoesNotTakeIsResetInTime) {
  RawClient c(splitter_->port(), true, std::string("\0\x04\0\0\0\0", 6));
  c.Send(Frame(kHeaders, kEndHeaders, 1, SayBlock()) + SayData(1, "held"));
  ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 1; }));
  ASSERT_TRUE(c.PumpUntil([&] { return c.resets.count(1) != 0; })) << "the held call was not reset";
  EXPECT_EQ(c.resets[1], static_cast<int>(oskel::net::h2::kEnhanceYourCalm));
  ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0 && calls_->Cut() == 0; }))
      << "held " << calls_->Held() << ", cut " << calls_->Cut();
  // SETTINGS_INITIAL_WINDOW_SIZE back to 64 KiB, then a call.
  c.Send(Frame(kSettings, 0, 0, std::string("\0\x04\0\0\xff\xff", 6)) + Frame(kHeaders, kEndHeaders, 3, SayBlock()) +
         SayData(3, "taken"));
  ASSERT_TRUE(c.PumpUntil([&] { return c.answered.count(3) != 0; })) << "the next call was not answered";
  EXPECT_FALSE(c.ended());
  EXPECT_FALSE(c.goaway);
}

// What waits on the client is what it acknowledged, not when the server's
// writes return. A reader taking a steady 20 KB/s of a 200 KB answer through
// a 128 KiB server send buffer has each blocked write wait some 2 s (the
// kernel wakes a writer once a third of its buffer has room), twice the send
// limit: it is answered whole, also while its call fills the process's
// call bound and newcomers keep asking for room, which shedding would make
// from calls that wait on their clients. Timed by the writes, it was cut at
// the limit, and at the bound shed as stalled.
TEST_F(SendLimitTest, AReaderThatKeepsTakingIsNotCutHoweverLongAWriteWaits) {
  server_sndbuf_ = 64 << 10;  // the kernel doubles it
  limits_.streams.reserve_percent = 0;  // at the bound, room only by shedding
  for (const bool atTheBound : {false, true}) {
    SCOPED_TRACE(atTheBound ? "the call bound full" : "alone");
    ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0 && calls_->Cut() == 0; }));
    if (atTheBound) calls_->SetBound(1);
    oskel::testing::SteadyReaderProxy proxy(splitter_->port(), 20000);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(16 << 20);
    auto stub = oskel::net::test::Echo::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(proxy.port()), grpc::InsecureChannelCredentials(), args));
    const std::string text(200000, 'r');
    const auto start = std::chrono::steady_clock::now();
    auto reader = std::async(std::launch::async, [&] { return Say(*stub, text, std::chrono::seconds(60)); });
    int newcomers = 0;
    while (reader.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready) {
      if (!atTheBound || !oskel::testing::Eventually([this] { return calls_->Held() == 1; }, std::chrono::seconds(1)))
        continue;
      // Refused while the reader's call fills the bound.
      auto fresh = Channel();
      ++newcomers;
      Say(*fresh, "new", std::chrono::seconds(1));
    }
    const std::string reply = reader.get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.size(), text.size()) << reply.substr(0, 200);
    EXPECT_GT(took, 5 * limits_.streams.send_within) << "the reader was not slow enough to show anything";
    if (atTheBound) {
      EXPECT_GT(newcomers, 10);
    }
    calls_->SetBound(0);
  }
}

// Answers the client never reads that fit whole in the server's send buffer
// make no write wait: the kernel holds them, and the client takes nothing
// of them. The connection is reset at the send limit, so that nothing of
// it stays queued behind the client (the server's side gone, the client's
// socket closed by the reset, not half-closed by a FIN). Unheld, such a
// connection stayed open for as long as the client kept it. With the
// default windows the connection's window shuts too, and the connection
// ended for that is reset as well: its end was a FIN, and the server's side
// stayed in FIN-WAIT-1 behind the bytes the client never took.
TEST_F(SendLimitTest, AnswersTheKernelHoldsForAClientThatNeverReadsAreResetAtTheLimit) {
  server_sndbuf_ = 512 << 10;
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "windows opened wide" : "the default windows");
    ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0; }));
    const int fd = oskel::testing::ConnectWithSmallReceiveBuffer(splitter_->port());
    ASSERT_GE(fd, 0);
    // Wide: SETTINGS_INITIAL_WINDOW_SIZE 1 MiB and a connection window as
    // large, so that nothing waits on flow control.
    std::string bytes = wide ? kPreface + Frame(kSettings, 0, 0, std::string("\0\x04\0\x10\0\0", 6)) +
                                   Frame(kSettings, kAck, 0, "") +
                                   Frame(kWindowUpdate, 0, 0, std::string("\0\x10\0\0", 4))
                             : kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "");
    for (uint32_t i = 0; i < 40; ++i)
      bytes += Frame(kHeaders, kEndHeaders, 1 + 2 * i, SayBlock()) + SayData(1 + 2 * i, std::string(2000, 'k'));
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    auto state = [fd] {
      tcp_info ti{};
      socklen_t len = sizeof ti;
      ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len);
      return static_cast<int>(ti.tcpi_state);
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(oskel::testing::Eventually([&] { return state() != TCP_ESTABLISHED; }, std::chrono::seconds(10)))
        << "the connection is still open";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(state(), TCP_CLOSE) << "not reset (a FIN leaves CLOSE_WAIT: " << TCP_CLOSE_WAIT << ")";
    EXPECT_GE(took, limits_.streams.send_within - std::chrono::milliseconds(200));
    EXPECT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0; }));
    ::close(fd);
  }
}

// A client that opens each stream's shut window a byte every 300 ms keeps
// its answers moving, but at 3 bytes a second, below the floor on an
// answer's pace: each is reset within the send limit (ENHANCE_YOUR_CALM,
// which gRPC clients report as the server's doing) and gRPC lets it go.
// Each byte restarted the time it waited, so it held them for as long as
// their answers lasted.
TEST_F(SendLimitTest, AWindowOpenedAByteAtATimeIsCutWithinTheLimit) {
  constexpr uint32_t kCalls = 10;
  RawClient c(splitter_->port(), true, std::string("\0\x04\0\0\0\0", 6));
  std::string calls;
  for (uint32_t i = 0; i < kCalls; ++i)
    calls += Frame(kHeaders, kEndHeaders, 1 + 2 * i, SayBlock()) + SayData(1 + 2 * i, std::string(300, 't'));
  c.Send(calls);
  ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == kCalls; }));
  const auto start = std::chrono::steady_clock::now();
  while (c.resets.size() < kCalls && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::string ticks;
    for (uint32_t i = 0; i < kCalls; ++i)
      if (c.resets.count(1 + 2 * i) == 0) ticks += Frame(kWindowUpdate, 0, 1 + 2 * i, std::string("\0\0\0\x01", 4));
    c.Send(ticks);
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < next) c.Pump(20);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(c.resets.size(), kCalls) << "reset: " << c.resets.size() << ", DATA bytes " << c.data_bytes;
  EXPECT_LE(took, limits_.streams.send_within + limits_.sweep_every + std::chrono::milliseconds(500));
  for (const auto& [stream, code] : c.resets) EXPECT_EQ(code, static_cast<int>(oskel::net::h2::kEnhanceYourCalm));
  EXPECT_LT(c.data_bytes, kCalls * 300u);
  EXPECT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0 && calls_->Cut() == 0; }))
      << "held " << calls_->Held() << ", cut " << calls_->Cut();
  EXPECT_FALSE(c.ended());
}

// A connection whose first streams are refused at the process's bound, in
// its first flight with the preface, gets the server's SETTINGS before any
// reset: HTTP/2 has the server's preface come first, and a client may fail
// the connection on any other first frame. The guard sent its resets at
// once, ahead of gRPC's first write.
TEST_F(GuardTest, StreamsRefusedBeforeTheServerSpokeFollowItsSettings) {
  limits_.streams.reserve_percent = 0;
  ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 0; }));
  calls_->SetBound(1);
  RawClient holder(splitter_->port(), false);
  holder.Send(Frame(kHeaders, kEndHeaders, 1, SayBlock()));  // its request never whole
  ASSERT_TRUE(oskel::testing::Eventually([this] { return calls_->Held() == 1; }));

  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(splitter_->port())));
  boost::asio::write(s, boost::asio::buffer(kPreface + Frame(kSettings, 0, 0, "") +
                                            Frame(kHeaders, kEndHeaders, 1, SayBlock()) + SayData(1, "refused")));
  std::string in;
  while (in.size() < 9) {
    pollfd p{s.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "nothing came";
    char buf[4096];
    boost::system::error_code ec;
    const size_t n = s.read_some(boost::asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message();
    in.append(buf, n);
  }
  EXPECT_EQ(static_cast<int>(in[3]), static_cast<int>(kSettings)) << "the first frame was of type " << int(in[3]);
}

// Resets of streams the client never opened (grpcio sends them when a
// deadline passes before the call's HEADERS went out) beside whole calls on
// one connection, far more of them than the rapid-reset bounds: every call is
// answered, none refused, the connection kept. Counted as rapid resets, they
// refused the calls after the burst and then ended the connection.
TEST_F(GuardTest, ResetsOfStreamsNeverOpenedRefuseNothing) {
  ASSERT_LT(limits_.max_resets_burst, 100u);
  RawClient c(splitter_->port(), true);
  std::string bytes;
  uint32_t next = 1;
  std::vector<uint32_t> calls;
  for (int i = 0; i < 20; ++i) {
    // Ids the client skips, each reset without its HEADERS ever sent.
    for (int k = 0; k < 10; ++k, next += 2) bytes += Frame(kRstStream, 0, next, std::string("\0\0\0\x08", 4));
    calls.push_back(next);
    bytes += Frame(kHeaders, kEndHeaders, next, SayBlock()) + SayData(next, "x");
    next += 2;
  }
  c.Send(bytes);
  ASSERT_TRUE(c.PumpUntil([&] { return c.answered.size() == calls.size(); }))
      << c.answered.size() << " of " << calls.size() << " calls answered; " << c.resets.size() << " reset"
      << (c.ended() ? ", the connection ended" : "");
  EXPECT_TRUE(c.resets.empty());
  EXPECT_FALSE(c.goaway);
  EXPECT_FALSE(c.ended());
}

// A client that keeps exactly the streams the server advertises open, and
// opens the next one as soon as it has read an end (as h2load does, and a
// proxy multiplexing its users), is never refused nor ended: a stream whose
// end the server is writing no longer counts, though the write has not yet
// returned.
TEST_F(GuardTest, AClientAtTheAdvertisedStreamLimitKeepsItsConnection) {
  constexpr uint32_t kLimit = 1000;
  ASSERT_EQ(limits_.streams.max_per_connection, kLimit);
  RawClient c(splitter_->port(), true);
  uint32_t next = 1;
  std::string open;
  for (uint32_t i = 0; i < kLimit; ++i, next += 2)
    open += Frame(kHeaders, kEndHeaders, next, SayBlock()) + SayData(next, "x");
  c.Send(open);
  std::uint64_t granted = 65535;  // the connection's window as the client keeps it
  std::size_t seen = 0;
  // Until three times the limit has been answered, however slow the machine.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (c.answered.size() < 3 * kLimit && Clock::now() < until && c.Pump(5)) {
    std::string more;
    for (; seen < c.answered.size(); ++seen, next += 2)
      more += Frame(kHeaders, kEndHeaders, next, SayBlock()) + SayData(next, "x");
    if (c.data_bytes + 32768 > granted) {
      more += Frame(kWindowUpdate, 0, 0, std::string("\0\x01\0\0", 4));
      granted += 65536;
    }
    if (!more.empty()) c.Send(more);
  }
  EXPECT_GT(c.answered.size(), 2 * kLimit) << "too few calls to show anything";
  EXPECT_FALSE(c.ended());
  EXPECT_FALSE(c.goaway);
  EXPECT_TRUE(c.resets.empty()) << c.resets.size() << " streams refused, the first " << c.resets.begin()->first;
}

// An echo that answers each call 50 ms after it came.
class SlowEcho final : public oskel::net::test::Echo::CallbackService {
 public:
  SlowEcho() : timer_([this] { Run(); }) {}
  ~SlowEcho() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    timer_.join();
  }
  grpc::ServerUnaryReactor* Say(grpc::CallbackServerContext* ctx, const oskel::net::test::EchoRequest* req,
                                oskel::net::test::EchoReply* reply) override {
    reply->set_text(req->text());
    auto* r = ctx->DefaultReactor();
    {
      std::lock_guard<std::mutex> lock(mu_);
      due_.push_back({Clock::now() + std::chrono::milliseconds(50), r});
    }
    cv_.notify_all();
    return r;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_ || !due_.empty()) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      if (Clock::now() < due_.front().first) {
        cv_.wait_until(lock, due_.front().first);
        continue;
      }
      grpc::ServerUnaryReactor* r = due_.front().second;
      due_.pop_front();
      r->Finish(grpc::Status::OK);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, grpc::ServerUnaryReactor*>> due_;
  bool stop_ = false;
  std::thread timer_;
};

// The slow echo, with the rapid-reset bounds the server keeps (a burst of
// 2,000 beyond one for each stream answered; more than half of 500 calls or
// more reset so).
class SlowGuardTest : public GuardTest {
 protected:
  SlowGuardTest() {
    limits_.max_resets_burst = 2000;
    limits_.resets_per_answered = 1;
    limits_.rapid_resets_judged_after = 500;
    limits_.max_rapid_reset_percent = 50;
  }
  grpc::Service* Service() override { return &slow_; }
  SlowEcho slow_;
};

// Unary Echo calls in flight at once on one stub, each settled into its own
// Call.
class EchoCalls {
 public:
  struct Call {
    grpc::ClientContext ctx;
    oskel::net::test::EchoRequest req;
    oskel::net::test::EchoReply reply;
    grpc::Status status;
  };

  // Starts a call with `text` and `deadline`; `prepare` may add to its context.
  void Start(oskel::net::test::Echo::Stub& stub, const std::string& text, std::chrono::milliseconds deadline,
             const std::function<void(grpc::ClientContext&)>& prepare = nullptr) {
    auto c = std::make_unique<Call>();
    c->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    if (prepare) prepare(c->ctx);
    c->req.set_text(text);
    Call* raw = c.get();
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::move(c));
    }
    stub.async()->Say(&raw->ctx, &raw->req, &raw->reply, [this, raw](grpc::Status st) {
      std::lock_guard<std::mutex> lock(mu_);
      raw->status = std::move(st);
      ++done_;
      cv_.notify_all();
    });
  }

  // Whether every call started has settled within `within`.
  bool WaitAll(std::chrono::seconds within) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, within, [&] { return done_ == calls_.size(); });
  }

  // After WaitAll.
  const std::vector<std::unique_ptr<Call>>& calls() const { return calls_; }

  // A test that gave up waiting still ends with no call in flight on what
  // goes here.
  ~EchoCalls() {
    std::vector<Call*> started;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& c : calls_) started.push_back(c.get());
    }
    for (Call* c : started) c->ctx.TryCancel();
    WaitAll(std::chrono::seconds(30));
  }
  EchoCalls() = default;
  EchoCalls(const EchoCalls&) = delete;
  EchoCalls& operator=(const EchoCalls&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t done_ = 0;
  std::vector<std::unique_ptr<Call>> calls_;
};

// An honest client's calls given up at their deadlines, however short and
// however many at once, end no connection: one channel, calls with 1-60 ms
// deadlines against a server that takes 50 ms, beside calls of 5 s, which
// are all answered. Nearly all the short calls are reset within 50 ms of
// their HEADERS, more than the rapid-reset burst; a reset of a call whose
// request was complete is not counted.
TEST_F(SlowGuardTest, ShortDeadlinesBesideLongerOnesEndNoConnection) {
  auto stub = oskel::net::test::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(splitter_->port()),
                                                                  grpc::InsecureChannelCredentials()));
  ASSERT_EQ(Say(*stub, "first", std::chrono::seconds(10)), "first");
  constexpr int kShort = 8000, kLong = 200;
  EchoCalls calls;
  for (int i = 0; i < kShort + kLong; ++i) {
    // Every 41st call is a long one.
    const bool long_call = i % 41 == 0 && i / 41 < kLong;
    calls.Start(*stub, long_call ? "long" : "short",
                long_call ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(1 + i % 60));
  }
  ASSERT_TRUE(calls.WaitAll(std::chrono::seconds(60)));
  int long_ok = 0, long_calls = 0, short_failed = 0;
  std::map<int, int> long_failures;
  for (const auto& c : calls.calls()) {
    if (c->req.text() == "long") {
      ++long_calls;
      if (c->status.ok())
        ++long_ok;
      else
        ++long_failures[c->status.error_code()];
    } else if (!c->status.ok()) {
      ++short_failed;
    }
  }
  EXPECT_EQ(long_ok, long_calls) << "long calls failed, by code: " << ::testing::PrintToString(long_failures);
  EXPECT_GT(short_failed, 0) << "no short call met its deadline: the test shows nothing";
  // The same channel's connection is the one it had: a call still goes.
  EXPECT_EQ(Say(*stub, "after", std::chrono::seconds(10)), "after");
  std::printf("short calls past their deadline: %d of %d; long calls answered: %d of %d\n", short_failed, kShort,
              long_ok, long_calls);
}


// The server's gRPC taking metadata up to the guard's header-block bound, as
// the server has it.
class MetadataGuardTest : public SlowGuardTest {
 protected:
  MetadataGuardTest() { limits_.max_header_block = 64 * 1024; }
  void Configure(grpc::ServerBuilder& b) override { b.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, 64 * 1024); }
};

// Calls with large metadata pass the guard as they are, in HEADERS and
// CONTINUATION frames, beside calls in flight on their connection: the
// guard neither hides nor refuses them, so the server's gRPC parses every
// block as the client sent it.
TEST_F(MetadataGuardTest, LargeHeaderBlocksPassUnchanged) {
  // 12 KiB, more than 8 KiB however coded; 24 KiB, a header block that needs
  // CONTINUATION frames; 9 KiB of a letter whose Huffman code is short, a
  // frame under 8 KiB that decodes past it.
  for (const auto& [size, letter] : {std::pair{12 * 1024, 'x'}, std::pair{24 * 1024, 'x'}, std::pair{9 * 1024, 'a'}}) {
  SCOPED_TRACE(std::to_string(size) + " bytes of " + letter);
  auto stub = oskel::net::test::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(splitter_->port()),
                                                                  grpc::InsecureChannelCredentials()));
  ASSERT_EQ(Say(*stub, "first", std::chrono::seconds(10)), "first");
  EchoCalls calls;
  for (int i = 0; i < 41; ++i) {
    calls.Start(*stub, "call " + std::to_string(i), std::chrono::seconds(10), [i, size = size, letter = letter](grpc::ClientContext& ctx) {
      if (i == 20) ctx.AddMetadata("x-big", std::string(size, letter));
    });
  }
  ASSERT_TRUE(calls.WaitAll(std::chrono::seconds(30)));
  const auto& settled = calls.calls();
  for (size_t i = 0; i < settled.size(); ++i) {
    EXPECT_TRUE(settled[i]->status.ok()) << i << ": " << settled[i]->status.error_message();
  }
  EXPECT_EQ(Say(*stub, "after", std::chrono::seconds(10)), "after");
  }
}

// A rapid-reset flood kept under any rate, from several connections at once,
// each pair of HEADERS and RST_STREAM a call opened and reset before its
// request came: every flood connection is ended once it has opened enough
// calls to tell, however slowly the server reads it (the server's cores
// kept busy in one case), while honest callers beside it are served.
TEST_F(SlowGuardTest, RapidResetFloodsUnderAnyRateAreEnded) {
  struct Case {
    const char* name;
    int connections;
    int per_second;  // pairs each connection sends a second, at most
    bool busy;       // the server's cores kept busy meanwhile
  };
  const Case cases[] = {
      {"4 connections at 900 a second, the cores busy", 4, 900, true},
      {"8 connections at 990 a second", 8, 990, false},
  };
  const int port = splitter_->port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settled = Channel();
    ASSERT_EQ(Say(*settled, "settled", std::chrono::seconds(10)), "settled");
    std::atomic<bool> flooding{true};
    std::vector<std::thread> busy;
    if (c.busy)
      for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        busy.emplace_back([&] {
          while (flooding.load(std::memory_order_relaxed)) {
          }
        });
    std::atomic<int> ended{0};
    std::vector<std::thread> floods;
    for (int i = 0; i < c.connections; ++i)
      floods.emplace_back([&] {
        RawClient raw(port, true);
        const std::string cancel("\0\0\0\x08", 4);
        uint32_t stream = 1;
        // Ten batches a second, each its share of the pairs: no burst.
        const int batch = c.per_second / 10;
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < until && !raw.ended() && !raw.goaway) {
          std::string pairs;
          for (int k = 0; k < batch; ++k, stream += 2)
            pairs += Frame(kHeaders, kEndHeaders, stream, SayBlock()) + Frame(kRstStream, 0, stream, cancel);
          raw.Send(pairs);
          raw.Pump(100);
        }
        if (raw.ended() || raw.goaway) ++ended;
      });
    // Honest callers meanwhile: the settled channel, and new ones each on a
    // connection of its own.
    int served = 0, calls = 0;
    const auto during = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < during) {
      auto fresh = Channel();
      for (auto* stub : {settled.get(), fresh.get()}) {
        ++calls;
        served += Say(*stub, "during", std::chrono::seconds(5)) == "during";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& t : floods) t.join();
    flooding = false;
    for (auto& t : busy) t.join();
    EXPECT_EQ(ended.load(), c.connections) << "flood connections left running";
    EXPECT_GE(served * 10, calls * 9) << served << " of " << calls << " honest calls served during the flood";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Say(*Channel(), "after", std::chrono::seconds(5)), "after");
    EXPECT_EQ(Say(*settled, "after", std::chrono::seconds(5)), "after");
  }
}

}  // namespace
