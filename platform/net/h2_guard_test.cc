#include "platform/net/h2_guard.h"
#include "platform/net/line_limiter.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <optional>
#include <tuple>
#include <utility>
#include <thread>

#include "platform/net/splitter.h"
#include "platform/net/testdata/echo.grpc.pb.h"
#include "platform/net/testdata/echo_service.h"
#include "test/support/eventually.h"

namespace {

using oskel::net::CallBudget;
using oskel::net::ClientFrames;
using oskel::net::OpenStreams;
using oskel::net::Http2Limits;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRst = 3, kSettings = 4, kPing = 6, kGoAway = 7,
                  kWindowUpdate = 8, kContinuation = 9;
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
  l.max_empty_frames = 20;
  l.priority_allowance = 10;
  l.priority_per_stream = 2;
  l.window_update_allowance = 10;
  l.window_updates_per_data = 2;
  l.max_unanswered_while_stalled = 10;
  l.max_ignored_bytes = 10000;
  return l;
}

// Feeds `bytes` to `f` whole (or a byte at a time) and returns what it said
// and the bytes as the server reads them.
std::pair<std::string, std::string> FeedAll(ClientFrames& f, std::string bytes, bool bytewise,
                                            Clock::time_point at = Clock::now()) {
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  std::string why;
  if (!bytewise) return {f.Feed(data, bytes.size(), at), bytes};
  for (size_t i = 0; i < bytes.size() && why.empty(); ++i) why = f.Feed(data + i, 1, at);
  return {why, bytes};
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
       "payload"},
      {"one-byte CONTINUATION frames without end", ack + Frame(kHeaders, 0, 1, "") +
           Repeat(200, [](int) { return Frame(kContinuation, 0, 1, "x"); }),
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
      {"empty frames within the bound, then a frame with payload",
       ack + Frame(kPing, 0, 0, "12345678") + Repeat(20, [](int) { return Frame(kData, 0, 1, ""); }) +
           Frame(kPing, 0, 0, "12345678") + Repeat(20, [](int) { return Frame(kData, 0, 1, ""); }),
       ""},
      {"empty DATA frames past the bound", ack + Repeat(21, [](int) { return Frame(kData, 0, 1, ""); }), "payload"},
      {"empty frames of unknown type past the bound", ack + Repeat(21, [](int) { return Frame(0x20, 0, 0, ""); }),
       "payload"},
      {"empty DATA frames ending their streams", ack + Repeat(40, [](int i) { return Frame(kData, kEndStream, 1 + 2 * i, ""); }),
       ""},
      {"PRIORITY within the allowance and two a stream",
       ack + Repeat(3, [&](int i) { return call(1 + 2 * i); }) +
           Repeat(16, [](int i) { return Frame(kPriority, 0, 101 + 2 * i, std::string("\0\0\0\0\x10", 5)); }),
       ""},
      {"PRIORITY flood", ack + call(1) + Repeat(13, [](int i) { return Frame(kPriority, 0, 3 + 2 * i, std::string("\0\0\0\0\x10", 5)); }),
       "PRIORITY"},
      {"PING acknowledgements and unknown frames within the bound",
       ack + Repeat(20, [](int) { return Frame(kPing, kAck, 0, "12345678") + Frame(0x20, 0, 0, std::string(20, 'u')); }),
       ""},
      {"PING acknowledgement flood", ack + Repeat(700, [](int) { return Frame(kPing, kAck, 0, "12345678"); }), "ignores"},
      {"unknown frames flood", ack + Repeat(40, [](int) { return Frame(0x20, 0, 0, std::string(300, 'u')); }), "ignores"},
      {"WINDOW_UPDATE within the allowance",
       ack + Repeat(10, [](int) { return Frame(kWindowUpdate, 0, 0, std::string("\0\0\0\x01", 4)); }), ""},
      {"WINDOW_UPDATE flood, the server having sent no DATA",
       ack + Repeat(11, [](int) { return Frame(kWindowUpdate, 0, 0, std::string("\0\0\0\x01", 4)); }), "WINDOW_UPDATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = kPreface + settings + c.frames;
    // Whole, and a byte at a time: where reads split the stream changes nothing.
    CallBudget budget;
    ClientFrames whole(Small(), budget);
    const std::string got = FeedAll(whole, bytes, false).first;
    ClientFrames bytewise(Small(), budget);
    const std::string got1 = FeedAll(bytewise, bytes, true).first;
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
  CallBudget budget;
  ClientFrames f(Small(), budget);
  auto feed = [&](const std::string& s, Clock::time_point at) { return FeedAll(f, s, false, at).first; };
  const auto t0 = Clock::now();
  ASSERT_EQ(feed(kPreface + Frame(kSettings, kAck, 0, ""), t0), "");
  const std::string rst = Frame(kRst, 0, 1, std::string("\0\0\0\x08", 4));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(feed(rst, t0), "") << i;
  // Five a second come back: two seconds later, ten more pass, not eleven.
  const auto t2 = t0 + std::chrono::seconds(2);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(feed(rst, t2), "") << i;
  EXPECT_NE(feed(rst, t2), "");
}

// A stream reset as soon as it was opened, before the server answered it,
// is a rapid reset and counted; a call cancelled after it lived a while (its
// deadline) or after the server answered it is not.
TEST(ClientFrames, OnlyRapidResetsAreCounted) {
  const std::string block(20, 'h');
  const auto rst = [](uint32_t s) { return Frame(kRst, 0, s, std::string("\0\0\0\x08", 4)); };
  struct Case {
    const char* name;
    std::chrono::milliseconds reset_after;
    bool answered;
    bool ends;
  };
  const Case cases[] = {
      {"reset at once", std::chrono::milliseconds(1), false, true},
      {"reset at a 100 ms deadline", std::chrono::milliseconds(100), false, false},
      {"reset at once after the server answered", std::chrono::milliseconds(1), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallBudget budget;
    ClientFrames f(Small(), budget);
    const auto t0 = Clock::now();
    ASSERT_EQ(FeedAll(f, kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, ""), false, t0).first, "");
    std::string why;
    for (uint32_t i = 0; i < 50 && why.empty(); ++i) {
      const uint32_t stream = 1 + 2 * i;
      ASSERT_EQ(FeedAll(f, Frame(kHeaders, kEndHeaders | kEndStream, stream, block), false, t0).first, "");
      if (c.answered) f.Streams().ServerFrame({4, kHeaders, kEndHeaders, stream});
      why = FeedAll(f, rst(stream), false, t0 + c.reset_after).first;
    }
    if (c.ends)
      EXPECT_NE(why.find("reset as soon as opened"), std::string::npos) << why;
    else
      EXPECT_EQ(why, "");
    // Streams the server never answered stay counted: their calls are still
    // the server's to work through, until it answers a later stream.
    EXPECT_EQ(budget.Held(), c.answered ? 0u : f.Streams().Count());
    if (!c.answered) {
      EXPECT_GT(budget.Held(), 0u);
    }
    f.Streams().ServerFrame({4, kHeaders, kEndHeaders, 1001});
    EXPECT_EQ(budget.Held(), 0u);
  }
}

// Past the process's bound a new stream is refused: its header block (and
// the CONTINUATION frames and trailers that follow) reaches the server on an
// even stream, one no client opens, and the stream is noted to be answered
// with REFUSED_STREAM. Streams given back make room again.
TEST(ClientFrames, StreamsPastTheProcessBoundAreRefused) {
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "a byte at a time" : "whole");
    CallBudget budget(3);
    auto a = std::make_unique<ClientFrames>(Small(), budget);
    ClientFrames b(Small(), budget);
    const std::string start = kPreface + Frame(kSettings, 0, 0, "");
    std::string calls = start;
    for (uint32_t s : {1u, 3u, 5u}) calls += Frame(kHeaders, kEndHeaders | kEndStream, s, "abc");
    ASSERT_EQ(FeedAll(*a, calls, bytewise).first, "");
    EXPECT_EQ(budget.Held(), 3u);

    const std::string refused = Frame(kHeaders, 0, 7, "abc") + Frame(kContinuation, kEndHeaders, 7, "def") +
                                Frame(kData, 0, 7, "12345") + Frame(kHeaders, kEndHeaders | kEndStream, 7, "tr");
    auto [why, read] = FeedAll(b, start + refused, bytewise);
    EXPECT_EQ(why, "");
    EXPECT_EQ(read, start + Frame(kHeaders, 0, 6, "abc") + Frame(kContinuation, kEndHeaders, 6, "def") +
                        Frame(kData, 0, 7, "12345") + Frame(kHeaders, kEndHeaders | kEndStream, 6, "tr"));
    EXPECT_EQ(b.TakeRefused(), std::vector<uint32_t>{7});
    EXPECT_EQ(budget.Held(), 3u);

    // Stream 1 ends both ways, 3 is reset by the server: room for one more.
    a->Streams().ServerFrame({2, kHeaders, kEndHeaders | kEndStream, 1});
    a->Streams().ServerFrame({4, kRst, 0, 3});
    EXPECT_EQ(budget.Held(), 1u);
    auto [why2, read2] = FeedAll(b, Frame(kHeaders, kEndHeaders, 9, "abc"), bytewise);
    EXPECT_EQ(why2, "");
    EXPECT_EQ(read2, Frame(kHeaders, kEndHeaders, 9, "abc"));
    EXPECT_TRUE(b.TakeRefused().empty());
    EXPECT_EQ(budget.Held(), 2u);
    // A connection that goes gives back what its streams held.
    a.reset();
    EXPECT_EQ(budget.Held(), 1u);
  }
}

