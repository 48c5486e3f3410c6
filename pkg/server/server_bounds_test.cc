// The whole server under clients that try to fill its bounds, on one
// database kind (the bounds are the HTTP/2 side's, the same on either).

#include "pkg/server/server.h"
#include "pkg/server/server_test_fixture.h"
#include "pkg/server/event_loops.h"
#include "pkg/server/http2_bounds.h"
#include "pkg/server/memory.h"
#include "platform/net/h2_guard.h"
#include <grpcpp/generic/generic_stub.h>
#include <soci/soci.h>
#include <nlohmann/json.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <condition_variable>
#include <mutex>
#include <malloc.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "pkg/client/db/connect.h"
#include "pkg/db/oskel_domain.h"
#include "platform/gateway/http_server.h"
#include "test/support/h2_frames.h"
#include "test/fakes/kube/fake_apiserver.h"
#include "test/support/test_roles.h"
#include "pkg/auth/auth.h"
#include "test/support/test_tokens.h"
#include <filesystem>
#include <fstream>
#include "platform/net/h2_streams.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/oskel/v1alpha1/service.h"
#include "test/support/databases.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"
#include "test/support/http_get.h"
#include "test/fakes/sibling/pravix_server_fake.h"

namespace oskel::server {
namespace {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kVersion = "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion";
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  return oskel::testing::h2::Frame(type, flags, stream, payload);
}
constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4;
constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;

// A call's HEADERS (literal fields, no indexing), without END_STREAM.
std::string CallHeaders(uint32_t stream) {
  std::string block;
  auto field = [&](const std::string& name, const std::string& value) {
    block += '\0';
    block += static_cast<char>(name.size()) + name;
    block += static_cast<char>(value.size()) + value;
  };
  field(":method", "POST");
  field(":scheme", "http");
  field(":path", kVersion);
  field(":authority", "localhost");
  field("content-type", "application/grpc");
  field("te", "trailers");
  return Frame(kHeaders, kEndHeaders, stream, block);
}

// A whole call: its HEADERS and an empty message ending the stream.
std::string WholeCall(uint32_t stream) {
  return CallHeaders(stream) + Frame(kData, kEndStream, stream, std::string(5, '\0'));
}

std::vector<oskel::testing::Backend> OneBackend() {
  for (const auto& b : oskel::testing::Backends())
    if (b.name == "postgres") return {b};
  return {oskel::testing::Backends().front()};
}

// Descriptors for a few thousand sockets.
void RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

class ServerBoundsTest : public ServerTest {
 protected:
  void SetUpDatabase() override {
    RaiseDescriptorLimit();
    ServerTest::SetUpDatabase();
    ConnectMigrated();
    StartServer();
  }

  // A client on a connection of its own: gRPC's channels to one address
  // otherwise share one connection within the process, and a "new" client
  // would be the settled one.
  std::unique_ptr<v1::OskelClient> Client() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return v1::NewOskelClient(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                                        grpc::InsecureChannelCredentials(), args));
  }
  // One call: its status.
  static grpc::Status Call(v1::OskelClient& client, std::chrono::milliseconds deadline) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    return client.GetVersion(&ctx, {}).status();
  }
  // A raw connection that acknowledges the server's SETTINGS and then
  // writes `bytes`; it reads nothing.
  std::unique_ptr<tcp::socket> Raw(boost::asio::io_context& io, const std::string& bytes) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    boost::system::error_code ec;
    boost::asio::write(*s, boost::asio::buffer(kPreface + Frame(kSettings, 0, 0, "") + Frame(kSettings, kAck, 0, "") + bytes),
                       ec);
    return s;
  }
  std::uint64_t Held() const { return server_->bounds().calls->Held(); }
};

// 11 connections with up to 990 streams each that never bring their request
// fill the process's call bound, and 340 light connections with 3 such streams
// each its reserve; they stay open, and read nothing. New clients and a settled one calling
// one call at a time are all served: the stalled streams are shed, then cut
// at their time limit, and what they held given back. Unshed, every new
// client was refused, and the settled one once the reserve was full.
TEST_P(ServerBoundsTest, StalledStreamsLeaveNewAndSettledCallersServed) {
  auto settled = Client();
  ASSERT_TRUE(Call(*settled, std::chrono::seconds(10)).ok());
  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  // Exactly the bound: a connection refused at it again and again is ended.
  std::string streams990, streams100;
  for (uint32_t i = 0; i < 990; ++i) streams990 += CallHeaders(1 + 2 * i);
  for (uint32_t i = 0; i < 100; ++i) streams100 += CallHeaders(1 + 2 * i);
  static_assert(10 * 990 + 100 == kMaxCallsInProcess);
  for (int c = 0; c < 11; ++c) held.push_back(Raw(io, c < 10 ? streams990 : streams100));
  ASSERT_TRUE(oskel::testing::Eventually([&] { return Held() >= kMaxCallsInProcess; }, std::chrono::seconds(30)))
      << "the streams did not fill the bound; held " << Held();
  std::vector<std::unique_ptr<tcp::socket>> light;
  for (int c = 0; c < 340; ++c) light.push_back(Raw(io, ""));
  const std::string three = CallHeaders(1) + CallHeaders(3) + CallHeaders(5);
  for (auto& s : light) {
    boost::system::error_code ec;
    boost::asio::write(*s, boost::asio::buffer(three), ec);
  }
  // The light connections' streams past the bound come from the reserve (or
  // from shedding the others': they too hold few).
  ASSERT_TRUE(oskel::testing::Eventually([&] { return Held() >= kMaxCallsInProcess; }, std::chrono::seconds(30)))
      << "the streams did not fill the bound again; held " << Held();
  std::this_thread::sleep_for(kStalledAfter);

  std::map<int, int> new_failed, settled_failed;
  int new_ok = 0, settled_ok = 0;
  for (int i = 0; i < 32; ++i) {
    auto fresh = Client();
    const grpc::Status st = Call(*fresh, std::chrono::seconds(5));
    st.ok() ? ++new_ok : ++new_failed[st.error_code()];
    if (!st.ok() && new_failed.size() == 1 && new_failed.begin()->second == 1)
      std::printf("first new client's failure: %s\n", st.error_message().c_str());
  }
  for (int i = 0; i < 65; ++i) {
    const grpc::Status st = Call(*settled, std::chrono::seconds(5));
    st.ok() ? ++settled_ok : ++settled_failed[st.error_code()];
  }
  std::printf("new clients: %d of 32 answered; settled: %d of 65 answered; calls held %llu\n", new_ok, settled_ok,
              static_cast<unsigned long long>(Held()));
  EXPECT_EQ(new_ok, 32) << ::testing::PrintToString(new_failed);
  EXPECT_EQ(settled_ok, 65) << ::testing::PrintToString(settled_failed);
  // The stalled streams reach their time limit while their sockets stay
  // open: every one is cut and given back.
  EXPECT_TRUE(oskel::testing::Eventually([&] { return Held() < 100; },
                                         kRequestWithin + kLetGoWithin + std::chrono::seconds(30)))
      << "held " << Held();
}

