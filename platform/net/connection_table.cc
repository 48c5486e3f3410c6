#include "platform/net/connection_table.h"

#include "platform/net/h2_guarded.h"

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
#include <deque>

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
// nothing of for that long (the client does not read), unless its client
// acknowledges in bursts (`bursts`: a slow reader's kernel with a large
// receive buffer opens its window a minute and more apart); calls that all wait on
// the client, or a client behind in taking its answers, since `guard_since`
// (ticks of the steady clock, as the HTTP/2 guard or the HTTP/1 session told
// it); a request's head or body awaited (`awaiting`) that has brought no
// byte for that long.
long HeldUpFor(int fd, ConnKind kind, std::int64_t guard_since, bool awaiting, bool bursts, std::int64_t now_ticks) {
  tcp_info ti{};
  if (!OpenTcpInfo(fd, ti)) return -1;
  long held = -1;
  if (ti.tcpi_notsent_bytes > 0 && !bursts) held = static_cast<long>(ti.tcpi_last_data_sent);
  if (guard_since != Connection::kNotHeldUp && guard_since <= now_ticks) {
    const auto d = Connection::Clock::duration(now_ticks - guard_since);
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

namespace {

// A list of connections in no order whose members know their place in it
// (`place`), so that each leaves it at once.
void Enlist(std::vector<Connection*>& list, std::size_t Connection::*place, Connection& c) {
  c.*place = list.size();
  list.push_back(&c);
}
void Delist(std::vector<Connection*>& list, std::size_t Connection::*place, Connection& c) {
  Connection* last = list.back();
  list[c.*place] = last;
  last->*place = c.*place;
  list.pop_back();
}

}  // namespace

void ConnectionBudget::Join(Connection& c) {
  std::lock_guard lock(mu_);
  Enlist(live_, &Connection::pos, c);
}

void ConnectionBudget::Leave(Connection& c) {
  std::lock_guard lock(mu_);
  Delist(live_, &Connection::pos, c);
}

Connection::Connection(ConnectionTable& table, int fd, std::uint64_t serial, ConnKind kind)
    : table(table), fd(fd), serial(serial), kind(kind) {}

Connection::~Connection() {
  if (guard_detail::Guarded* g = guard.load(std::memory_order_acquire)) {
    table.Unguard(*this);
    delete g;
  }
  if (budget) {
    budget->Leave(*this);
    if (shed.load(std::memory_order_relaxed)) budget->shedding_.fetch_sub(1, std::memory_order_relaxed);
    budget->Give(1);
  }
}

bool ConnectionTable::Add(int fd, const std::shared_ptr<ConnectionBudget>& budget, ConnKind kind) {
  if (!budget || !Records::Fits(fd)) return false;
  auto* c = new Connection(*this, fd, serials_.fetch_add(1, std::memory_order_relaxed), kind);
  c->budget = budget;
  budget->Join(*c);
  // A record of the descriptor from before, closed where the table did not
  // see it, is dropped for this one (and its share given back).
  if (records_.Set(fd, c)) return true;
  budget->Leave(*c);
  c->budget.reset();
  delete c;
  return false;
}

bool ConnectionTable::Guard(int fd, std::unique_ptr<guard_detail::Guarded> guard) {
  if (!Records::Fits(fd)) return false;
  {
    Ref c;
    Get(fd, c);
    if (c && Attach(*c, guard)) return true;
  }
  // A connection no splitter counted, or one guarded before and closed
  // where the table did not see it: a record of its own, without account.
  auto* c = new Connection(*this, fd, serials_.fetch_add(1, std::memory_order_relaxed), ConnKind::kHttp2);
  Attach(*c, guard);
  if (records_.Set(fd, c)) return true;
  delete c;
  return false;
}

bool ConnectionTable::Attach(Connection& c, std::unique_ptr<guard_detail::Guarded>& guard) {
  std::lock_guard lock(mu_);
  guard_detail::Guarded* none = nullptr;
  if (!c.guard.compare_exchange_strong(none, guard.get(), std::memory_order_acq_rel)) return false;
  guard.release();
  Enlist(guarded_, &Connection::http2_pos, c);
  return true;
}

void ConnectionTable::Unguard(Connection& c) {
  std::lock_guard lock(mu_);
  Delist(guarded_, &Connection::http2_pos, c);
}

std::vector<int> ConnectionTable::GuardedDescriptors() const {
  std::lock_guard lock(mu_);
  std::vector<int> fds;
  fds.reserve(guarded_.size());
  for (const Connection* c : guarded_) fds.push_back(c->fd);
  return fds;
}

std::size_t ConnectionTable::ShedIdle(ConnectionBudget& budget, std::size_t most, Clock::duration min_idle) {
  if (most == 0) return 0;
  struct Candidate {
    int fd;
    std::uint64_t serial;
    ConnKind kind;
    std::int64_t guard_since;
    std::uint32_t calls;
    bool awaiting;
    bool bursts;
    bool held_up;  // else idle
    long ms;       // held up, or silent, for so long
  };
  std::vector<Candidate> found;
  {
    std::lock_guard lock(budget.mu_);
    found.reserve(budget.live_.size());
    for (const Connection* c : budget.live_) {
      if (c->shed.load(std::memory_order_relaxed)) continue;
      const ConnKind kind = c->kind.load(std::memory_order_relaxed);
      if (kind == ConnKind::kHttp1 || kind == ConnKind::kHttp2)
        found.push_back({c->fd, c->serial, kind, c->held_up_since.load(std::memory_order_relaxed),
                         c->calls.load(std::memory_order_relaxed), c->awaiting_client.load(std::memory_order_relaxed),
                         c->acks_in_bursts.load(std::memory_order_relaxed),
                         false, 0});
    }
  }
  // The kernel is asked without the lock, so that closes do not wait for it.
  // A descriptor closed meanwhile may answer for another socket: each one
  // chosen is checked again before it is shut down.
  const long min_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(min_idle).count());
  const std::int64_t now_ticks = Clock::now().time_since_epoch().count();
  std::size_t kept = 0;
  for (Candidate c : found) {
    const long held = HeldUpFor(c.fd, c.kind, c.guard_since, c.awaiting, c.bursts, now_ticks);
    if (held >= min_ms) {
      c.held_up = true;
      c.ms = held;
    } else {
      if (c.kind == ConnKind::kHttp2 && c.calls != 0) continue;  // its calls wait on the server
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
  // Each chosen connection is held while it is shut down: its descriptor is
  // closed (and may be taken again) only after that.
  std::deque<Ref> chosen;
  {
    std::lock_guard lock(budget.mu_);
    for (const Candidate& x : found) {
      chosen.emplace_back();
      Get(x.fd, chosen.back());
      const Connection* c = chosen.back().get();
      if (c == nullptr || c->serial != x.serial || c->shed.load(std::memory_order_relaxed)) {
        chosen.pop_back();
        continue;
      }
      chosen.back()->shed.store(true, std::memory_order_relaxed);
      budget.shedding_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  for (const Ref& c : chosen) ::shutdown(c->fd, SHUT_RDWR);
  return chosen.size();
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

}  // namespace oskel::net