// Past the process's bound, a connection open for a while that holds only a
// few calls is still served, from a reserve of a tenth of the bound; a new
// connection, or one holding more, is refused, and the reserve has its end.
TEST(OpenStreams, SettledLightConnectionsUseTheReserve) {
  const auto born = std::chrono::steady_clock::now();
  const auto later = born + std::chrono::seconds(2);
  CallBudget budget(100);
  OpenStreams flood(budget, born);
  for (uint32_t s = 1; s < 200; s += 2) ASSERT_TRUE(flood.Open(s, later));
  EXPECT_FALSE(flood.Open(201, later));  // it holds 100: not light
  OpenStreams young(budget, born);
  EXPECT_FALSE(young.Open(1, born + std::chrono::milliseconds(500)));  // not settled yet
  OpenStreams neighbour(budget, born);
  for (uint32_t s : {1u, 3u, 5u, 7u}) EXPECT_TRUE(neighbour.Open(s, later)) << s;
  EXPECT_FALSE(neighbour.Open(9, later));  // four held: no longer light
  neighbour.ClientEnded(1);
  neighbour.ServerFrame({0, kHeaders, kEndHeaders | kEndStream, 1});
  EXPECT_TRUE(neighbour.Open(9, later));   // light again once a call ended
  OpenStreams other(budget, born);
  for (uint32_t s : {1u, 3u, 5u, 7u}) EXPECT_TRUE(other.Open(s, later)) << s;
  OpenStreams last(budget, born);
  EXPECT_TRUE(last.Open(1, later));
  EXPECT_TRUE(last.Open(3, later));
  EXPECT_EQ(budget.Held(), 110u);
  EXPECT_FALSE(last.Open(5, later));  // the reserve is used up
}

