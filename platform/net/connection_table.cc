#include "platform/net/connection_table.h"

#include <linux/sockios.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with its data segment counts
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace oskel::net {
namespace {

constexpr unsigned char kEstablished = 1, kCloseWait = 8;  // tcpi_state

// The kernel's record of the TCP connection `fd`, if it is one that is open
// (established, or closed by its peer only).
bool OpenTcpInfo(int fd, tcp_info& ti) {
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof ti.tcpi_notsent_bytes)
    return false;
  return ti.tcpi_state == kEstablished || ti.tcpi_state == kCloseWait;
}

// How long the connection `fd` has been silent, in milliseconds, if it holds
// nothing the kernel can see: no bytes unread, none waiting to be sent,
// and for HTTP/1 an answer sent and no bytes received after it (else a
// request is being read or answered). -1 when it holds something, or is not
// a TCP socket.
long SilentFor(int fd, ConnKind kind) {
  tcp_info ti{};
  if (!OpenTcpInfo(fd, ti)) return -1;
  if (ti.tcpi_notsent_bytes > 0) return -1;
  int unread = 0;
  if (::ioctl(fd, SIOCINQ, &unread) != 0 || unread > 0) return -1;
  // The two "milliseconds ago" are whole milliseconds: an answer sent in
  // the millisecond its request came counts as after it.
  if (kind == ConnKind::kHttp1 && (ti.tcpi_data_segs_out == 0 || ti.tcpi_last_data_recv < ti.tcpi_last_data_sent))
    return -1;
  return static_cast<long>(std::min(ti.tcpi_last_data_recv, ti.tcpi_last_data_sent));
}

// How long the connection `fd` has been held up by its client, in
// milliseconds, or -1 when it is not: answers the kernel holds and has sent
// nothing of for that long (the client does not read); calls that all wait on
// the client since `guard_since` (ticks of the steady clock, as the HTTP/2
// guard told it); a request's head or body awaited (`awaiting`) that has
// brought no byte for that long.
long HeldUpFor(int fd, ConnKind kind, std::int64_t guard_since, bool awaiting, std::int64_t now_ticks) {
  tcp_info ti{};
  if (!OpenTcpInfo(fd, ti)) return -1;
  long held = -1;
  if (ti.tcpi_notsent_bytes > 0) held = static_cast<long>(ti.tcpi_last_data_sent);
  if (kind == ConnKind::kHttp2 && guard_since != INT64_MAX && guard_since <= now_ticks) {
    const auto d = ConnectionTable::Clock::duration(now_ticks - guard_since);
    held = std::max<long>(held, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
  if (kind == ConnKind::kHttp1 && awaiting) held = std::max<long>(held, static_cast<long>(ti.tcpi_last_data_recv));
  return held;
}

}  // namespace

ConnectionTable& Connections() {
  static ConnectionTable* t = new ConnectionTable;  // never destroyed: closes run to the end
  return *t;
}

ConnectionTable::Slot* ConnectionTable::Table() {
  if (Slot* t = table_.load(std::memory_order_acquire)) return t;
  std::lock_guard lock(mu_);
  Slot* t = table_.load(std::memory_order_acquire);
  if (t == nullptr) {
    // Zeroed and mapped lazily: untouched pages cost nothing.
    t = static_cast<Slot*>(std::calloc(kSize, sizeof(Slot)));
    if (t != nullptr) table_.store(t, std::memory_order_release);
  }
  return t;
}

ConnectionTable::Account* ConnectionTable::AccountOf(const Budget& budget) const {
  for (const auto& a : accounts_)
    if (a->budget.get() == &budget) return a.get();
  return nullptr;
}

bool ConnectionTable::Add(int fd, const std::shared_ptr<Budget>& budget, ConnKind kind) {
  if (!budget || fd < 0 || fd >= kSize) return false;
  Slot* t = Table();
  if (t == nullptr) return false;
  Slot& s = t[fd];
  // A descriptor counted before and closed where the table did not see it.
  if (s.account.load(std::memory_order_acquire) != nullptr) Drop(s);
  std::lock_guard lock(mu_);
  Account* a = AccountOf(*budget);
  if (a == nullptr) {
    accounts_.push_back(std::make_unique<Account>());
    a = accounts_.back().get();
    a->budget = budget;
  }
  s.pos = static_cast<std::uint32_t>(a->live.size());
  a->live.push_back(fd);
  ++s.gen;
  s.kind.store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
  s.calls.store(kCallsUnknown, std::memory_order_relaxed);
  s.shed.store(false, std::memory_order_relaxed);
  s.held_up_since.store(kNotHeldUp, std::memory_order_relaxed);
  s.awaiting_client.store(false, std::memory_order_relaxed);
  s.account.store(a, std::memory_order_release);
  return true;
}

void ConnectionTable::SetKind(int fd, ConnKind kind) {
  if (Slot* s = Find(fd)) s->kind.store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
}

void ConnectionTable::Drop(Slot& s) {
  Account* a = nullptr;
  bool was_shed = false;
  {
    std::lock_guard lock(mu_);
    a = s.account.load(std::memory_order_acquire);
    if (a == nullptr) return;
    Slot* t = table_.load(std::memory_order_relaxed);
    const int last = a->live.back();
    a->live[s.pos] = last;
    t[last].pos = s.pos;
    a->live.pop_back();
    ++s.gen;
    was_shed = s.shed.exchange(false, std::memory_order_relaxed);
    s.account.store(nullptr, std::memory_order_release);
  }
  // A shedding thread that took the socket before it was dropped is still
  // shutting it down; the descriptor is closed (and may be taken again) only
  // after that.
  while (s.users.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  if (was_shed) a->shedding.fetch_sub(1, std::memory_order_relaxed);
  a->budget->Give(1);
}

std::size_t ConnectionTable::ShedIdle(const Budget& budget, std::size_t most, Clock::duration min_idle) {
  if (most == 0) return 0;
  struct Candidate {
    int fd;
    std::uint64_t gen;
    ConnKind kind;
    std::int64_t guard_since;
    bool awaiting;
    bool held_up;  // else idle
    long ms;       // held up, or silent, for so long
  };
  std::vector<Candidate> found;
  Account* a = nullptr;
  Slot* t = table_.load(std::memory_order_acquire);
  if (t == nullptr) return 0;
  {
    std::lock_guard lock(mu_);
    a = AccountOf(budget);
    if (a == nullptr) return 0;
    found.reserve(a->live.size());
    for (int fd : a->live) {
      const Slot& s = t[fd];
      if (s.shed.load(std::memory_order_relaxed)) continue;
      const auto kind = static_cast<ConnKind>(s.kind.load(std::memory_order_relaxed));
      if (kind == ConnKind::kHttp1 || kind == ConnKind::kHttp2)
        found.push_back({fd, s.gen, kind, s.held_up_since.load(std::memory_order_relaxed),
                         s.awaiting_client.load(std::memory_order_relaxed), false, 0});
    }
  }
  // The kernel is asked without the lock, so that closes do not wait for it.
  // A descriptor closed meanwhile may answer for another socket: each one
  // chosen is checked again before it is shut down.
  const long min_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(min_idle).count());
  const std::int64_t now_ticks = Clock::now().time_since_epoch().count();
  std::size_t kept = 0;
  for (Candidate c : found) {
    const long held = HeldUpFor(c.fd, c.kind, c.guard_since, c.awaiting, now_ticks);
    if (held >= min_ms) {
      c.held_up = true;
      c.ms = held;
    } else {
      const std::uint32_t calls = t[c.fd].calls.load(std::memory_order_relaxed);
      if (c.kind == ConnKind::kHttp2 && calls != 0) continue;  // its calls wait on the server
      if (c.kind == ConnKind::kHttp1 && c.awaiting) continue;
      const long silent = SilentFor(c.fd, c.kind);
      if (silent < 0 || silent < min_ms) continue;
      c.ms = silent;
    }
    found[kept++] = c;
  }
  found.resize(kept);
  // Held up before idle, each the longest first.
  auto first = [](const Candidate& x, const Candidate& y) {
    return x.held_up != y.held_up ? x.held_up : x.ms > y.ms;
  };
  if (found.size() > most) {
    std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(most - 1), found.end(), first);
    found.resize(most);
  }
  std::vector<int> chosen;
  {
    std::lock_guard lock(mu_);
    for (const Candidate& c : found) {
      Slot& s = t[c.fd];
      if (s.account.load(std::memory_order_relaxed) != a || s.gen != c.gen || s.shed.load(std::memory_order_relaxed))
        continue;
      s.shed.store(true, std::memory_order_relaxed);
      a->shedding.fetch_add(1, std::memory_order_relaxed);
      s.users.fetch_add(1, std::memory_order_acq_rel);
      chosen.push_back(c.fd);
    }
  }
  for (int fd : chosen) {
    ::shutdown(fd, SHUT_RDWR);
    t[fd].users.fetch_sub(1, std::memory_order_release);
  }
  return chosen.size();
}

std::uint64_t ConnectionTable::Shedding(const Budget& budget) const {
  std::lock_guard lock(mu_);
  const Account* a = AccountOf(budget);
  return a != nullptr ? a->shedding.load(std::memory_order_relaxed) : 0;
}

std::size_t ConnectionTable::Count(const Budget& budget) const {
  std::lock_guard lock(mu_);
  const Account* a = AccountOf(budget);
  return a != nullptr ? a->live.size() : 0;
}

std::uint64_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (lim.rlim_max == RLIM_INFINITY) {
      // The kernel's own ceiling on a process's descriptors.
      raised.rlim_cur = 1024 * 1024;
      if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
        unsigned long nr = 0;
        if (std::fscanf(f, "%lu", &nr) == 1 && nr > 0) raised.rlim_cur = nr;
        std::fclose(f);
      }
    }
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? std::uint64_t{ConnectionTable::kSize} : static_cast<std::uint64_t>(lim.rlim_cur);
}

std::uint64_t ConnectionBoundFor(std::uint64_t descriptors, std::uint64_t most, unsigned reserve_percent,
                                 std::uint64_t reserve_min) {
  const std::uint64_t reserve = std::max(reserve_min, descriptors / 100 * reserve_percent);
  const std::uint64_t bound = descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;
  return std::max<std::uint64_t>(1, std::min(bound, most));
}

}  // namespace oskel::net