// A call whose metadata is past what the server takes fails alone
// (RESOURCE_EXHAUSTED, its stream ended without a reply) beside calls on the
// same connection, whatever its frames: a header block continued in
// CONTINUATION frames, or a frame under 8 KiB whose Huffman-coded value
// decodes past it. gRPC ended the whole connection over either, and every
// call on it.
TEST_P(ServerBoundsTest, OversizedMetadataFailsItsCallAlone) {
  namespace h2 = oskel::testing::h2;
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
  std::string huffman = h2::GrpcRequestBlock(kVersion);
  h2::HpackHuffmanAs(huffman, "x-big", 9 * 1024);
  ASSERT_LT(huffman.size(), 8u * 1024);
  const std::string continued = h2::GrpcRequestBlock(kVersion, {{"x-big", std::string(24 * 1024, 'x')}});
  const std::string message = h2::GrpcMessage("");
  const std::string bytes =
      std::string(h2::kPreface) + h2::Settings() + h2::SettingsAck() + h2::GrpcCall(1, kVersion, "") +
      h2::Frame(h2::kHeaders, h2::kEndHeaders, 3, huffman) + h2::Frame(h2::kData, h2::kEndStream, 3, message) +
      h2::Frame(h2::kHeaders, 0, 5, continued.substr(0, 4096)) +
      h2::Frame(h2::kContinuation, 0, 5, continued.substr(4096, 16384)) +
      h2::Frame(h2::kContinuation, h2::kEndHeaders, 5, continued.substr(4096 + 16384)) +
      h2::Frame(h2::kData, h2::kEndStream, 5, message) + h2::GrpcCall(7, kVersion, "");
  boost::asio::write(s, boost::asio::buffer(bytes));
  h2::FrameParser parser;
  std::map<uint32_t, int> data, ended;
  bool goaway = false, closed = false;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (ended.size() < 4 && !goaway && !closed && Clock::now() < until) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    parser.Append(std::string_view(buf, static_cast<size_t>(n)));
    while (auto f = parser.Next()) {
      if (f->type == h2::kGoAway) goaway = true;
      if (f->type == h2::kData) ++data[f->stream];
      if ((f->type == h2::kHeaders && f->Has(h2::kEndStream)) || f->type == h2::kRstStream) ++ended[f->stream];
    }
  }
  EXPECT_FALSE(goaway);
  EXPECT_FALSE(closed);
  EXPECT_EQ(ended, (std::map<uint32_t, int>{{1, 1}, {3, 1}, {5, 1}, {7, 1}}));
  EXPECT_EQ(data, (std::map<uint32_t, int>{{1, 1}, {7, 1}})) << "only the calls within the bound are answered";

  // The status as a client sees it.
  auto client = Client();
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-big", std::string(12 * 1024, 'x'));
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const grpc::Status st = client->GetVersion(&ctx, {}).status();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  EXPECT_TRUE(Call(*client, std::chrono::seconds(10)).ok());
}