// PING and SETTINGS frames that ask for answers while the server's writes
// wait for the client to read are bounded; while it reads they are not.
TEST(ClientFrames, AnswersQueuedForAClientThatDoesNotRead) {
  CallBudget budget;
  ClientFrames f(Small(), budget);
  const std::string ping = Frame(kPing, 0, 0, "12345678");
  ASSERT_EQ(FeedAll(f, kPreface + Frame(kSettings, 0, 0, "") + Repeat(50, [&](int) { return ping; }), false).first, "");
  f.SetServerStalled(true);
  EXPECT_EQ(FeedAll(f, Repeat(10, [&](int) { return ping; }), false).first, "");
  EXPECT_NE(FeedAll(f, ping, false).first.find("not reading"), std::string::npos);
}

// WINDOW_UPDATE frames are allowed in proportion to the server's DATA frames.
TEST(ClientFrames, WindowUpdatesFollowTheServersData) {
  CallBudget budget;
  ClientFrames f(Small(), budget);
  const std::string wu = Frame(kWindowUpdate, 0, 0, std::string("\0\0\x10\0", 4));
  ASSERT_EQ(FeedAll(f, kPreface + Frame(kSettings, 0, 0, "") + Repeat(10, [&](int) { return wu; }), false).first, "");
  for (int i = 0; i < 5; ++i) f.Streams().ServerFrame({100, kData, 0, 1});
  EXPECT_EQ(FeedAll(f, Repeat(10, [&](int) { return wu; }), false).first, "");
  EXPECT_NE(FeedAll(f, wu, false).first.find("WINDOW_UPDATE"), std::string::npos);
}

