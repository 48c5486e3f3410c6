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
// shut down, which the server reads as the connection's end.
void EndFromSweep(int fd, Guarded& g, const std::string& why) {
  if (g.ended.load(std::memory_order_acquire)) return;
  if (!why.empty()) Warn(Lines().ended, "HTTP/2 connection from " + g.peer + " ended: " + why, "connections ended");
  {
    std::lock_guard<std::mutex> lock(g.writing);
    g.ended.store(true, std::memory_order_release);
    if (!why.empty()) GoAwayLocked(fd, g);
  }
  ::shutdown(fd, SHUT_RDWR);
}

void SweepOne(int fd, Connection& c, Guarded& g, bool hung_up, Clock::time_point now) {
  if (g.ended.load(std::memory_order_acquire)) return;
  if (hung_up) return EndFromSweep(fd, g, "");
  OpenStreams& streams = g.frames.Streams();
  OpenStreams::Swept swept = streams.Sweep(now);
  if (!swept.end.empty()) return EndFromSweep(fd, g, swept.end);
  c.NoteHeldUp(streams.HeldUpByClientSince());
  if (swept.cut.empty()) return;
  {
    std::lock_guard<std::mutex> lock(g.writing);
    for (std::uint32_t s : swept.cut) g.owed += h2::RstStreamFrame(s, h2::kCancel);
    g.owed += kSweepPing;
    FlushOwedLocked(fd, g);
  }
  Warn(Lines().cut,
       "HTTP/2 streams reset: " + std::to_string(swept.cut.size()) + " of " + g.peer +
           " had not brought their whole request, or the client had not taken their answer, in time, or were shed "
           "for other clients at the process's call bound",
       "resets of streams");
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
