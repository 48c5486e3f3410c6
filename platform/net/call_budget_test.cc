#include "platform/net/call_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/net/h2_streams.h"
#include "platform/net/h2_wire.h"
#include "test/support/test_limits.h"

namespace {

using oskel::net::CallBudget;
using oskel::net::OpenStreams;
using Budget = oskel::net::CallBudget;
using Clock = std::chrono::steady_clock;
using oskel::net::h2::kEndHeaders;
using oskel::net::h2::kEndStream;
using oskel::net::h2::kHeaders;
using oskel::net::h2::kRstStream;
using oskel::testing::TestLimits;

// One connection as shedding sees it: `stalled` calls it may be made to
// cut, `working` ones it may not; the calls it cut stay counted as cut until
// the test lets them go.
struct Conn final : CallBudget::Member {
  explicit Conn(CallBudget& b) : budget(b) { budget.Join(*this); }
  ~Conn() {
    budget.Leave(*this);
    budget.Give(stalled + working);
    budget.NoteLetGo(cut);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Takes calls from the budget, past its bound if need be (as light
  // connections do from its reserve).
  void Hold(std::size_t stalled_calls, std::size_t working_calls) {
    ASSERT_TRUE(budget.TryTake(stalled_calls + working_calls, 1000));
    stalled += stalled_calls;
    working += working_calls;
  }
  // Calls it had cut before.
  void HoldCut(std::size_t n) {
    cut += n;
    budget.NoteCut(n);
  }
  std::size_t Held() const { return stalled + working; }

  std::size_t Sheddable(Clock::time_point) const override { return stalled; }
  std::size_t Shed(Clock::time_point, std::size_t most) override {
    const std::size_t n = std::min(stalled, most);
    stalled -= n;
    cut += n;
    budget.Give(n);
    budget.NoteCut(n);
    return n;
  }
  std::size_t CutCount() const override { return cut; }
  bool ToEnd() const override { return to_end; }
  void ChooseToEnd() override { to_end = true; }

  CallBudget& budget;
  std::size_t stalled = 0, working = 0, cut = 0;
  bool to_end = false;
};

// Shedding with neither reserve nor light connections, and a cut bound of a
// fifth of the budget's, shedding going on up to twice that.
constexpr CallBudget::Shedding kShedding{8, 0, 0, 20, 2};

// Whom shedding takes calls from when a connection asks for one at the
// bound: the other connection holding the most it may take (as many as the
// cut bound leaves room for), never the one asking, and none for a
// connection holding few or more; with nothing to take the call is refused.
TEST(CallBudget, ShedsTheOtherConnectionHoldingMostSheddableCalls) {
  struct Case {
    const char* name;
    // Per connection, the one asking first: stalled and working calls.
    std::vector<std::pair<std::size_t, std::size_t>> hold;
    bool taken;
    std::vector<std::size_t> cut_after;
  };
  const Case cases[] = {
      {"below the bound nothing is shed", {{0, 1}, {10, 0}}, true, {0, 0}},
      {"the connection holding most stalled calls, up to the cut bound",
       {{0, 2}, {3, 5}, {6, 4}},
       true,
       {0, 0, 4}},
      {"never the one asking, however many it holds stalled", {{7, 0}, {1, 12}}, true, {0, 1}},
      {"only the one asking holds stalled calls: refused", {{6, 0}, {0, 14}}, false, {0, 0}},
      {"nothing stalled: refused", {{0, 2}, {0, 18}}, false, {0, 0}},
      {"a connection holding few or more is refused unshed", {{0, 8}, {12, 0}}, false, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget budget(20);
    std::vector<std::unique_ptr<Conn>> conns;
    for (const auto& [stalled, working] : c.hold) {
      conns.push_back(std::make_unique<Conn>(budget));
      conns.back()->Hold(stalled, working);
    }
    const std::uint64_t before = budget.Held();
    EXPECT_EQ(budget.TakeForStream(*conns[0], conns[0]->Held(), kShedding, Clock::now()), c.taken);
    std::vector<std::size_t> cut;
    std::size_t freed = 0;
    for (const auto& conn : conns) {
      cut.push_back(conn->cut);
      freed += conn->cut;
      EXPECT_FALSE(conn->to_end);
    }
    EXPECT_EQ(cut, c.cut_after);
    EXPECT_EQ(budget.Cut(), freed);
    EXPECT_EQ(budget.Held(), before - freed + (c.taken ? 1 : 0));
    EXPECT_LE(budget.Held(), budget.Bound());
  }
}

// Past the cut bound (a fifth of the budget's: 4 of 20) the connection
// holding most calls cut and not let go is chosen to end, one a call and
// none chosen twice, and shedding goes on up to twice the bound while the
// chosen ones close; at twice the bound the call is refused.
TEST(CallBudget, PastTheCutBoundTheConnectionHoldingMostCutEnds) {
  Budget budget(20);
  Conn asking(budget), a(budget), b(budget), other(budget), s1(budget), s2(budget), s3(budget);
  asking.Hold(0, 1);
  a.Hold(0, 9);
  a.HoldCut(3);
  b.Hold(0, 6);
  b.HoldCut(2);
  other.Hold(0, 3);
  for (Conn* s : {&s1, &s2, &s3}) s->Hold(1, 0);
  ASSERT_EQ(budget.Held(), 22u);  // past the bound by what light ones took
  ASSERT_EQ(budget.Cut(), 5u);

  // Three calls to shed to get below the bound, each past the cut bound: one
  // connection chosen, the one holding most cut.
  EXPECT_TRUE(budget.TakeForStream(asking, asking.Held(), kShedding, Clock::now()));
  asking.working++;
  EXPECT_EQ(s1.cut + s2.cut + s3.cut, 3u);
  EXPECT_EQ(budget.Cut(), 8u);
  EXPECT_TRUE(a.to_end);
  EXPECT_FALSE(b.to_end);
  EXPECT_EQ(budget.Held(), 20u);

  // At twice the cut bound nothing more is cut: the next call chooses the
  // next holder and is refused.
  Conn late(budget);
  late.Hold(5, 0);
  EXPECT_FALSE(budget.TakeForStream(asking, asking.Held(), kShedding, Clock::now()));
  EXPECT_TRUE(b.to_end);
  EXPECT_EQ(late.cut, 0u);
  EXPECT_EQ(budget.Cut(), 8u);

  // Once the server lets cut calls go, there is room to cut again, within
  // twice the bound.
  a.cut -= 3;
  budget.NoteLetGo(3);
  EXPECT_FALSE(budget.TakeForStream(asking, asking.Held(), kShedding, Clock::now()));
  EXPECT_EQ(late.cut, 3u);
  EXPECT_EQ(budget.Cut(), 8u);
}

// Past the process's bound, a connection that holds only a few calls is
// still served, from a reserve of a tenth of the bound, however new; one
// holding more is refused, and the reserve has its end.
TEST(CallBudget, LightConnectionsUseTheReserve) {
  const auto now = std::chrono::steady_clock::now();
  Budget budget(100);
  OpenStreams flood(budget, TestLimits().streams);
  for (uint32_t s = 1; s < 200; s += 2) ASSERT_TRUE(flood.Open(s, now));
  EXPECT_FALSE(flood.Open(201, now));  // it holds 100: not light
  OpenStreams neighbour(budget, TestLimits().streams);
  for (uint32_t s : {1u, 3u, 5u, 7u}) EXPECT_TRUE(neighbour.Open(s, now)) << s;
  EXPECT_FALSE(neighbour.Open(9, now));  // four held: no longer light
  neighbour.ClientEnded(1);
  neighbour.ServerFrame({0, kHeaders, kEndHeaders | kEndStream, 1});
  EXPECT_TRUE(neighbour.Open(9, now));   // light again once a call ended
  OpenStreams other(budget, TestLimits().streams);
  for (uint32_t s : {1u, 3u, 5u, 7u}) EXPECT_TRUE(other.Open(s, now)) << s;
  OpenStreams last(budget, TestLimits().streams);
  EXPECT_TRUE(last.Open(1, now));
  EXPECT_TRUE(last.Open(3, now));
  EXPECT_EQ(budget.Held(), 110u);
  EXPECT_FALSE(last.Open(5, now));  // the reserve is used up
}

// A call whose stream has ended for the guard (reset by its client once the
// server got to a later stream, or after its answer began) while the server
// still works through it stays in the budget until the server has finished
// it: a server that falls behind a flood of such calls refuses the streams
// of other connections holding many, still serves light ones from the
// reserve, and takes new streams again as it finishes the calls; an ended
// connection holds what it held until it goes.
TEST(CallBudget, CallsTheServerStillWorksThroughCountUntilItFinishesThem) {
  const auto now = Clock::now();
  Budget budget(100);
  auto flood = std::make_unique<OpenStreams>(budget, TestLimits().streams);
  // 60 calls the server began, each reset by the client before an answer.
  for (uint32_t s = 1; s < 120; s += 2) {
    ASSERT_TRUE(flood->Open(s, now));
    flood->ServerCalls(+1);
    flood->ClientReset(s, now, std::chrono::milliseconds(50));
  }
  // The server answers a later one: the streams before it are done for the
  // guard, but the server still holds their calls.
  ASSERT_TRUE(flood->Open(121, now));
  flood->ServerCalls(+1);
  flood->ServerFrame({4, kHeaders, kEndHeaders, 121});
  EXPECT_EQ(budget.Held(), 1u);
  EXPECT_EQ(budget.Beyond(), 60u);
  // One answered and then reset counts on as long too.
  ASSERT_TRUE(flood->Open(123, now));
  flood->ServerCalls(+1);
  flood->ServerFrame({4, kHeaders, kEndHeaders, 123});
  flood->ClientReset(123, now, std::chrono::milliseconds(50));
  EXPECT_EQ(budget.Held(), 1u);
  EXPECT_EQ(budget.Beyond(), 61u);

  OpenStreams busy(budget, TestLimits().streams);
  uint32_t next = 1;
  while (busy.Open(next, now)) next += 2;
  EXPECT_EQ(busy.Count(), 100u - 1 - 61) << "the server's calls left no more room than that";
  OpenStreams light(budget, TestLimits().streams);
  EXPECT_TRUE(light.Open(1, now)) << "a light connection is served from the reserve";

  // The server finishes 20 of the flood's calls: room for 20 more, one of
  // which the light connection took.
  flood->ServerCalls(-20);
  EXPECT_EQ(budget.Beyond(), 41u);
  for (int i = 0; i < 19; ++i, next += 2) EXPECT_TRUE(busy.Open(next, now)) << i;
  EXPECT_FALSE(busy.Open(next, now));
  // Once the connection is ended the server tears its calls down and frees
  // them some time after it has finished them: what it held then stays held
  // until it goes, which gives back all it held.
  flood->HoldUntilClosed();
  flood->ServerCalls(-41);
  EXPECT_EQ(budget.Beyond(), 41u);
  EXPECT_FALSE(busy.Open(next, now));
  flood.reset();
  EXPECT_EQ(budget.Beyond(), 0u);
  EXPECT_EQ(budget.Held(), busy.Count() + light.Count());
}

// What shedding gives back is what leaves the budget: a reset call the
// server still works through stays, also beside streams the server has
// ended while their calls are not yet finished.
TEST(CallBudget, SheddingCountsOnlyWhatLeavesTheBudget) {
  const auto now = Clock::now();
  Budget budget(100);
  OpenStreams conn(budget, TestLimits().streams);
  for (uint32_t s = 1; s <= 7; s += 2) {
    ASSERT_TRUE(conn.Open(s, now));
    conn.ServerCalls(+1);
  }
  conn.ClientReset(7, now, std::chrono::milliseconds(50));
  // The server resets the first three; their handlers have not finished.
  for (uint32_t s = 1; s <= 5; s += 2) conn.ServerFrame({4, kRstStream, 0, s});
  EXPECT_EQ(conn.Shed(now, 10), 0u);
  EXPECT_EQ(budget.Held() + budget.Beyond(), 4u);
  conn.ServerCalls(-4);
  EXPECT_EQ(budget.Held() + budget.Beyond(), 0u);
}

// At the bound, streams whose client reset them before the server began
// their calls make no room for a connection holding few: a server that has
// fallen behind begins those calls later, and room made of them would have
// it hold more than the bound. Once it has begun them they are shed as
// other reset streams are, the room there once it has finished them; and
// once it holds none of the connection's calls and has begun none for
// stalled_after, what it has not begun it dropped.
TEST(CallBudget, ResetStreamsAreShedOnlyOnceTheServerCannotBeginTheirCalls) {
  oskel::net::StreamLimits limits = TestLimits().streams;
  limits.reserve_percent = 0;
  limits.stalled_after = std::chrono::milliseconds(500);
  const auto now = Clock::now();
  const auto later = now + std::chrono::seconds(1);
  Budget budget(20);
  auto reset_whole = [&](OpenStreams& conn, uint32_t count) {
    for (uint32_t s = 1; s < 2 * count; s += 2) {
      ASSERT_TRUE(conn.Open(s, now));
      conn.ClientEnded(s);
      conn.ClientReset(s, now, std::chrono::milliseconds(50));
    }
  };
  OpenStreams flood(budget, limits), honest(budget, limits);
  reset_whole(flood, 20);
  EXPECT_FALSE(honest.Open(1, now));
  flood.ServerCalls(+20);  // the server gets to them
  EXPECT_EQ(budget.Held() + budget.Beyond(), 20u);
  EXPECT_FALSE(honest.Open(1, now)) << "the server still works through them";
  EXPECT_EQ(budget.Held() + budget.Beyond(), 20u);
  flood.ServerCalls(-20);
  EXPECT_TRUE(honest.Open(1, now));
  EXPECT_EQ(budget.Held() + budget.Beyond(), 1u);

  OpenStreams dropped(budget, limits), other(budget, limits);
  reset_whole(dropped, 19);
  EXPECT_FALSE(other.Open(1, now));
  EXPECT_TRUE(other.Open(1, later));
  EXPECT_EQ(dropped.Count(), 0u);
}

// At the budget's bound a connection holding few streams has room made for
// it: the streams waiting for their request (past stalled_after) of the
// connection holding most of them are cut; past a bound on streams cut and
// not let go, the connection holding most of those is ended. A connection
// holding many is refused; streams whose request is complete, or that wait
// only briefly, are never shed.
TEST(CallBudget, AtTheBoundStalledStreamsAreShedForConnectionsHoldingFew) {
  oskel::net::StreamLimits limits = TestLimits().streams;
  limits.few = 8;
  limits.stalled_after = std::chrono::milliseconds(500);
  limits.reserve_percent = 0;  // `honest` finds room only by shedding
  const auto t0 = Clock::now();
  const auto later = t0 + std::chrono::seconds(1);
  Budget budget(20);
  OpenStreams busy(budget, limits), stalled(budget, limits), honest(budget, limits);
  for (uint32_t s = 1; s < 20; s += 2) {
    ASSERT_TRUE(busy.Open(s, t0));
    busy.ClientEnded(s);
  }
  for (uint32_t s = 1; s < 20; s += 2) ASSERT_TRUE(stalled.Open(s, t0));
  EXPECT_EQ(budget.Held(), 20u);
  EXPECT_FALSE(honest.Open(1, t0 + std::chrono::milliseconds(100)));  // nothing stalled long enough yet
  EXPECT_FALSE(busy.Open(21, later));                                 // it holds many
  EXPECT_EQ(stalled.CutCount(), 0u);
  EXPECT_TRUE(honest.Open(1, later));
  EXPECT_GT(stalled.CutCount(), 0u);
  EXPECT_EQ(busy.Count(), 10u);
  EXPECT_LE(budget.Held(), 20u);
  // Past a fifth of the bound cut and not let go, the connection holding
  // most of them is to end (which lets them all go) and shedding goes on, up
  // to twice that while it closes.
  EXPECT_FALSE(stalled.ToEnd());
  for (uint32_t s = 3; s < 16; s += 2) honest.Open(s, later);
  EXPECT_TRUE(stalled.ToEnd());
  EXPECT_FALSE(stalled.Sweep(later).end.empty());
  EXPECT_FALSE(busy.ToEnd());
  EXPECT_LE(budget.Cut(), 8u);
  EXPECT_LE(budget.Held(), 20u);
  stalled.LetGo(stalled.TakeCut(100));
  EXPECT_EQ(budget.Cut(), 0u);
}

}  // namespace