// A call whose metadata decodes past the server's bound through the header
// table (a 4 KiB entry inserted by an earlier stream, then referenced ten
// times from a small frame) fails alone among 960 calls in flight on its
// connection, and the table stays in step with the client: its block goes
// on to insert an entry after its references, and the 640 calls after it
// refer to the older entry by the index that insert moved it to (had the
// rest of the block been skipped, that index would not exist and the
// connection would fail). A client that leaves its connection's window at
// the default takes the answers that fit in it (65,535 bytes of DATA) and,
// once it opens the window, all the others: the calls past it wait for the
// client, none is lost.
TEST_P(ServerBoundsTest, TableReferencesPastTheBoundFailTheirCallAlone) {
  namespace h2 = oskel::testing::h2;
  constexpr int kBefore = 320, kAfter = 640;
  constexpr uint32_t kInitialWindow = 65535;
  const std::string message = h2::GrpcMessage("");
  auto call = [&](uint32_t stream, const std::string& block) {
    return h2::Frame(h2::kHeaders, h2::kEndHeaders, stream, block) + h2::Frame(h2::kData, h2::kEndStream, stream, message);
  };
  // A literal field with incremental indexing, new name: it enters the
  // table at index 62, moving the entries there one on.
  auto indexed_literal = [](std::string& block, const std::string& name, const std::string& value) {
    block += '\x40';
    h2::HpackInt(block, 0, 7, name.size());
    block += name;
    h2::HpackInt(block, 0, 7, value.size());
    block += value;
  };
  std::string calls;
  uint32_t stream = 1;
  for (int i = 0; i < kBefore; ++i, stream += 2) calls += h2::GrpcCall(stream, kVersion, "");
  std::string insert = h2::GrpcRequestBlock(kVersion);
  indexed_literal(insert, "x-big", std::string(4000, 'b'));  // 4,037 bytes of the table's 4,096
  calls += call(stream, insert);
  stream += 2;
  std::string bomb = h2::GrpcRequestBlock(kVersion);
  bomb += std::string(10, '\xbe');  // x-big ten times: 40 KiB, past 8 KiB
  indexed_literal(bomb, "x-after", "1");
  const uint32_t bomb_stream = stream;
  calls += call(stream, bomb);
  stream += 2;
  std::string after = h2::GrpcRequestBlock(kVersion);
  after += '\xbf';  // x-big, at 63 once x-after came
  for (int i = 0; i < kAfter; ++i, stream += 2) calls += call(stream, after);
  const uint32_t last = stream - 2;
  ASSERT_LE((last + 1) / 2, static_cast<uint32_t>(kMaxStreamsPerConnection));

  struct Case {
    const char* name;
    bool opens_window;
  };
  for (const Case& c : {Case{"window opened at once", true}, Case{"window left at the default", false}}) {
    SCOPED_TRACE(c.name);
    const int fd = h2::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    h2::FrameReader reader(fd);
    ASSERT_TRUE(h2::Handshake(fd, reader));
    const std::string open_window = h2::WindowUpdate(0, 0x7fffffffu - kInitialWindow);
    ASSERT_TRUE(h2::WriteAll(fd, (c.opens_window ? open_window : "") + calls));
    std::map<uint32_t, std::size_t> data;  // DATA bytes by stream
    std::map<uint32_t, int> trailers, resets;
    std::size_t data_bytes = 0;
    bool goaway = false;
    // Reads until `done` holds, the connection ends or `within` passes.
    auto read_until = [&](auto done, std::chrono::seconds within) {
      const auto until = Clock::now() + within;
      while (!done() && !goaway && !reader.Ended() && Clock::now() < until) {
        auto f = reader.Read(std::chrono::milliseconds(100));
        if (!f) continue;
        if (f->type == h2::kGoAway) goaway = true;
        if (f->type == h2::kData) data[f->stream] += f->payload.size(), data_bytes += f->payload.size();
        if (f->type == h2::kHeaders && f->Has(h2::kEndStream)) ++trailers[f->stream];
        if (f->type == h2::kRstStream) ++resets[f->stream];
      }
      return done();
    };
    const std::size_t all = (last + 1) / 2;
    auto all_ended = [&] { return trailers.size() + resets.size() >= all; };
    if (!c.opens_window) {
      EXPECT_TRUE(read_until([&] { return data_bytes >= kInitialWindow; }, std::chrono::seconds(30)))
          << data_bytes << " bytes of DATA came";
      read_until([] { return false; }, std::chrono::seconds(1));
      EXPECT_EQ(data_bytes, kInitialWindow);
      EXPECT_LT(trailers.size(), all) << "the answers fit in the default window: the test shows nothing";
      EXPECT_TRUE(resets.empty());
      EXPECT_FALSE(goaway);
      ASSERT_TRUE(h2::WriteAll(fd, open_window));
    }
    EXPECT_TRUE(read_until(all_ended, std::chrono::seconds(60)))
        << trailers.size() << " of " << all << " calls answered, " << resets.size() << " reset";
    EXPECT_FALSE(goaway);
    EXPECT_FALSE(reader.Ended());
    EXPECT_TRUE(resets.empty()) << ::testing::PrintToString(resets);
    int unanswered = 0, twice = 0, without_reply = 0;
    for (uint32_t s = 1; s <= last; s += 2) {
      const int t = trailers.count(s) ? trailers[s] : 0;
      if (t == 0) ++unanswered;
      if (t > 1) ++twice;
      if (s != bomb_stream && data[s] == 0) ++without_reply;
    }
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(without_reply, 0) << "calls beside the one past the bound failed";
    EXPECT_EQ(data[bomb_stream], 0u) << "the call past the bound was served";
    ::close(fd);
  }
}

