#pragma once

// What one caller may make the server hold, and freed memory given back to
// the system. None of it sets a time limit on a connection or a call, and
// none of it runs on the path of a call.

#include <grpcpp/server_builder.h>

#include "pkg/server/limits.h"
#include "platform/net/h2_guard.h"

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace oskel::server {

// The gRPC transport's settings for every connection handed to it:
// - PINGs are acknowledged however often they come. The transport's
//   "too many pings" strike, once exceeded, builds an error for every further
//   PING while the connection waits to flush its GOAWAY to a peer that does
//   not read: about 6 KiB a PING until the transport stops reading (after
//   10,000 unsent acknowledgements), some 60 MiB a connection. Without
//   strikes an unanswered PING costs its 8 bytes of acknowledgement, and the
//   transport stops reading a connection with 10,000 of them unsent (as it
//   does for SETTINGS acknowledgements).
// - at most kMaxStreamsPerConnection streams at once.
void BoundHttp2Connections(grpc::ServerBuilder& builder);

// What the guard on the gRPC transport's sockets allows each HTTP/2
// connection, where the transport's own settings bound nothing:
// - a header block of at most 64 KiB, frame headers included (gRPC answers
//   metadata over 8 KiB with an error, so no call it serves comes near);
// - 2,000 streams reset at once, then 1,000 a second: a client with every
//   call it may have open cancelled, twice over, stays within;
// - 2,000 streams opened before the client acknowledges the server's
//   SETTINGS, the same bound as the calls a connection may hold.
net::Http2Limits Http2ConnectionLimits();

// Bounds the gRPC calls all HTTP/2 connections together may hold open to
// kMaxCallsInProcess.
void BoundHttp2Calls();

// "" when the guard's socket calls are the process's, else the line the
// server stops with.
std::string Http2GuardMissing();

// Whether the environment turns the guard off (OSKEL_BENCH_NO_HTTP2_GUARD=1),
// for the bench to measure what it costs. It is no setting of the server's
// configuration; the server says at its start that it runs unguarded.
bool Http2GuardSwitchedOff();

// Bounds malloc's arenas to kArenasPerCore per core the process may use
// (glibc's own bound is eight per core of the machine, and each arena keeps
// its own freed memory). Fewer is not better: the threads that allocate
// busily are the loops and gRPC's own pools (some 30 threads), and threads
// that share an arena wait on its lock. With one arena a core, perf showed the
// loops waiting on arena locks for much of their time, and multiplexed gRPC
// load held a third more memory. Call before the serving threads start.
void BoundMallocArenas();

// A thread that gives freed memory back to the system after a burst (a
// flood's connections ending, large replies dropped). About once a `period`
// it reads the process's resident size; when that has grown by more than
// `slack` since it last gave memory back, in the few periods after it did,
// and otherwise every kLookEvery periods, it asks malloc how much is in use,
// and trims when the resident size exceeds that, and what the process held
// beside malloc's heap after the last trim, by more than `slack`, or when
// more than `slack` has been freed since the last trim.
class MemoryReturner {
 public:
  explicit MemoryReturner(std::chrono::milliseconds period = std::chrono::seconds(1),
                          std::size_t slack = std::size_t{16} << 20);
  ~MemoryReturner();
  MemoryReturner(const MemoryReturner&) = delete;
  MemoryReturner& operator=(const MemoryReturner&) = delete;

  // Trims now if the process holds more than `slack` of freed memory;
  // returns whether it did. Called by the thread; public for tests.
  bool ReturnIfWorthIt();

 private:
  void Run();

  static constexpr int kFollowUps = 10;
  static constexpr int kLookEvery = 10;

  const std::chrono::milliseconds period_;
  const std::size_t slack_;
  std::size_t resident_after_trim_ = 0;
  // Resident memory that is not malloc's memory in use, as of the last trim
  // (or the start): code, stacks, and what a trim cannot give back.
  std::size_t beside_heap_ = 0;
  // Malloc's memory in use when it last trimmed (or at the start).
  std::size_t in_use_at_trim_ = 0;
  int follow_ups_ = 0;
  int since_look_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The process's resident set size in bytes (0 if it cannot be read).
std::size_t ResidentBytes();

}  // namespace oskel::server
