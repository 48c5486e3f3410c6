#pragma once

// The connections the process holds, one record each by descriptor
// (Connection), in one table: each counted against its ConnectionBudget from
// its accept to its close, and, for HTTP/2, the guard's state of it. Every
// close of the process passes OnClose (socket_calls.cc), which drops the
// record and gives the connection's share back; the close of any other
// descriptor costs two loads.
//
// At a bound, connections held up by their clients are shed first, then those
// that hold nothing; those whose calls wait on the server are not shed. A
// connection is held up by its client when the kernel has answers for it
// that it could not send for a while (the client does not read), when the
// HTTP/2 guard says all its calls wait on the client (Connection::NoteHeldUp:
// their requests, or flow-control windows the client keeps shut), or when the
// HTTP/1 side waits for a request's head or body that brings no byte
// (NoteAwaitingClient). Connection::NoteCalls tells how many calls an HTTP/2
// connection holds, and the kernel tells, at the moment of shedding, whether
// an HTTP/1 connection stands between requests (its answer sent and
// acknowledged, no request bytes since) and how long each has been silent. A
// shed connection is shut down (shutdown(2), both ways), so that whoever owns
// it (the gRPC transport, the HTTP/1 session) sees its end and closes it; its
// share is given back then.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/budget.h"
#include "platform/net/descriptor_table.h"

namespace oskel::net {

namespace guard_detail {
struct Guarded;  // h2_guarded.h
}

class ConnectionTable;
struct Connection;

// What a counted connection is known to carry.
enum class ConnKind : std::uint8_t { kUndecided = 1, kHttp1, kHttp2 };

// The connections the process may hold, and the account of those it holds
// now: each counted connection is a member from its accept to its close
// (ConnectionTable::Add), and gives its share back then. Its members, and
// those of them shut down at its bound and not yet closed, are its own: a
// budget goes once its last connection is closed and its owner lets it go.
class ConnectionBudget : public Budget {
 public:
  using Budget::Budget;
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

 private:
  friend class ConnectionTable;
  friend struct Connection;
  void Join(Connection& c);
  void Leave(Connection& c);
  mutable std::mutex mu_;
  std::vector<Connection*> live_;  // in no order; each knows its place (Connection::pos)
  std::atomic<std::uint64_t> shedding_{0};
};

// One connection of the process, by its descriptor, from its accept (or its
// guard, for an HTTP/2 socket no splitter counted) to its close: its
// account, what it carries, what its protocol's code tells of it, and the
// HTTP/2 guard's state of it. Whoever uses a record holds it
// (ConnectionTable::Ref); it is freed only once no thread does, and its
// share goes back to its budget then.
struct Connection {
  using Clock = std::chrono::steady_clock;

  Connection(ConnectionTable& table, int fd, std::uint64_t serial, ConnKind kind);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // How many calls the HTTP/2 connection holds now. Until it is told, an
  // HTTP/2 connection is never taken for idle.
  void NoteCalls(std::size_t n) {
    calls.store(static_cast<std::uint32_t>(std::min<std::size_t>(n, kCallsUnknown - 1)), std::memory_order_relaxed);
  }
  // Since when every call of the HTTP/2 connection waits on its client, or
  // the HTTP/1 connection's client is behind in taking its answers
  // (time_point::max(): not so).
  void NoteHeldUp(Clock::time_point since) {
    held_up_since.store(since == Clock::time_point::max() ? kNotHeldUp : since.time_since_epoch().count(),
                        std::memory_order_relaxed);
  }
  // The HTTP/2 guard's state; null while the connection is not guarded.
  guard_detail::Guarded* Guard() const { return guard.load(std::memory_order_acquire); }

  static constexpr std::uint32_t kCallsUnknown = 0xffffffffu;
  static constexpr std::int64_t kNotHeldUp = INT64_MAX;

  ConnectionTable& table;
  const int fd;
  const std::uint64_t serial;  // tells this connection from others the descriptor has been
  std::atomic<ConnKind> kind;
  std::atomic<std::uint32_t> calls{kCallsUnknown};
  std::atomic<std::int64_t> held_up_since{kNotHeldUp};  // steady clock ticks, kNotHeldUp: not
  std::atomic<bool> awaiting_client{false};
  // The client's kernel acknowledges in bursts (SendPace::Bursty): a pause
  // of the kernel's sending says nothing then, and only what its pace finds
  // (NoteHeldUp) counts.
  std::atomic<bool> acks_in_bursts{false};
  std::atomic<bool> shed{false};  // shut down by ShedIdle
  // Set once (ConnectionTable::Guard), freed with the record.
  std::atomic<guard_detail::Guarded*> guard{nullptr};
  // Null: not counted. Set before the record is seen; `pos` under its mutex.
  std::shared_ptr<ConnectionBudget> budget;
  std::size_t pos = 0;
  std::size_t http2_pos = 0;  // in the table's guarded ones, under its mutex, while guarded
};

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Records = DescriptorTable<Connection>;
  // What a thread holds of a connection's record while it uses it.
  using Ref = Records::Ref;