// Bursts of calls from connections that each stay within every bound of
// their own: 1,990 whole calls each, SETTINGS never acknowledged, then the
// connection closed at once (or each call reset as soon as it was sent), 4
// threads for 4 s. Once the burst ends, a new connection and a settled one
// are answered within a few seconds (the calls of clients that hung up or
// reset them are not worked through, and the connections still queued for
// accepting are not handed over one at a time behind each other's first
// reads: a new connection waited over 60 s); a settled caller keeps answers
// during it.
TEST_P(ServerBoundsTest, BurstsCostLittleAfterTheyEnd) {
  std::string closing, resetting;
  for (uint32_t i = 0; i < 1990; ++i) {
    closing += WholeCall(1 + 2 * i);
    resetting += WholeCall(1 + 2 * i) + Frame(kRstStream, 0, 1 + 2 * i, std::string("\0\0\0\x08", 4));
  }
  auto settled = Client();
  ASSERT_TRUE(Call(*settled, std::chrono::seconds(10)).ok());

  std::atomic<bool> bursting{true};
  std::atomic<int> during_ok{0}, during_failed{0}, connections{0};
  std::thread neighbour([&] {
    while (bursting) {
      (Call(*settled, std::chrono::seconds(2)).ok() ? during_ok : during_failed)++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> bursts;
  const auto burst_end = Clock::now() + std::chrono::seconds(4);
  for (int t = 0; t < 4; ++t) {
    bursts.emplace_back([&, t] {
      for (int n = 0; Clock::now() < burst_end; ++n) {
        boost::asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
        if (ec) continue;
        boost::asio::write(s, boost::asio::buffer(kPreface + Frame(kSettings, 0, 0, "") + ((t + n) % 2 ? closing : resetting)),
                           ec);
        s.close();
        ++connections;
      }
    });
  }
  for (auto& b : bursts) b.join();
  const auto ended = Clock::now();
  bursting = false;
  neighbour.join();
  // The first answer after the burst, to a new client and to the settled one.
  auto firstAnswer = [&](v1::OskelClient* client) {
    for (;;) {
      std::unique_ptr<v1::OskelClient> fresh;
      if (client == nullptr) fresh = Client();
      if (Call(client ? *client : *fresh, std::chrono::milliseconds(500)).ok()) return Clock::now() - ended;
      if (Clock::now() - ended > std::chrono::seconds(60)) return Clock::now() - ended;
    }
  };
  const auto fresh_after = firstAnswer(nullptr);
  const auto settled_after = firstAnswer(settled.get());
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("burst: %d connections; during it the settled caller had %d answered, %d failed; after it a new client "
              "was answered in %lld ms, the settled one in %lld ms\n",
              connections.load(), during_ok.load(), during_failed.load(), static_cast<long long>(ms(fresh_after)),
              static_cast<long long>(ms(settled_after)));
  RecordProperty("new client answered after ms", static_cast<int>(ms(fresh_after)));
  RecordProperty("settled answered during", during_ok.load());
  RecordProperty("settled failed during", during_failed.load());
  EXPECT_LT(fresh_after, std::chrono::seconds(5));
  EXPECT_LT(settled_after, std::chrono::seconds(5));
  EXPECT_GT(during_ok.load(), during_failed.load()) << "the settled caller lost most of its answers during the burst";
}

// At the connection bound the server's HTTP/1 connections held up by their
// clients go first: requests whose body, or head, has brought no byte for a
// second are shed (a hundred at a time) before kept-alive connections idle
// between requests, and new clients are served in their place. Unheld, the
// trickling requests were never shed and new clients shed the honest idle
// ones to get in.
TEST_P(ServerBoundsTest, AtTheConnectionBoundTricklingRequestsGoBeforeIdleOnes) {
  constexpr int kTrickling = 120, kIdle = 30;
  net::Budget& connections = *server_->bounds().connections;
  ASSERT_TRUE(oskel::testing::Eventually([&] { return connections.Held() == 0; })) << connections.Held();
  connections.SetBound(kTrickling + kIdle);
  const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_));
  boost::asio::io_context io;
  const std::string post = "POST /apis/oskel.io/v1alpha1/version HTTP/1.1\r\nHost: localhost\r\n"
                           "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"a\":";
  std::vector<tcp::socket> trickling, idle;
  for (int i = 0; i < kTrickling; ++i) {
    trickling.emplace_back(io);
    trickling.back().connect(at);
    // Half of them stop within the body, half within the head.
    boost::asio::write(trickling.back(), boost::asio::buffer(i % 2 ? post : post.substr(0, 40)));
  }
  const std::string get = "GET /apis/oskel.io/v1alpha1/version HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // One request answered on `s`, the connection kept.
  auto served = [&](tcp::socket& s) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(get), ec);
    std::string got;
    char buf[4096];
    for (std::size_t end; !ec;) {
      got.append(buf, s.read_some(boost::asio::buffer(buf), ec));
      if ((end = got.find("\r\n\r\n")) == std::string::npos) continue;
      const std::size_t length = got.find("Content-Length: ");
      if (length == std::string::npos || length > end) return false;
      if (got.size() >= end + 4 + std::stoul(got.substr(length + 16))) return got.rfind("HTTP/1.1 200", 0) == 0;
    }
    return false;
  };
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(io);
    idle.back().connect(at);
    ASSERT_TRUE(served(idle.back())) << "idle connection " << i;
  }
  ASSERT_TRUE(oskel::testing::Eventually([&] { return connections.Held() == kTrickling + kIdle; }))
      << connections.Held();
  std::this_thread::sleep_for(kIdleBeforeShed + std::chrono::milliseconds(300));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(oskel::testing::HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status, 200) << i;
  // A hundred trickling requests were shed for the first new client: their
  // connections closed (well within the time limits of heads and bodies).
  auto shed = [&] {
    int closed = 0;
    for (auto& s : trickling) {
      pollfd p{s.native_handle(), POLLRDHUP, 0};
      closed += ::poll(&p, 1, 0) == 1;
    }
    return closed;
  };
  EXPECT_TRUE(oskel::testing::Eventually([&] { return shed() >= static_cast<int>(kConnectionsShedAtOnce); },
                                         std::chrono::seconds(5)));
  EXPECT_EQ(shed(), static_cast<int>(kConnectionsShedAtOnce));
  for (int i = 0; i < kIdle; ++i) EXPECT_TRUE(served(idle[i])) << "idle connection " << i << " was shed";
}

// --- Floods, stalled readers and bodies, on the shared server fixture ----

using oskel::testing::HttpGet;

long long RssKiB() {
  long long kib = 0;
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) kib = std::stoll(line.substr(6));
  }
  return kib;
}

// What malloc has handed out and not been given back, in KiB: unlike the
// resident size, it does not count freed memory malloc keeps for reuse.
long long MallocInUseKiB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>((info.uordblks + info.hblkhd) >> 10);
}

// A pod view of some 5 MiB as JSON.
std::string LargePodView() {
  std::string view = "[";
  for (int i = 0; i < 40000; ++i) {
    if (i) view += ",";
    view += R"({"cluster":"cluster-)" + std::to_string(i % 50) + R"(","namespace":"namespace-)" + std::to_string(i) +
            R"(","pod":"pod-with-a-long-name-)" + std::to_string(i) + R"(","pod_count":{"total":3,"running":2}})";
  }
  view += "]";
  return view;
}