// One line every period; the next one let through says how many were not.
TEST(LineLimiter, OneLineAPeriodWithTheCountOfTheOthers) {
  oskel::net::LineLimiter l(std::chrono::seconds(5));
  const auto t0 = Clock::now();
  uint64_t held = 99;
  ASSERT_TRUE(l.Admit(t0, &held));
  EXPECT_EQ(held, 0u);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(l.Admit(t0 + std::chrono::seconds(i % 5), &held));
  ASSERT_TRUE(l.Admit(t0 + std::chrono::seconds(5), &held));
  EXPECT_EQ(held, 7u);
  EXPECT_FALSE(l.Admit(t0 + std::chrono::seconds(6), &held));
  ASSERT_TRUE(l.Admit(t0 + std::chrono::seconds(60), &held));
  EXPECT_EQ(held, 1u);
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

// Reads, writes and closes of guarded sockets on many threads at once, each
// socket closed while another thread may still read or write it: no guard
// is used after it was freed (a fault here shows as a crash or, under a
// sanitizer, a report).
TEST(GuardedSockets, CloseWhileOtherThreadsReadAndWrite) {
  ASSERT_TRUE(oskel::net::Http2GuardActive());
  const tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 1);
  const std::string bytes = kPreface + Frame(kSettings, 0, 0, "") + Repeat(200, [](int) { return Frame(kPing, 0, 0, "12345678"); });
  for (int round = 0; round < 200; ++round) {
    int p[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
    ASSERT_EQ(oskel::net::GuardHttp2(p[0], peer, Http2Limits{}), p[0]);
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
    return Say(*stub, text, std::chrono::seconds(10));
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

// Past the process's bound a real client's calls are refused before the
// server makes calls of them, and once the held calls end the same channel
// is served again: the refused header blocks (the client's header table
// entries among them) kept the server's header table in step.
TEST_F(GuardTest, CallsPastTheProcessBoundAreRefusedUntilCallsEnd) {
  struct Unbound {
    ~Unbound() { oskel::net::SetHttp2CallBound(0); }
  } unbound;
  ASSERT_EQ(Say("first"), "first");
  ASSERT_TRUE(oskel::testing::Eventually([] { return oskel::net::Http2CallsHeld() == 0; }))
      << "waited for the first call to be given back; held " << oskel::net::Http2CallsHeld();
  oskel::net::SetHttp2CallBound(1);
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
  ASSERT_TRUE(oskel::testing::Eventually([] { return oskel::net::Http2CallsHeld() == 1; }))
      << "waited for the held call to be counted; held " << oskel::net::Http2CallsHeld();

  grpc::ChannelArguments args;
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(splitter_->port()),
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = oskel::net::test::Echo::NewStub(channel);
  auto call = [&](const std::string& text, std::chrono::milliseconds deadline) { return Say(*stub, text, deadline); };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("refused", std::chrono::milliseconds(500)).rfind("error", 0), 0u) << i;
  EXPECT_EQ(oskel::net::Http2CallsHeld(), 1u);

  // The held call's connection goes; once the server closed its socket the
  // call is given back, and the channel that was refused is served.
  holder.reset();
  ASSERT_TRUE(oskel::testing::Eventually([] { return oskel::net::Http2CallsHeld() == 0; }))
      << "waited for the held call to be given back; held " << oskel::net::Http2CallsHeld();
  // A call is counted until the guard has seen the server's end of it, which
  // it sees once the server's write returned: the client may have read the
  // answer just before. With a bound of one, the next call waits for that.
  for (const std::string text : {"served", "again"}) {
    EXPECT_EQ(call(text, std::chrono::seconds(10)), text);
    EXPECT_TRUE(oskel::testing::Eventually([] { return oskel::net::Http2CallsHeld() == 0; }))
        << "waited for the call \"" << text << "\" to be given back; held " << oskel::net::Http2CallsHeld();
  }
}

}  // namespace
