#include "platform/net/h2_sweeper.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/connection_table.h"
#include "platform/net/h2_guarded.h"
#include "platform/net/h2_wire.h"
#include "platform/net/send_pace.h"

namespace oskel::net::guard_detail {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kSweepPing = h2::Frame(h2::kPing, 0, 0, "oskelcut");

// How often the sweeper sweeps (0: it waits until that is set).
struct Period {
  std::mutex mu;
  std::condition_variable set;
  std::chrono::milliseconds every{0};
};
Period& SweepPeriod() {
  static auto* p = new Period;  // never destroyed, as the sweeper's thread
  return *p;
}

// Ends `g` from outside its reads: the GOAWAY if it can go, then the socket
// shut down, which the server reads as the connection's end. When the
// kernel still holds bytes for the client (`pace`: the end is for its not
// taking them), they are dropped as the server closes the socket (a reset),
// rather than left to the kernel's orphan timers behind a client that does
// not take them.
void EndFromSweep(int fd, Guarded& g, const std::string& why, bool pace = false) {
  if (g.ended.load(std::memory_order_acquire)) return;
  const bool reset = pace || SendPace::KernelHeld(fd) > 0;
  if (!why.empty()) {
    if (pace)
      Warn(Lines().ended_pace, "HTTP/2 connection from " + g.peer + " ended: " + why,
           "connections ended whose client took nothing of what it was sent, or took it too slowly");
    else
      Warn(Lines().ended, "HTTP/2 connection from " + g.peer + " ended: " + why, "connections ended");
  }
  {
    std::lock_guard<std::mutex> lock(g.writing);
    g.ended.store(true, std::memory_order_release);
    if (!why.empty()) GoAwayLocked(fd, g);
  }
  g.frames.Streams().HoldUntilClosed();
  if (reset) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  ::shutdown(fd, SHUT_RDWR);
}

std::string Seconds(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// Looks at what the kernel holds for the client: every eighth of the send
// limit while it may hold any, and at every sweep while the server's writes
// find the socket full (the streams waiting so are then judged by it). An
// empty string, or why the connection is to end.
std::string LookAtPace(int fd, Connection& c, Guarded& g, OpenStreams& streams, Clock::time_point now,
                       Clock::time_point* behind) {
  SendPace::Verdict verdict = SendPace::Verdict::kTaking;
  bool bursts;
  {
    std::lock_guard<std::mutex> lock(g.writing);
    if (g.pace.Sending() && (now >= g.pace.NextLook() || streams.SocketFull()))
      verdict = g.pace.Look(SendPace::KernelHeld(fd), now);
    *behind = g.pace.BehindSince(now);
    bursts = g.pace.Bursty();
  }
  streams.SocketBehindSince(*behind);
  c.acks_in_bursts.store(bursts, std::memory_order_relaxed);
  const std::chrono::milliseconds within = g.frames.Limits().streams.send_within;
  switch (verdict) {
    case SendPace::Verdict::kTookNothing:
      return "the client took nothing of what the server sent for " + Seconds(within);
    case SendPace::Verdict::kTooSlow:
      return "the client took what the server sent slower than " + std::to_string(g.send_min_rate) +
             " bytes/s, more than " + Seconds(within / 2) + " behind";
    default:
      return "";
  }
}

void SweepOne(int fd, Connection& c, Guarded& g, bool hung_up, Clock::time_point now) {
  if (g.ended.load(std::memory_order_acquire)) return;
  if (hung_up) return EndFromSweep(fd, g, "");
  OpenStreams& streams = g.frames.Streams();
  Clock::time_point behind;
  if (const std::string why = LookAtPace(fd, c, g, streams, now, &behind); !why.empty())
    return EndFromSweep(fd, g, why, true);
  OpenStreams::Swept swept = streams.Sweep(now);
  if (!swept.end.empty()) return EndFromSweep(fd, g, swept.end, swept.not_taken);
  // Held up while every call waits on the client, or while the client is
  // behind in taking what the kernel holds for it, calls or not.
  c.NoteHeldUp(std::min(streams.HeldUpByClientSince(now), behind));
  if (swept.cut.empty()) return;
  {
    // ENHANCE_YOUR_CALM: gRPC clients report the call as ended by the
    // server (RESOURCE_EXHAUSTED), not as cancelled by themselves.
    std::lock_guard<std::mutex> lock(g.writing);
    for (std::uint32_t s : swept.cut) g.owed += h2::RstStreamFrame(s, h2::kEnhanceYourCalm);
    g.owed += kSweepPing;
    FlushOwedLocked(fd, g);
  }
  // A line for each reason, each held back apart, so that the count of
  // those held back says why too.
  const auto of = [&](std::size_t n) { return std::to_string(n) + " of " + g.peer; };
  if (swept.for_request > 0)
    Warn(Lines().cut_request,
         "HTTP/2 streams reset: " + of(swept.for_request) + " had not brought their whole request in " +
             Seconds(g.frames.Limits().streams.request_within),
         "streams whose request did not come in time", swept.for_request);
  if (swept.for_answer > 0)
    Warn(Lines().cut_answer,
         "HTTP/2 streams reset: " + of(swept.for_answer) + " waited on their client, which took nothing of their "
             "answer for " + Seconds(g.frames.Limits().streams.send_within) + " or took it slower than " +
             std::to_string(g.frames.Limits().streams.send_min_rate) + " bytes/s",
         "streams whose client did not take the answer, or took it too slowly", swept.for_answer);
  if (swept.shed > 0)
    Warn(Lines().shed,
         "HTTP/2 streams reset: " + of(swept.shed) +
             " waited on their client and were shed for other clients at the process's call bound",
         "streams shed at the process's call bound", swept.shed);
}

void Sweep() {
  ConnectionTable& table = Connections();
  const std::vector<int> fds = table.GuardedDescriptors();
  // In slices, each connection held (its socket not closed meanwhile) while
  // one poll asks which clients hung up.
  constexpr std::size_t kSlice = 1024;
  for (std::size_t at = 0; at < fds.size(); at += kSlice) {
    std::deque<ConnectionTable::Ref> refs;
    std::vector<pollfd> polled;
    for (std::size_t i = at; i < std::min(fds.size(), at + kSlice); ++i) {
      refs.emplace_back();
      table.Get(fds[i], refs.back());
      if (!refs.back() || refs.back()->Guard() == nullptr) {
        refs.pop_back();
        continue;
      }
      polled.push_back(pollfd{fds[i], POLLRDHUP, 0});
    }
    if (polled.empty()) continue;
    ::poll(polled.data(), polled.size(), 0);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < polled.size(); ++i)
      SweepOne(polled[i].fd, *refs[i], *refs[i]->Guard(), (polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0,
               now);
  }
}

}  // namespace

void StartSweeping(std::chrono::milliseconds every) {
  Period& period = SweepPeriod();
  if (every.count() != 0) {
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(period.mu);
      changed = period.every != every;
      period.every = every;
    }
    if (changed) period.set.notify_all();
  }
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      Period& period = SweepPeriod();
      for (;;) {
        std::chrono::milliseconds every;
        {
          std::unique_lock<std::mutex> lock(period.mu);
          period.set.wait(lock, [&] { return period.every.count() != 0; });
          every = period.every;
        }
        std::this_thread::sleep_for(every);
        Sweep();
      }
    }).detach();
  });
}

}  // namespace oskel::net::guard_detail