// Callers that ask for a large answer and never read it share its one body:
// what they pin is the socket buffers the kernel grants, not a copy each.
TEST_P(ServerTest, StalledReadersShareOneBody) {
  ConnectMigrated();
  const std::string view = LargePodView();
  model::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto domain = db::NewOskelDomain();
  auto ctx = client::db::Context::Background();
  ASSERT_TRUE(domain->PodSummary(ctx)->Create({0, "null", "null", view, now}).error.Ok());
  StartServer();
  const std::string target = "/apis/oskel.io/v1alpha1/resource/pods?type=BY_POD";
  auto first = HttpGet(port_, target);
  ASSERT_EQ(first.status, 200);
  ASSERT_GT(first.body.size(), 4u << 20);

  const long long before = RssKiB();
  boost::asio::io_context io;
  std::vector<tcp::socket> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(StartGet(io, port_, target));
    // A small receive window: the answer stays mostly on the server's side.
    stalled.back().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  }
  // One more caller pipelines 500 requests on one connection: a connection
  // has one answer in flight and reads its next request only after that
  // answer is written, so it too pins one reference to the body.
  {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    std::string pipelined;
    for (int i = 0; i < 500; ++i) pipelined += "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    s.non_blocking(true);
    boost::system::error_code ec;
    s.write_some(boost::asio::buffer(pipelined), ec);
    stalled.push_back(std::move(s));
  }
  // Every caller's answer has begun to arrive: the server holds the rest.
  for (auto& s : stalled) {
    pollfd readable{s.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 20000), 1) << "no answer began on connection " << &s - stalled.data();
  }
  const long long grown = RssKiB() - before;
  // A copy of the body per caller would be 40 bodies (over 160 MiB), per
  // pipelined request 500 more; what grows is each event loop's newest row
  // and, once, the reply built from it.
  const long long body = static_cast<long long>(first.body.size()) / 1024;
  EXPECT_LT(grown, 40 * body) << "RSS grew by " << grown << " KiB; body " << body << " KiB";
  EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status, 200);
}

// Clients that send part of a large body and then nothing more, each within
// the per-connection bound, on many connections opened in turn: what their
// bodies hold, the bytes that have come, is bounded for the process as a
// whole, the requests past that are refused (503) as their bytes come, and
// the server keeps answering.
TEST_P(ServerTest, SlowRequestBodiesAreBoundedAcrossConnections) {
  ConnectMigrated();
  StartServer();
  const long long before = RssKiB();
  constexpr std::uint64_t kDeclared = 8 << 20;  // the largest body a connection may send
  const std::string part(4 << 20, 'x');         // the same bytes for every connection
  const std::string head = "POST /apis/oskel.io/v1alpha1/version HTTP/1.1\r\nHost: localhost\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(kDeclared) + "\r\n\r\n";
  constexpr int kConnections = 150;
  boost::asio::io_context io;
  std::vector<tcp::socket> slow;
  for (int i = 0; i < kConnections; ++i) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    boost::system::error_code ec;  // a refused request's connection may be gone meanwhile
    boost::asio::write(s, boost::asio::buffer(head), ec);
    if (!ec) boost::asio::write(s, boost::asio::buffer(part), ec);
    slow.push_back(std::move(s));
  }
  // Every body's bytes have reached the server, or its request was answered.
  auto answered = [](tcp::socket& s) {
    pollfd readable{s.native_handle(), POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1;
  };
  ASSERT_TRUE(oskel::testing::Eventually([&] {
    for (auto& s : slow) {
      int unsent = 0;
      if (!answered(s) && ::ioctl(s.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent > 0) return false;
    }
    return true;
  })) << "waiting for every body's bytes to reach the server";
  EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status, 200);

  // The requests still waiting for their bodies are those whose bytes the
  // process-wide bound holds; every other one was answered (503) and its
  // connection closed.
  const int bound = static_cast<int>(kRequestBodyBytesPerProcess / part.size());
  int waiting = 0;
  EXPECT_TRUE(oskel::testing::Eventually([&] {
    waiting = 0;
    for (auto& s : slow) waiting += !answered(s);
    return waiting <= bound;
  })) << "waiting for all but " << bound << " requests to be answered; " << waiting << " are not";
  EXPECT_GT(waiting, 0);
  const long long grown = RssKiB() - before;
  EXPECT_LT(grown, 256 << 10) << "RSS grew by " << grown << " KiB with " << waiting << " bodies being read";

  // Once they leave, bodies are read again.
  slow.clear();
  EXPECT_TRUE(oskel::testing::Eventually([&] {
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    boost::asio::write(s, boost::asio::buffer("POST /apis/oskel.io/v1alpha1/version HTTP/1.1\r\nHost: localhost\r\n"
                                              "Connection: close\r\nContent-Length: 2\r\n\r\n{}"));
    const std::string answer = ReadAll(s);
    return answer.rfind("HTTP/1.1 ", 0) == 0 && answer.rfind("HTTP/1.1 503", 0) != 0;
  })) << "waiting for a small body to be read again";
}

// HTTP/2 frames written by hand, for clients that misbehave on purpose.
std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  return oskel::testing::h2::Frame(type, flags, stream, payload);
}
constexpr uint8_t kH2Headers = oskel::testing::h2::kHeaders, kH2Data = oskel::testing::h2::kData,
                  kH2Settings = oskel::testing::h2::kSettings, kH2Ping = oskel::testing::h2::kPing;
const std::string kH2Preface(oskel::testing::h2::kPreface);

// A connection that sends the preface and its SETTINGS and reads nothing: a
// receive buffer of 4 KiB, set before connecting, so the server's answers
// back up on the server's side.
tcp::socket SilentHttp2Connection(boost::asio::io_context& io, int port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  boost::asio::write(s, boost::asio::buffer(kH2Preface + H2Frame(kH2Settings, 0, 0, "")));
  return s;
}

// Writes `unit` again and again on every connection for `how_long`, as far
// as each connection takes it; returns the bytes written. A connection the
// server ended is written no more.
size_t Flood(std::vector<tcp::socket>& conns, const std::string& unit, std::chrono::milliseconds how_long) {
  for (auto& c : conns) c.non_blocking(true);
  std::vector<bool> open(conns.size(), true);
  size_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + how_long;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    bool progress = false;
    std::vector<pollfd> full;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!open[i]) continue;
      boost::system::error_code ec;
      size_t n = conns[i].write_some(boost::asio::buffer(unit), ec);
      if (!ec && n > 0) {
        sent += n;
        progress = true;
      } else if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        full.push_back({conns[i].native_handle(), POLLOUT, 0});
      } else {
        open[i] = false;
      }
    }
    if (progress) continue;
    if (full.empty()) break;
    // Until one of them takes more, or the time is up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    ::poll(full.data(), full.size(), static_cast<int>(std::max<long long>(1, left)));
  }
  return sent;
}

