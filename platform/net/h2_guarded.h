#pragma once

// The HTTP/2 guard's state of one guarded connection, and what its two
// halves share of it: the socket calls (h2_guard.cc) and the sweeper
// (h2_sweeper.cc). Internal to the guard; h2_guard.h is its face.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/h2_checker.h"
#include "platform/net/h2_streams.h"
#include "platform/net/h2_write_filter.h"
#include "platform/net/line_limiter.h"
#include "platform/net/send_pace.h"

namespace oskel::net::guard_detail {

// One guarded connection, kept on its record in the connection table
// (Connection::Guard, connection_table.h) and freed with it. The frames of the client are the reading side's
// alone (the server has at most one read of a socket in flight); the
// server's frames, what the guard owes the client and the end are under the
// mutex, since the server may write from another thread than the one
// reading, and the sweeper from a third.
struct Guarded {
  Guarded(const Http2Limits& limits, std::shared_ptr<CallBudget> budget, std::string who)
      : calls_owner(std::move(budget)),
        frames(limits, *calls_owner),
        calls(*calls_owner),
        peer(std::move(who)),
        max_owed(limits.max_owed),
        drain_at_end(limits.drain_at_end),
        pace(SendPaceLimits{limits.streams.send_within, limits.send_min_rate, limits.send_burst_rate}),
        send_min_rate(limits.send_min_rate) {}
  // First, so that the streams give their calls back before it goes.
  const std::shared_ptr<CallBudget> calls_owner;
  ClientFrames frames;
  CallBudget& calls;
  const std::string peer;
  const std::size_t max_owed, drain_at_end;  // Http2Limits'
  std::atomic<bool> ended{false};
  // Whether the server's last read was one after which it reads again at
  // once, in the same round (see CheckRead); the reading side's alone.
  bool reading_on = false;
  // Whether the server has written any of its bytes, and whether a read has
  // asked since whether the client is still there (see CheckRead).
  std::atomic<bool> server_wrote{false};
  bool asked_after_first_write = false;  // the reading side's
  std::mutex writing;
  WriteFilter filter;  // the server's frames, and which of them are left out
  std::string owed;    // frames of the guard's own, sent between the server's
  // What the client took of the bytes handed to the kernel for it, under
  // `writing`: the writes tell it what they handed, the sweeper looks at
  // the kernel's send queue.
  SendPace pace;
  const std::uint64_t send_min_rate;  // Http2Limits'
};

// With `g.writing` held: `n` more bytes handed to the kernel for the client.
void HandedLocked(Guarded& g, std::size_t n);

// Each kind of the guard's warning lines, and the summary each writes of
// those held back when no later line tells them (its words after the count
// are those Warn's callers give for that kind). How often they may come is
// set for all of them from each guarded connection's limits
// (Http2Limits::line_every); until then every line comes.
struct GuardLines {
  static constexpr LineLimiter::Clock::duration kUnset{0};
  LineLimiter ended{kUnset, "HTTP/2 connections ended", "connections ended"};
  LineLimiter ended_pace{kUnset, "HTTP/2 connections ended",
                         "connections ended whose client took nothing of what it was sent, or took it too slowly"};
  LineLimiter refused{kUnset, "HTTP/2 streams refused", "refusals"};
  LineLimiter reset_refused{kUnset, "HTTP/2 streams refused", "refusals for resets"};
  LineLimiter refused_past_limit{kUnset, "HTTP/2 streams refused", "refusals past the stream limit"};
  LineLimiter cut_request{kUnset, "HTTP/2 streams reset", "streams whose request did not come in time"};
  LineLimiter cut_answer{kUnset, "HTTP/2 streams reset",
                         "streams whose client did not take the answer, or took it too slowly"};
  LineLimiter shed{kUnset, "HTTP/2 streams reset", "streams shed at the process's call bound"};
};
GuardLines& Lines();

// A line, when the limiter lets one through, with the count of those held
// back since the last; when none comes after them, the limiter's summary
// line tells that count. A line that tells `count` of what its limiter
// counts adds that many (the summary then counts those, not lines).
void Warn(LineLimiter& limiter, const std::string& line, const char* others, std::uint64_t count = 1);

// With `g.writing` held: sends what the guard owes the client when the
// server's side stands between frames, without waiting, once the server's
// first bytes (its preface) have gone out. False while something owed is
// still to go ahead of the server's next bytes.
bool FlushOwedLocked(int fd, Guarded& g);

// With `g.writing` held: a GOAWAY (ENHANCE_YOUR_CALM), without waiting, if
// nothing owed stands before it and the server's side stands between
// frames; before the server's first bytes, after an empty SETTINGS frame.
void GoAwayLocked(int fd, Guarded& g);

}  // namespace oskel::net::guard_detail