  // Descriptors past this are never counted.
  static constexpr int kSize = Records::kSize;

  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Counts the accepted connection `fd`, whose share the caller has already
  // taken from `budget`; it is given back when `fd` is closed. The record
  // keeps `budget` alive for that. False (nothing counted, nothing given
  // back) when `fd` is past kSize or the table cannot be made.
  bool Add(int fd, const std::shared_ptr<ConnectionBudget>& budget, ConnKind kind = ConnKind::kUndecided);
  // The record of `fd`, held until `ref` goes; none for a descriptor that is
  // not a connection's. For other descriptors that costs two loads.
  void Get(int fd, Ref& ref) { records_.Get(fd, ref); }
  void SetKind(int fd, ConnKind kind) {
    Ref c;
    Get(fd, c);
    if (c) c->kind.store(kind, std::memory_order_relaxed);
  }
  // Whether the HTTP/1 connection `fd` waits for its client to send (a
  // request's head or body begun), not on an answer of the server's.
  void NoteAwaitingClient(int fd, bool awaiting) {
    Ref c;
    Get(fd, c);
    if (c) c->awaiting_client.store(awaiting, std::memory_order_relaxed);
  }
  // Since when the HTTP/1 connection `fd`'s client is behind in taking its
  // answers, as its pace found (Connection::NoteHeldUp), and whether it
  // acknowledges in bursts.
  void NoteHeldUp(int fd, Connection::Clock::time_point since, bool bursts) {
    Ref c;
    Get(fd, c);
    if (!c) return;
    c->NoteHeldUp(since);
    c->acks_in_bursts.store(bursts, std::memory_order_relaxed);
  }
  // Puts the HTTP/2 guard's state `guard` (owned from here on) on the
  // connection `fd`, made here, without an account, when no splitter counted
  // it. False (`guard` freed) when `fd` is past kSize or the table cannot be
  // made.
  bool Guard(int fd, std::unique_ptr<guard_detail::Guarded> guard);
  // The guarded connections' descriptors now, for the sweeper to hold one by
  // one (a descriptor may be closed, or taken again, meanwhile).
  std::vector<int> GuardedDescriptors() const;
  // `fd` is being closed: its record is dropped, and its share goes back to
  // its budget once no thread uses it. Called before the descriptor is
  // closed, so that its number cannot be taken again meanwhile.
  void OnClose(int fd) { records_.Drop(fd); }

  // Shuts down up to `most` connections of `budget`: first those held up by
  // their clients for at least `min_idle` (see above), the longest first;
  // then those that hold nothing and have been silent for at least
  // `min_idle`, the longest silent first: HTTP/2 connections without calls,
  // HTTP/1 connections between requests. Returns how many.
  std::size_t ShedIdle(ConnectionBudget& budget, std::size_t most, Clock::duration min_idle);
  // Connections of `budget` shut down by ShedIdle and not yet closed.
  std::uint64_t Shedding(const ConnectionBudget& budget) const {
    return budget.shedding_.load(std::memory_order_relaxed);
  }
  // Connections of `budget` counted now.
  std::size_t Count(const ConnectionBudget& budget) const {
    std::lock_guard lock(budget.mu_);
    return budget.live_.size();
  }

 private:
  friend struct Connection;
  // Puts `guard` on `c` unless it has one already; whether it did.
  bool Attach(Connection& c, std::unique_ptr<guard_detail::Guarded>& guard);
  void Unguard(Connection& c);  // from ~Connection

  Records records_;
  std::atomic<std::uint64_t> serials_{0};
  mutable std::mutex mu_;
  std::vector<Connection*> guarded_;  // in no order; each knows its place (Connection::http2_pos)
};

// The process's table, which socket_calls.cc's close() reports to.
ConnectionTable& Connections();

// Raises the soft descriptor limit to the hard one (as far as the system
// allows) and returns the soft limit then in force.
std::uint64_t RaiseDescriptorLimit();

}  // namespace oskel::net