// PING and SETTINGS floods from clients that never read the answers: the
// server reads a bounded amount from each, holds little memory meanwhile,
// and once the clients are gone gives it back to the system; it keeps
// serving throughout.
TEST_P(ServerTest, Http2FloodsHoldLittleMemoryAndGiveItBack) {
  ConnectMigrated();
  StartServer();
  struct Case {
    const char* name;
    std::string frame;
  };
  std::string setting;  // SETTINGS_INITIAL_WINDOW_SIZE = 65535
  for (int b : {0, 4, 0, 0, 0xff, 0xff}) setting += static_cast<char>(b);
  const std::vector<Case> cases = {
      {"PING", H2Frame(kH2Ping, 0, 0, "12345678")},
      {"SETTINGS", H2Frame(kH2Settings, 0, 0, setting)},
  };
  constexpr int kConnections = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string unit;
    for (int i = 0; i < 1024; ++i) unit += c.frame;
    const long long before = RssKiB();
    boost::asio::io_context io;
    std::vector<tcp::socket> conns;
    for (int i = 0; i < kConnections; ++i) conns.push_back(SilentHttp2Connection(io, port_));
    const size_t sent = Flood(conns, unit, std::chrono::milliseconds(2000));
    const long long grown = RssKiB() - before;
    // Unbounded, a PING flood held some 60 MiB a connection.
    EXPECT_LT(grown, 48 * 1024) << "RSS grew by " << grown << " KiB after " << sent << " bytes of " << c.name;
    EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status, 200);
    conns.clear();
    long long after = RssKiB();
    oskel::testing::Eventually([&] { return (after = RssKiB()) - before < 24 * 1024; }, std::chrono::seconds(30));
    EXPECT_LT(after - before, 24 * 1024) << "RSS still " << after - before << " KiB above the start";
  }
  // gRPC still answers.
  auto client = v1::NewOskelClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(client->GetVersion(&ctx, {}).status().ok());
}

// Keepalive PINGs of a client that reads are acknowledged however often they
// come, and the connection stays open (no "too many pings" GOAWAY).
TEST_P(ServerTest, PingsOfAReadingClientAreAcknowledged) {
  StartServer();
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
  std::string out = kH2Preface + H2Frame(kH2Settings, 0, 0, "");
  constexpr int kPings = 20;
  for (int i = 0; i < kPings; ++i) out += H2Frame(kH2Ping, 0, 0, "ping" + std::to_string(1000 + i));
  boost::asio::write(s, boost::asio::buffer(out));
  std::string in;
  int acks = 0, goaways = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    while (in.size() >= 9) {
      const size_t len = (static_cast<unsigned char>(in[0]) << 16) | (static_cast<unsigned char>(in[1]) << 8) |
                         static_cast<unsigned char>(in[2]);
      if (in.size() < 9 + len) break;
      const auto type = static_cast<uint8_t>(in[3]), flags = static_cast<uint8_t>(in[4]);
      if (type == kH2Ping && (flags & 1)) {
        EXPECT_EQ(in.substr(9, len), "ping" + std::to_string(1000 + acks));
        ++acks;
      }
      if (type == 7) ++goaways;
      in.erase(0, 9 + len);
    }
    if (acks == kPings || goaways > 0 || std::chrono::steady_clock::now() > deadline) break;
    pollfd readable{s.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buf[4096];
    boost::system::error_code ec;
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    in.append(buf, n);
  }
  EXPECT_EQ(acks, kPings);
  EXPECT_EQ(goaways, 0);
}

// A gRPC call's HEADERS and its one DATA frame (the request message), in an
// HPACK block of literal fields without indexing.
std::string GrpcCallFrames(uint32_t stream, const std::string& path, const std::string& message) {
  std::string block;
  auto field = [&](const std::string& name, const std::string& value) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  };
  field(":method", "POST");
  field(":scheme", "http");
  field(":path", path);
  field(":authority", "localhost");
  field("content-type", "application/grpc");
  field("te", "trailers");
  std::string body(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((message.size() >> shift) & 0xff);
  body += message;
  return H2Frame(kH2Headers, 4 /* END_HEADERS */, stream, block) + H2Frame(kH2Data, 1 /* END_STREAM */, stream, body);
}

