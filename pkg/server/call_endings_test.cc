// How gRPC calls end on the wire, seen frame by frame from a client socket:
// a call ends once, with one HEADERS frame that carries END_STREAM (or a
// RST_STREAM), and nothing of the server's follows on that stream but at
// most one RST_STREAM(NO_ERROR). A second HEADERS after the server's own
// END_STREAM breaks HTTP/2's stream states; a proxy such as nginx's
// grpc_pass takes it as an upstream error and fails whichever request it is
// carrying on that connection.

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/client/db/connect.h"
#include "pkg/db/oskel_domain.h"
#include "pkg/server/server.h"
#include "pkg/server/server_test_fixture.h"
#include "test/fakes/sibling/pravix_server_fake.h"
#include "test/support/databases.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"
#include "test/support/h2_frames.h"
#include "test/support/hex.h"
#include "test/support/http_get.h"

namespace oskel::server {
namespace {

namespace h2 = oskel::testing::h2;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAlertSummary = "/oskel.io.api.oskel.v1alpha1.Oskel/GetAlertSummary";

// The whole server, started as the server's tests start it.
class CallEndingsTest : public ServerTest {};

// Whether an HPACK header block (whole, in one frame) refers to the header
// table or sets it to more than nothing: the server's blocks must stand
// alone, since the guard may leave one out. (Fields "with incremental
// indexing" add nothing to a table of size 0.)
bool UsesTheHeaderTable(std::string_view block) {
  size_t i = 0;
  // An integer with an `n`-bit prefix; false when the block ends in it.
  auto integer = [&](int n, uint64_t& v) {
    if (i >= block.size()) return false;
    const uint8_t mask = static_cast<uint8_t>((1u << n) - 1);
    v = static_cast<uint8_t>(block[i++]) & mask;
    if (v < mask) return true;
    for (int shift = 0; i < block.size(); shift += 7) {
      const uint8_t b = static_cast<uint8_t>(block[i++]);
      v += static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  auto string = [&] {
    uint64_t len = 0;
    if (!integer(7, len) || len > block.size() - i) return false;
    i += len;
    return true;
  };
  while (i < block.size()) {
    const uint8_t b = static_cast<uint8_t>(block[i]);
    uint64_t v = 0;
    if (b & 0x80) {  // indexed: a reference to a dynamic entry needs the table
      if (!integer(7, v)) return true;
      if (v > 61) return true;
    } else if ((b & 0xc0) == 0x40) {  // literal with incremental indexing
      if (!integer(6, v) || v > 61) return true;
      if (v == 0 && !string()) return true;
      if (!string()) return true;
    } else if ((b & 0xe0) == 0x20) {  // table size update
      if (!integer(5, v) || v != 0) return true;
    } else {  // literal without indexing or never indexed
      if (!integer(4, v)) return true;
      if (v > 61) return true;
      if (v == 0 && !string()) return true;
      if (!string()) return true;
    }
  }
  return false;
}

// What the server sent on each stream of one connection, as far as its
// ending goes.
class Endings {
 public:
  void Take(const h2::ParsedFrame& f) {
    if (f.stream == 0) return;
    if (f.type == h2::kHeaders && f.Has(h2::kEndHeaders) && !f.Has(0x08 /* PADDED */) && !f.Has(0x20 /* PRIORITY */) &&
        UsesTheHeaderTable(f.payload))
      late_.push_back("a header block that uses the header table on stream " + std::to_string(f.stream) + ": " + oskel::testing::Hex(f.payload));
    Stream& s = streams_[f.stream];
    const std::string before = s.seen;
    s.seen += (s.seen.empty() ? "" : ", ") + Describe(f);
    if (s.ended) {
      // After END_STREAM the server may still reset its side once.
      if (!s.reset && !s.reset_after_end && f.type == h2::kRstStream && f.ErrorCode() == h2::kNoError) {
        s.reset_after_end = true;
        return;
      }
      late_.push_back(Describe(f) + ", after " + before);
      return;
    }
    if (f.type == h2::kData) s.data = true;
    if (f.type == h2::kRstStream) s.reset = s.ended = true;
    if (f.type == h2::kHeaders && f.Has(h2::kEndStream)) s.ended = true;
  }
  bool Ended(uint32_t stream) const {
    auto it = streams_.find(stream);
    return it != streams_.end() && it->second.ended;
  }
  int Answered() const {
    int n = 0;
    for (const auto& [id, s] : streams_) n += s.data ? 1 : 0;
    return n;
  }
  // Frames that came after the server had ended their stream.
  const std::vector<std::string>& Late() const { return late_; }

 private:
  struct Stream {
    bool ended = false, reset = false, reset_after_end = false, data = false;
    std::string seen;  // the frames so far, for the message of a late one
  };
  static std::string Describe(const h2::ParsedFrame& f) {
    static const char* const kNames[] = {"DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS",
                                         "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"};
    std::string name = f.type < 10 ? kNames[f.type] : "type " + std::to_string(f.type);
    if (f.type == h2::kHeaders && f.Has(h2::kEndStream)) name += "+END_STREAM";
    // gRPC writes the trailers of a call it cancels itself as literal
    // fields, so their status can be read without an HPACK decoder.
    if (const size_t at = f.payload.find("grpc-status"); f.type == h2::kHeaders && at != std::string::npos &&
                                                        at + 12 < f.payload.size()) {
      const size_t len = static_cast<unsigned char>(f.payload[at + 11]);
      name += " (grpc-status " + f.payload.substr(at + 12, std::min<size_t>(len, 2)) + ")";
    }
    if (f.type == h2::kRstStream) name += "(" + std::to_string(f.ErrorCode()) + ")";
    return name + " on stream " + std::to_string(f.stream);
  }
  std::map<uint32_t, Stream> streams_;
  std::vector<std::string> late_;
};

struct Outcome {
  bool ok = false;  // every call ended, the connection stayed up
  int calls = 0, answered = 0;
  std::vector<std::string> late;
  std::string trouble;
};

// One connection's calls, round after round: `per_round` calls with
// deadlines spread over 50-150 ms; a client that `cancels` resets the calls
// still open once their deadline has passed on its side, as gRPC clients
// do. Each round waits until every call of it has ended; the last ends with
// a PING round trip, so anything the server still had for those streams has
// arrived before it.
Outcome RunCalls(int port, int rounds, int per_round, bool cancels) {
  Outcome out;
  const int fd = h2::ConnectLoopback(port);
  if (fd < 0) {
    out.trouble = "cannot connect";
    return out;
  }
  h2::FrameReader reader(fd);
  Endings endings;
  auto finish = [&](std::string trouble) {
    ::close(fd);
    out.late = endings.Late();
    out.answered = endings.Answered();
    out.trouble = std::move(trouble);
    out.ok = out.trouble.empty();
    return out;
  };
  if (!h2::Handshake(fd, reader)) return finish("no handshake");
  uint32_t next = 1;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::pair<uint32_t, Clock::time_point>> open;
    std::string batch;
    const auto sent = Clock::now();
    for (int i = 0; i < per_round; ++i, next += 2) {
      const int ms = 50 + (i * 7) % 101;
      batch += h2::GrpcCall(next, kAlertSummary, "", {{"grpc-timeout", std::to_string(ms) + "m"}});
      open.emplace_back(next, sent + std::chrono::milliseconds(ms));
    }
    if (!h2::WriteAll(fd, batch)) return finish("connection failed while sending");
    out.calls += per_round;
    const auto limit = Clock::now() + std::chrono::seconds(30);
    std::vector<bool> cancelled(open.size(), false);
    for (;;) {
      size_t left = 0;
      std::string resets;
      for (size_t i = 0; i < open.size(); ++i) {
        if (endings.Ended(open[i].first)) continue;
        ++left;
        if (cancels && !cancelled[i] && Clock::now() >= open[i].second) {
          cancelled[i] = true;
          resets += h2::RstStream(open[i].first, h2::kCancel);
        }
      }
      if (!resets.empty() && !h2::WriteAll(fd, resets)) return finish("connection failed while resetting");
      if (left == 0) break;
      if (Clock::now() > limit) return finish(std::to_string(left) + " calls of round " + std::to_string(round) + " never ended");
      // Cancelled calls the server has already forgotten end with the
      // client's reset: nothing more comes for them.
      if (cancels) {
        bool waiting = false;
        for (size_t i = 0; i < open.size(); ++i) waiting |= !cancelled[i] && !endings.Ended(open[i].first);
        if (!waiting) break;
      }
      if (auto f = reader.Read(std::chrono::milliseconds(5))) {
        if (f->type == h2::kGoAway) return finish("GOAWAY " + std::to_string(f->ErrorCode()));
        endings.Take(*f);
      } else if (reader.Ended()) {
        return finish("the server closed the connection");
      }
    }
  }
  if (!h2::WriteAll(fd, h2::Ping("endcheck"))) return finish("connection failed at the end");
  for (const auto limit = Clock::now() + std::chrono::seconds(10);;) {
    auto f = reader.Read(std::chrono::milliseconds(100));
    if (f && f->type == h2::kPing && f->Has(h2::kAck)) break;
    if (f) endings.Take(*f);
    if (reader.Ended() || Clock::now() > limit) return finish("no PING acknowledgement");
  }
  return finish("");
}

// Short-deadline calls on a locked table, over several connections at once:
// whoever ends a call (its deadline on the server, the read's own statement
// time limit set from it, or the client resetting it at its deadline), the
// server ends each stream once and sends nothing on it after its
// END_STREAM.
//
// gRPC 1.51 writes the trailers of a call it cancels by hand, for every
// cancellation that reaches the transport before the application's trailers
// were written, closed stream or not: the guard leaves such second endings
// out of what the server writes.
TEST_P(CallEndingsTest, NothingFollowsTheServersEndOfAStream) {
  ConnectMigrated();
  model::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto domain = db::NewOskelDomain();
  auto ctx = client::db::Context::Background();
  ASSERT_TRUE(domain->AlertSummary(ctx)->Create({0, R"({"critical":1})", "[]", now}).error.Ok());
  StartServer();

  const bool pg = GetParam().name == "postgres";
  auto lock = std::make_unique<AlertTableLock>(pg);
  ASSERT_EQ(lock->Error(), "");

  struct Case {
    const char* name;
    bool cancels;
  };
  for (const Case& c : {Case{"the server ends calls at their deadline", false},
                        Case{"the client resets calls at their deadline", true}}) {
    SCOPED_TRACE(c.name);
    constexpr int kConnections = 4, kRounds = 5, kPerRound = 100;
    std::vector<std::future<Outcome>> runs;
    for (int i = 0; i < kConnections; ++i) {
      runs.push_back(std::async(std::launch::async, [this, c] { return RunCalls(port_, kRounds, kPerRound, c.cancels); }));
    }
    // The calls' reads do wait on the lock.
    EXPECT_TRUE(oskel::testing::Eventually([&] { return SessionsWaitingOnALock(pg) > 0; }));
    int calls = 0, late = 0;
    for (auto& run : runs) {
      const Outcome o = run.get();
      EXPECT_TRUE(o.ok) << o.trouble;
      EXPECT_EQ(o.answered, 0) << "calls were answered: the table was not locked";
      calls += o.calls;
      late += static_cast<int>(o.late.size());
      for (size_t i = 0; i < o.late.size() && i < 5; ++i) ADD_FAILURE() << "after the stream's end: " << o.late[i];
    }
    EXPECT_EQ(late, 0) << late << " frames followed the end of their stream, in " << calls << " calls";
    std::printf("%s: %d calls, %d frames after the end of their stream\n", c.name, calls, late);
  }

  lock.reset();
}

OSKEL_INSTANTIATE_FOR_BACKENDS(CallEndingsTest);

}  // namespace
}  // namespace oskel::server
