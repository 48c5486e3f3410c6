// The whole server under clients that try to fill its bounds, on one
// database kind (the bounds are the HTTP/2 side's, the same on either).

#include "pkg/server/server.h"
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
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>((n >> 16) & 0xff);
  f += static_cast<char>((n >> 8) & 0xff);
  f += static_cast<char>(n & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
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

class ServerBoundsTest : public oskel::testing::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    RaiseDescriptorLimit();
    auto db = scratch_->Options();
    fake_.Start();
    port_ = reserved_.Port();
    opt_.InsecurePort = port_;
    opt_.DB = {db.Type, db.Host, db.Port, db.User, db.DSN, db.Password, db.Database, std::nullopt};
    opt_.FixturePath = ".";
    opt_.SkipAuth = true;
    opt_.Threshold = {0.7f, 0.7f, 0.5f};
    opt_.ExternalSource.PravixServer = fake_.Address();
    ConnectMigrated();
    server_ = std::make_unique<oskelServer>(opt_);
    done_ = std::async(std::launch::async, [this] { return server_->Server(); });
    const bool serving = oskel::testing::Eventually([&] {
      if (done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
      try {
        return oskel::testing::HttpGet(port_, "/apis/oskel.io/v1alpha1/version").status == 200;
      } catch (const std::exception&) {
        return false;
      }
    });
    ASSERT_TRUE(serving && done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        << "the server did not start";
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      done_.wait();
    }
    DatabaseTest::TearDown();
  }

  std::unique_ptr<v1::OskelClient> Client() {
    return v1::NewOskelClient(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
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
  std::uint64_t Held() const { return server_->bounds().calls.Held(); }

  oskel::fakes::PravixServerFake fake_;
  config::OskelServerOption opt_;
  oskel::testing::FreePort reserved_;
  int port_ = 0;
  std::unique_ptr<oskelServer> server_;
  std::future<config::Result<void>> done_;
};

// 11 connections with 990 streams each that never bring their request fill
// the process's call bound, and 340 settled connections with 3 such streams
// each its reserve; they stay open, and read nothing. New clients and a settled one calling
// one call at a time are all served: the stalled streams are shed, then cut
// at their time limit, and what they held given back. Unshed, every new
// client was refused, and the settled one once the reserve was full.
TEST_P(ServerBoundsTest, StalledStreamsLeaveNewAndSettledCallersServed) {
  auto settled = Client();
  ASSERT_TRUE(Call(*settled, std::chrono::seconds(10)).ok());
  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  std::string streams990;
  for (uint32_t i = 0; i < 990; ++i) streams990 += CallHeaders(1 + 2 * i);
  for (int c = 0; c < 11; ++c) held.push_back(Raw(io, streams990));
  ASSERT_TRUE(oskel::testing::Eventually([&] { return Held() >= kMaxCallsInProcess; }, std::chrono::seconds(30)))
      << "the streams did not fill the bound; held " << Held();
  std::vector<std::unique_ptr<tcp::socket>> light;
  for (int c = 0; c < 340; ++c) light.push_back(Raw(io, ""));
  std::this_thread::sleep_for(net::kSettledAfter + std::chrono::milliseconds(200));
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

// Bursts of calls from connections that each stay within every bound of
// their own: 1,990 whole calls each, SETTINGS never acknowledged, then the
// connection closed at once (or each call reset as soon as it was sent), 4
// threads for 4 s. Once the burst ends, new and settled callers are
// answered within a few seconds (the calls of clients that hung up or reset
// them are not worked through); a settled caller keeps answers during it.
TEST_P(ServerBoundsTest, BurstsCostLittleAfterTheyEnd) {
  std::string closing, resetting;
  for (uint32_t i = 0; i < 1990; ++i) {
    closing += WholeCall(1 + 2 * i);
    resetting += WholeCall(1 + 2 * i) + Frame(kRstStream, 0, 1 + 2 * i, std::string("\0\0\0\x08", 4));
  }
  auto settled = Client();
  ASSERT_TRUE(Call(*settled, std::chrono::seconds(10)).ok());
  std::this_thread::sleep_for(net::kSettledAfter + std::chrono::milliseconds(200));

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

INSTANTIATE_TEST_SUITE_P(OneBackend, ServerBoundsTest, ::testing::ValuesIn(OneBackend()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace oskel::server