// Clients that open many gRPC calls for a large answer on one connection and
// never read: whether the client acknowledges the server's SETTINGS (and so
// is held to its stream limit by gRPC) or not, the connection is closed once
// it holds more calls than the limit, and what its calls pinned is freed.
TEST_P(ServerTest, AConnectionHoldsABoundedNumberOfStalledCalls) {
  ConnectMigrated();
  model::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto domain = db::NewOskelDomain();
  auto ctx = client::db::Context::Background();
  ASSERT_TRUE(domain->PodSummary(ctx)->Create({0, "null", "null", LargePodView(), now}).error.Ok());
  StartServer();
  // Every event loop reads the row once and keeps it (REST connections take
  // the loops in turn).
  for (int i = 0; i < 16; ++i) ASSERT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/resource/pods?type=BY_POD").status, 200);
  {
    // One gRPC call first: the HTTP/2 guard makes its per-process table on
    // the first connection it watches, which is not this test's to pay for.
    auto client = v1::NewOskelClient(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(client->GetVersion(&ctx, {}).status().ok());
  }
  constexpr int kCalls = 6 * kMaxStreamsPerConnection;
  std::string calls;
  for (int i = 0; i < kCalls; ++i)
    calls += GrpcCallFrames(static_cast<uint32_t>(1 + 2 * i), "/oskel.io.api.oskel.v1alpha1.Oskel/GetPodSummary",
                            std::string("\x08\x02", 2));  // type BY_POD
  for (bool acknowledges : {false, true}) {
    SCOPED_TRACE(acknowledges ? "acknowledges SETTINGS" : "never acknowledges");
    const long long before = MallocInUseKiB();
    boost::asio::io_context io;
    tcp::socket s = SilentHttp2Connection(io, port_);
    if (acknowledges) boost::asio::write(s, boost::asio::buffer(H2Frame(kH2Settings, 1 /* ACK */, 0, "")));
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(calls), ec);
    // Closed by the server: what it sent, then the end. Unbounded, the
    // connection stays open and its calls pin some 22 KiB each (130 MiB).
    bool closed = false;
    size_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!closed && received < (64u << 20) && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{s.native_handle(), POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char buf[65536];
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      received += n;
      closed = static_cast<bool>(ec);
    }
    EXPECT_TRUE(closed) << "received " << received << " bytes";
    // Its calls' memory is freed (the resident size would also count the
    // freed memory malloc keeps for reuse, which earlier tests leave behind).
    long long grown = MallocInUseKiB() - before;
    oskel::testing::Eventually([&] { return (grown = MallocInUseKiB() - before) < 8 * 1024; }, std::chrono::seconds(5));
    EXPECT_LT(grown, 8 * 1024) << "memory in use grew by " << grown << " KiB";
    EXPECT_EQ(HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status, 200);
  }
  // A client that keeps to the limit is served on one connection.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args);
  grpc::GenericStub stub(channel);
  std::mutex mu;
  std::condition_variable cv;
  int left = kMaxStreamsPerConnection + 200, ok = 0;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ByteBuffer>> replies;
  grpc::Slice version("");
  grpc::ByteBuffer empty(&version, 1);
  for (int i = 0, n = left; i < n; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    replies.push_back(std::make_unique<grpc::ByteBuffer>());
    stub.UnaryCall(contexts.back().get(), "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion", grpc::StubOptions(), &empty,
                   replies.back().get(), [&](grpc::Status st) {
                     std::lock_guard lock(mu);
                     ok += st.ok() ? 1 : 0;
                     if (--left == 0) cv.notify_all();
                   });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return left == 0; });
  EXPECT_EQ(ok, kMaxStreamsPerConnection + 200);
}

// Connections whose frames would make the server hold more and more, before
// any authentication: each is ended (a GOAWAY, or the socket closed) once it
// passes its bound, and the server keeps serving. Unbounded, a CONTINUATION
// flood is buffered whole; and a client that sends its streams in batches the
// server keeps up with (a PING after each and its answer awaited, or every
// call's answer) is never held to the per-connection call bound: reset
// streams queue work without end,
// and calls of a client that never acknowledges SETTINGS are not held to the
// stream limit.
TEST_P(ServerTest, Http2AttacksEndTheConnection) {
  ConnectMigrated();
  StartServer();
  const std::string version = "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion";
  // A call's HEADERS frame alone, without its DATA.
  auto headersOf = [&](uint32_t stream) {
    std::string call = GrpcCallFrames(stream, version, "");
    const size_t len = (static_cast<unsigned char>(call[0]) << 16) | (static_cast<unsigned char>(call[1]) << 8) |
                       static_cast<unsigned char>(call[2]);
    return call.substr(0, 9 + len);
  };
  enum Pace { kNone, kPing, kAnswers };
  struct Case {
    const char* name;
    std::vector<std::string> batches;
    Pace pace;
  };
  std::vector<Case> cases;
  {
    // Literal fields without indexing, about 16 KiB a frame, 8 MiB in all.
    std::string padding;
    while (padding.size() < 16000) padding += std::string("\0\x05x-pad\x64", 8) + std::string(100, 'p');
    std::string flood = headersOf(1);
    flood[4] = 0;  // without END_HEADERS
    while (flood.size() < (8u << 20)) flood += H2Frame(9 /* CONTINUATION */, 0, 1, padding);
    cases.push_back({"CONTINUATION flood", {flood}, kNone});
  }
  constexpr uint32_t kBatch = 500, kBatches = 40;
  {
    Case c{"rapid reset", {H2Frame(kH2Settings, 1 /* ACK */, 0, "")}, kPing};
    for (uint32_t b = 0; b < kBatches; ++b) {
      std::string batch;
      for (uint32_t i = b * kBatch; i < (b + 1) * kBatch; ++i)
        batch += headersOf(1 + 2 * i) + H2Frame(3 /* RST_STREAM */, 0, 1 + 2 * i, std::string("\0\0\0\x08", 4));
      c.batches.push_back(batch);
    }
    cases.push_back(c);
  }
  {
    Case c{"calls without acknowledging SETTINGS", {}, kAnswers};
    for (uint32_t b = 0; b < kBatches; ++b) {
      std::string batch;
      for (uint32_t i = b * kBatch; i < (b + 1) * kBatch; ++i) batch += GrpcCallFrames(1 + 2 * i, version, "");
      c.batches.push_back(batch);
    }
    cases.push_back(c);
  }
  const std::string ping = H2Frame(kH2Ping, 0, 0, "batchend");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    // The connection's receive window opened wide, so answers never wait for it.
    boost::asio::write(s, boost::asio::buffer(kH2Preface + H2Frame(kH2Settings, 0, 0, "") +
                                              H2Frame(8 /* WINDOW_UPDATE */, 0, 0, std::string("\x7f\0\0\0", 4))));
    s.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false, goaway = false, pong = false;
    size_t answered = 0;
    std::string in;
    // Reads what has come, frame by frame; false once the connection ended.
    auto readSome = [&] {
      char buf[65536];
      boost::system::error_code ec;
      const size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec == boost::asio::error::would_block) return true;
      if (ec) return !(ended = true);
      in.append(buf, n);
      while (in.size() >= 9) {
        const size_t len = (static_cast<unsigned char>(in[0]) << 16) | (static_cast<unsigned char>(in[1]) << 8) |
                           static_cast<unsigned char>(in[2]);
        if (in.size() < 9 + len) break;
        if (in[3] == 7) goaway = true;
        if (in[3] == kH2Ping && (in[4] & 1)) pong = true;
        if (in[3] == kH2Headers && (in[4] & 1)) ++answered;  // END_STREAM
        in.erase(0, 9 + len);
      }
      return true;
    };
    // Writes all of `data`, reading meanwhile; false once the connection ended.
    auto writeAll = [&](const std::string& data) {
      for (size_t sent = 0; sent < data.size();) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{s.native_handle(), POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if ((p.revents & POLLIN) && !readSome()) return false;
        if (!(p.revents & POLLOUT)) continue;
        boost::system::error_code ec;
        sent += s.write_some(boost::asio::buffer(data.data() + sent, data.size() - sent), ec);
        if (ec && ec != boost::asio::error::would_block) return !(ended = true);
      }
      return true;
    };
    size_t batches = 0;
    for (const auto& batch : c.batches) {
      if (!writeAll(c.pace == kPing ? batch + ping : batch)) break;
      ++batches;
      pong = false;
      auto caughtUp = [&] {
        return c.pace == kNone || (c.pace == kPing && pong) || (c.pace == kAnswers && answered == batches * kBatch);
      };
      while (!caughtUp() && !ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) readSome();
      }
      if (ended) break;
    }
    // Then the end of the connection, after a GOAWAY if it could be sent.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) readSome();
    }
    EXPECT_TRUE(ended) << batches << " of " << c.batches.size() << " batches sent";
    RecordProperty(std::string(c.name) + " goaway", goaway ? "yes" : "no");
    // A fresh connection is served.
    auto client = v1::NewOskelClient(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(client->GetVersion(&ctx, {}).status().ok());
  }
}

