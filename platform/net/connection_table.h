#pragma once

// The connections the process holds, by descriptor, each counted against a
// Budget from its accept to its close. Every close of the process passes
// OnClose (socket_calls.cc), which gives the connection's share back; the
// close of any other descriptor costs two loads.
//
// At a bound, connections held up by their clients are shed first, then those
// that hold nothing; those whose calls wait on the server are not shed. A
// connection is held up by its client when the kernel has answers for it
// that it could not send for a while (the client does not read), when the
// HTTP/2 guard says all its calls wait on the client (NoteHeldUp: their
// requests, or flow-control windows the client keeps shut), or when the
// HTTP/1 side waits for a request's head or body that brings no byte
// (NoteAwaitingClient). NoteHttp2Calls tells the table how many calls an
// HTTP/2 connection holds, and the kernel tells, at the moment of shedding,
// whether an HTTP/1 connection stands between requests (its answer sent and
// acknowledged, no request bytes since) and how long each has been silent. A shed connection is shut down
// (shutdown(2), both ways), so that whoever owns it (the gRPC transport, the
// HTTP/1 session) sees its end and closes it; its share is given back then.

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/budget.h"

namespace oskel::net {

// What a counted connection is known to carry.
enum class ConnKind : std::uint8_t { kUndecided = 1, kHttp1, kHttp2 };

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Descriptors past this are never counted.
  static constexpr int kSize = 1 << 20;

  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Counts the accepted connection `fd`, whose share the caller has already
  // taken from `budget`; it is given back when `fd` is closed. The table
  // keeps `budget` alive for that. False (nothing counted, nothing given
  // back) when `fd` is past kSize or the table cannot be made.
  bool Add(int fd, const std::shared_ptr<Budget>& budget, ConnKind kind = ConnKind::kUndecided);
  void SetKind(int fd, ConnKind kind);
  // How many calls the HTTP/2 connection `fd` holds now. Until it is told,
  // an HTTP/2 connection is never taken for idle.
  void NoteHttp2Calls(int fd, std::size_t calls) {
    if (Slot* s = Find(fd))
      s->calls.store(static_cast<std::uint32_t>(std::min<std::size_t>(calls, kCallsUnknown - 1)),
                     std::memory_order_relaxed);
  }
  // Since when every call of the HTTP/2 connection `fd` waits on its client
  // (time_point::max(): not so).
  void NoteHeldUp(int fd, Clock::time_point since) {
    if (Slot* s = Find(fd))
      s->held_up_since.store(since == Clock::time_point::max() ? kNotHeldUp : since.time_since_epoch().count(),
                             std::memory_order_relaxed);
  }
  // Whether the HTTP/1 connection `fd` waits for its client to send (a
  // request's head or body begun), not on an answer of the server's.
  void NoteAwaitingClient(int fd, bool awaiting) {
    if (Slot* s = Find(fd)) s->awaiting_client.store(awaiting, std::memory_order_relaxed);
  }
  // `fd` is being closed: a connection's share goes back to its budget.
  // Called before the descriptor is closed, so that its number cannot be
  // taken again meanwhile.
  void OnClose(int fd) {
    if (Slot* s = Find(fd)) Drop(*s);
  }

  // Shuts down up to `most` connections of `budget`: first those held up by
  // their clients for at least `min_idle` (see above), the longest first;
  // then those that hold nothing and have been silent for at least
  // `min_idle`, the longest silent first: HTTP/2 connections without calls,
  // HTTP/1 connections between requests. Returns how many.
  std::size_t ShedIdle(const Budget& budget, std::size_t most, Clock::duration min_idle);
  // Connections of `budget` shut down by ShedIdle and not yet closed.
  std::uint64_t Shedding(const Budget& budget) const;
  // Connections of `budget` counted now.
  std::size_t Count(const Budget& budget) const;

 private:
  static constexpr std::uint32_t kCallsUnknown = 0xffffffffu;
  static constexpr std::int64_t kNotHeldUp = INT64_MAX;

  struct Account {
    std::shared_ptr<Budget> budget;
    std::vector<int> live;  // its connections' descriptors, in no order
    std::atomic<std::uint64_t> shedding{0};
  };

  struct Slot {
    std::atomic<Account*> account;  // null: not a counted connection
    std::atomic<std::uint32_t> users;  // threads about to act on the socket
    std::atomic<std::uint32_t> calls;
    std::atomic<std::uint8_t> kind;
    std::atomic<bool> shed;
    std::atomic<std::int64_t> held_up_since;  // steady clock ticks, kNotHeldUp: not
    std::atomic<bool> awaiting_client;
    // Under the table's mutex.
    std::uint32_t pos;   // in account->live
    std::uint64_t gen;   // counts the connections this descriptor has been
  };

  Slot* Find(int fd) const {
    Slot* t = table_.load(std::memory_order_acquire);
    if (t == nullptr || fd < 0 || fd >= kSize) return nullptr;
    Slot& s = t[fd];
    return s.account.load(std::memory_order_acquire) != nullptr ? &s : nullptr;
  }
  Slot* Table();
  Account* AccountOf(const Budget& budget) const;  // under mu_
  void Drop(Slot& s);

  std::atomic<Slot*> table_{nullptr};
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Account>> accounts_;  // kept for the process's life
};

// The process's table, which socket_calls.cc's close() reports to.
ConnectionTable& Connections();

// Raises the soft descriptor limit to the hard one (as far as the system
// allows) and returns the soft limit then in force.
std::uint64_t RaiseDescriptorLimit();

// How many connections a process with `descriptors` may hold: `descriptors`
// less a reserve for the process's own (`reserve_percent` of them, at least
// `reserve_min`; half of them when that reserve would leave less), and never
// more than `most`.
std::uint64_t ConnectionBoundFor(std::uint64_t descriptors, std::uint64_t most, unsigned reserve_percent,
                                 std::uint64_t reserve_min);

}  // namespace oskel::net
