#pragma once

// The process's budget of HTTP/2 calls, the connections that hold from it,
// and the policy that makes room at its bound by shedding what does not
// progress.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "platform/net/budget.h"

namespace oskel::net {

// Its owner (the server) makes one and passes it to every guarded
// connection, which keeps it alive for as long as its descriptor is open.
// Each connection's streams join it as a Member; shedding at its bound looks
// across them.
class CallBudget : public Budget {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection holding calls of the budget, as shedding sees it. Each
  // call takes the member's own lock (never the budget's): the budget calls
  // them holding its lock, so the order is always the budget's, then a
  // member's.
  class Member {
   public:
    // Calls of the budget that shedding may take back from it now.
    virtual std::size_t Sheddable(Clock::time_point now) const = 0;
    // Takes back what shedding may: at most `most` of what it must cut to do
    // so, the rest whatever `most` is. How many calls it gave back.
    virtual std::size_t Shed(Clock::time_point now, std::size_t most) = 0;
    // Calls it cut and not yet let go (counted in the budget's Cut()).
    virtual std::size_t CutCount() const = 0;
    // Whether shedding chose it to end, and choosing it.
    virtual bool ToEnd() const = 0;
    virtual void ChooseToEnd() = 0;

   protected:
    ~Member() = default;
  };

  // What shedding weighs, set by the connection that asks for a call.
  struct Shedding {
    // A connection holding fewer calls than this has room made for its new
    // one at the bound by shedding others'.
    std::uint32_t few;
    // A connection holding fewer calls than this may take past the bound,
    // from a reserve of `reserve_percent` of it.
    std::uint32_t light_calls;
    unsigned reserve_percent;
    // Calls cut and not yet let go, of every member, as a share of the bound:
    // past it, shedding ends the member holding most of them and goes on, up
    // to `cut_bound_factor` times that share while the ended ones close.
    unsigned cut_percent;
    unsigned cut_bound_factor;
  };

  using Budget::Budget;
  CallBudget(const CallBudget&) = delete;
  CallBudget& operator=(const CallBudget&) = delete;

  // A member joins before it takes anything and leaves before it goes.
  void Join(Member& m);
  void Leave(Member& m);

  // Takes one call for `requester`, which holds `held` calls: past the bound
  // from the reserve when it is light; at the bound, when it holds few, once
  // shedding made room. False when refused.
  bool TakeForStream(Member& requester, std::size_t held, const Shedding& policy, Clock::time_point now);

  // The server's calls whose streams have ended for the guard while the
  // server still works through them, of every connection
  // (OpenStreams::ServerCalls). They count against the bound for all but
  // light connections, which the reserve still serves while a server that
  // fell behind works through them.
  std::uint64_t Beyond() const { return beyond_.load(std::memory_order_relaxed); }
  void NoteBeyond(std::int64_t n) { beyond_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed); }

  // Streams cut and not yet let go by the server, of every connection.
  std::uint64_t Cut() const { return cut_.load(std::memory_order_relaxed); }
  // A member cut `n` calls (given back to the budget, still held by the
  // server), or the server let `n` of them go.
  void NoteCut(std::uint64_t n = 1) { cut_.fetch_add(n, std::memory_order_relaxed); }
  void NoteLetGo(std::uint64_t n) { cut_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  // Makes room in the budget by shedding other members' calls.
  // `beside`: the server's calls beyond their streams, as counted against
  // the requester.
  bool MakeRoom(const Member& requester, const Shedding& policy, Clock::time_point now, std::uint64_t beside);

  std::mutex mu_;
  std::unordered_set<Member*> members_;
  std::atomic<std::uint64_t> cut_{0};
  std::atomic<std::uint64_t> beyond_{0};
};

}  // namespace oskel::net