// Clients that each stay under every per-connection bound and move on to a
// new connection: 1,990 whole calls on each, SETTINGS never acknowledged,
// then the connection closed at once (or each call reset as soon as it was
// sent). The calls the process holds are bounded for all connections
// together; past the bound new streams are refused at once, and memory
// stays under the ceiling. Unbounded, each call held some 10 KiB until gRPC
// worked through them: one client thread took RSS past 1 GiB in a second.
TEST_P(ServerTest, CallsOfAllConnectionsTogetherAreBounded) {
  ConnectMigrated();
  StartServer();
  const std::string version = "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion";
  constexpr uint32_t kCallsEach = 1990;
  constexpr int kConnections = 120;
  constexpr long long kCeilingKiB = 256 * 1024;
  std::string closing, resetting;
  for (uint32_t i = 0; i < kCallsEach; ++i) {
    closing += GrpcCallFrames(1 + 2 * i, version, "");
    resetting += GrpcCallFrames(1 + 2 * i, version, "") + H2Frame(3 /* RST_STREAM */, 0, 1 + 2 * i, std::string("\0\0\0\x08", 4));
  }
  // An honest neighbour calls throughout, on a channel of its own that it
  // opened before the flood (a connection that holds a call or two is still
  // served past the process's bound).
  std::atomic<bool> flooding{true}, settled{false};
  std::atomic<int> answered{0}, failed{0};
  std::thread neighbour([&] {
    auto client = v1::NewOskelClient(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext first;
    first.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    (client->GetVersion(&first, {}).status().ok() ? answered : failed)++;
    settled = true;
    while (flooding) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      ctx.set_wait_for_ready(true);
      const grpc::Status st = client->GetVersion(&ctx, {}).status();
      if (!st.ok() && failed++ == 0) std::printf("neighbour's first failure: %s\n", st.error_message().c_str());
      if (st.ok()) ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Stop {
    std::atomic<bool>& flooding;
    std::thread& t;
    ~Stop() {
      flooding = false;
      t.join();
    }
  } stop{flooding, neighbour};
  ASSERT_TRUE(oskel::testing::Eventually([&] { return settled.load(); }, std::chrono::seconds(20)))
      << "waited for the neighbour's first call and its connection to settle";
  for (const auto* variant : {&closing, &resetting}) {
    SCOPED_TRACE(variant == &closing ? "whole calls, then close" : "calls reset at once");
    const long long before = RssKiB();
    long long most = 0;
    for (int c = 0; c < kConnections; ++c) {
      boost::asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(kH2Preface + H2Frame(kH2Settings, 0, 0, "") + *variant), ec);
      s.close();
      most = std::max(most, RssKiB() - before);
      ASSERT_LT(most, kCeilingKiB) << "RSS grew by " << most << " KiB after " << c + 1 << " connections of "
                                   << kCallsEach << " calls";
    }
    RecordProperty(variant == &closing ? "closing grown KiB" : "resetting grown KiB", static_cast<int>(most));
    std::printf("%s: RSS grew by at most %lld KiB over %d connections\n",
                variant == &closing ? "whole calls, then close" : "calls reset at once", most, kConnections);
    // Each call is given back once the server is done with it.
    EXPECT_TRUE(oskel::testing::Eventually([this] { return server_->bounds().calls->Held() < 100; }, std::chrono::seconds(60)))
        << "waited for the flood's calls to be given back; held " << server_->bounds().calls->Held();
  }
  flooding = false;
  auto client = v1::NewOskelClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const grpc::Status st = client->GetVersion(&ctx, {}).status();
  EXPECT_TRUE(st.ok()) << st.error_message() << "; calls held " << server_->bounds().calls->Held();
  EXPECT_GT(answered.load(), 1);
  EXPECT_EQ(failed.load(), 0) << "the neighbour's calls failed during the flood";
  RecordProperty("neighbour answered", answered.load());
  RecordProperty("neighbour failed", failed.load());
  std::printf("neighbour: %d answered, %d failed\n", answered.load(), failed.load());
}

INSTANTIATE_TEST_SUITE_P(OneBackend, ServerBoundsTest, ::testing::ValuesIn(OneBackend()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(OneBackend, ServerTest, ::testing::ValuesIn(OneBackend()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace oskel::server
