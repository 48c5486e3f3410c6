#include "platform/net/h2_guard.h"

#include "platform/net/connection_table.h"
#include "platform/net/h2_guarded.h"
#include "platform/net/h2_sweeper.h"
#include "platform/net/h2_wire.h"
#include "platform/net/h2_write_filter.h"
#include "platform/net/line_limiter.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace oskel::net {
namespace guard_detail {

GuardLines& Lines() {
  static GuardLines lines;
  return lines;
}

void Warn(LineLimiter& limiter, const std::string& line, const char* others, std::uint64_t count) {
  std::uint64_t held = 0;
  if (!limiter.Admit(std::chrono::steady_clock::now(), std::span<const std::uint64_t>(&count, 1),
                     std::span<std::uint64_t>(&held, 1)))
    return;
  if (held == 0)
    SPDLOG_WARN("{}", line);
  else
    SPDLOG_WARN("{} ({} more {} since the last such line not logged)", line, held, others);
}

void HandedLocked(Guarded& g, std::size_t n) {
  g.pace.Handed(g.pace.HandedTotal() + n, std::chrono::steady_clock::now());
}

bool FlushOwedLocked(int fd, Guarded& g) {
  if (g.owed.empty()) return true;
  // Nothing of the guard's goes before the server's first bytes, its
  // SETTINGS (the server's preface): what is owed waits for them, and does
  // not hold back the server's own write.
  if (!g.server_wrote.load(std::memory_order_acquire)) return true;
  if (!g.filter.BetweenFrames()) return false;
  const ssize_t sent = ::send(fd, g.owed.data(), g.owed.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent > 0) {
    g.owed.erase(0, static_cast<std::size_t>(sent));
    HandedLocked(g, static_cast<std::size_t>(sent));
  }
  else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    g.owed.clear();  // the socket failed: the server's own write will say so
  return g.owed.empty();
}

void GoAwayLocked(int fd, Guarded& g) {
  // Before the server's first bytes an empty SETTINGS frame stands for its
  // preface: the connection ends here, and nothing of the server's follows.
  const bool spoke = g.server_wrote.load(std::memory_order_acquire);
  if (spoke && (!FlushOwedLocked(fd, g) || !g.filter.BetweenFrames())) return;
  const std::string goaway =
      (spoke ? std::string() : h2::Frame(h2::kSettings, 0, 0, "")) + h2::GoAwayFrame(g.frames.LastStream());
  [[maybe_unused]] ssize_t sent = ::send(fd, goaway.data(), goaway.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace guard_detail

namespace {

using Clock = std::chrono::steady_clock;

using guard_detail::FlushOwedLocked;
using guard_detail::GoAwayLocked;
using guard_detail::Guarded;
using guard_detail::Lines;
using guard_detail::Warn;

using h2::kFrameHeader;

std::string Describe(const boost::asio::ip::tcp::endpoint& peer) {
  boost::system::error_code ec;
  std::string a = peer.address().to_string(ec);
  if (ec) return "?";
  return a + ":" + std::to_string(peer.port());
}

// Past a bound: a GOAWAY if the server's side stands between frames (it is
// sent without waiting, for a client that may not read), no more writes,
// what the client still sends dropped, and the read failed.
ssize_t End(int fd, Guarded& g, const std::string& why) {
  Warn(Lines().ended, "HTTP/2 connection from " + g.peer + " ended: " + why, "connections ended");
  {
    std::lock_guard<std::mutex> lock(g.writing);
    g.ended.store(true, std::memory_order_release);
    GoAwayLocked(fd, g);
  }
  g.frames.Streams().HoldUntilClosed();
  ::shutdown(fd, SHUT_WR);
  unsigned char sink[16 * 1024];
  for (std::size_t dropped = 0; dropped < g.drain_at_end;) {
    ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got <= 0) break;
    dropped += static_cast<std::size_t>(got);
  }
  errno = ECONNRESET;
  return -1;
}

// Tells the connection's record how many calls it holds.
void NoteCalls(Connection& c, Guarded& g) { c.NoteCalls(g.frames.Streams().Count()); }

// The bytes left to read that the kernel reported with a read (TCP_INQ, when
// the reader asked for it), or -1 when it did not.
int QueuedAfterRead(const msghdr* msg) {
  if (msg->msg_control == nullptr || msg->msg_controllen == 0) return -1;
  for (const cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(msg), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int queued;
      std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
      return queued;
    }
  }
  return -1;
}

// What the server reads of one connection in a row, as it counts it itself.
// gRPC 1.51's TCP endpoint sums the bytes of its reads until a read leaves
// the socket's receive queue empty, and sizes its next read buffers by that
// sum, held in an int: past 2 GiB the size turns negative, no buffer is
// made, and a read asserts on its empty buffer and aborts the process. Its
// sum starts again when the first read of a round finds nothing (EAGAIN),
// or when the kernel's TCP_INQ count, sent with a read, says nothing is
// left. A round goes on while a read was short of the buffer offered with
// bytes still queued (or no count sent); a read that fills its buffer ends
// the round without starting the sum again. The guard keeps the same count
// (ClientFrames' bytes read without a pause) and starts it again only where
// the server does, so that the bound on it holds the server's sum too.
void NoteRead(Guarded& g, const msghdr* msg, std::size_t n) {
  const int queued = QueuedAfterRead(msg);
  if (queued == 0) {
    g.frames.QueueRanDry();
    g.reading_on = false;
    return;
  }
  std::size_t offered = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(msg->msg_iovlen); ++i) offered += msg->msg_iov[i].iov_len;
  g.reading_on = n < offered;
}

// A read that found nothing: the first of a round starts the server's sum
// again, one after a short read in the same round does not.
void NoteDryRead(Guarded& g) {
  if (!g.reading_on) g.frames.QueueRanDry();
  g.reading_on = false;
}

// Whether the client has closed its side or reset the connection. A client
// that closes with bytes still queued towards the server holds back its FIN
// behind them, but its kernel resets the connection as soon as the server
// writes to it (gRPC's SETTINGS at the start), and the reset is seen here
// while the queued bytes can still be read.
bool ClientGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether the process's calls are near their bound: then a read first asks
// whether its client is still there (ClientGone), so that what a client that
// has gone left queued (a burst's calls) is neither read nor worked through
// for nobody while others wait for room. Below it the sweeper finds such
// clients, and an honest load never pays the extra system call.
bool CallsPressed(const CallBudget& calls) {
  const std::uint64_t bound = calls.Bound();
  return bound != 0 && calls.Held() * 2 >= bound;
}

ssize_t CheckRead(int fd, Connection& c, Guarded& g, msghdr* msg, ssize_t n) {
  if (g.ended.load(std::memory_order_acquire)) {
    errno = ECONNRESET;
    return -1;
  }
  // Once the server's first bytes have gone out a client that had already
  // gone has reset the connection (see ClientGone): asked once then.
  bool ask = CallsPressed(g.calls);
  if (!g.asked_after_first_write && g.server_wrote.load(std::memory_order_acquire)) {
    g.asked_after_first_write = true;
    ask = true;
  }
  if (ask && ClientGone(fd)) {
    // As the sweeper ends a connection whose client hung up: without a
    // line (the client is gone, there is nobody to tell).
    {
      std::lock_guard<std::mutex> lock(g.writing);
      g.ended.store(true, std::memory_order_release);
    }
    g.frames.Streams().HoldUntilClosed();
    errno = ECONNRESET;
    return -1;
  }
  Http2LimitError past;
  std::string why;
  const auto now = Clock::now();
  h2::EachByteRange(msg->msg_iov, msg->msg_iovlen, static_cast<std::size_t>(n), [&](unsigned char* data, std::size_t len) {
    past = g.frames.Feed(data, len, now);
    return !past;
  });
  NoteRead(g, msg, static_cast<std::size_t>(n));
  if (std::vector<std::uint32_t> refused = g.frames.TakeRefused(); !refused.empty()) {
    {
      std::lock_guard<std::mutex> lock(g.writing);
      for (std::uint32_t s : refused) g.owed += h2::RstStreamFrame(s, h2::kRefusedStream);
      if (g.max_owed != 0 && g.owed.size() > g.max_owed && !past)
        why = "more than " + std::to_string(g.max_owed / (kFrameHeader + 4)) +
              " refused streams unanswered, the client not reading";
      else
        FlushOwedLocked(fd, g);
    }
    const std::size_t for_resets = g.frames.TakeRefusedForResets();
    const std::size_t past_limit = g.frames.TakeRefusedPastLimit();
    if (past_limit > 0)
      Warn(Lines().refused_past_limit,
           "HTTP/2 streams refused: " + g.peer + " opened more streams than the server advertises (" +
               std::to_string(past_limit) + " refused; its calls in flight go on)",
           "refusals past the stream limit");
    if (for_resets > 0)
      Warn(Lines().reset_refused,
           "HTTP/2 streams refused: " + g.peer + " resets streams as soon as it opens them (" +
               std::to_string(for_resets) + " refused; its calls in flight go on)",
           "refusals for resets");
    if (for_resets + past_limit < refused.size())
      Warn(Lines().refused,
           "HTTP/2 streams refused: the process holds " + std::to_string(g.calls.Held()) + " calls of its bound of " +
               std::to_string(g.calls.Bound()) + ", or the connection its share (" +
               std::to_string(refused.size() - for_resets - past_limit) + " from " + g.peer + ")",
           "refusals");
  }
  if (past) return End(fd, g, past.Text(g.frames.Limits()));
  if (!why.empty()) return End(fd, g, why);
  NoteCalls(c, g);
  return n;
}

ssize_t GuardedWrite(int fd, Connection& c, Guarded& g, const msghdr* msg, int flags) {
  std::lock_guard<std::mutex> lock(g.writing);
  if (g.ended.load(std::memory_order_relaxed)) {
    errno = EPIPE;
    return -1;
  }
  OpenStreams& streams = g.frames.Streams();
  const auto now = Clock::now();
  if (!FlushOwedLocked(fd, g) && g.filter.BetweenFrames()) {
    // The socket is full; the server waits for it and writes again.
    g.frames.SetServerStalled(true);
    streams.ServerBlocked(true, now);
    errno = EAGAIN;
    return -1;
  }
  const WriteFilter::Cuts cuts = g.filter.Plan(msg->msg_iov, msg->msg_iovlen, streams);
  const std::size_t asked = cuts.asked;
  // The client may read these ends before sendmsg returns.
  streams.ServerEnding(cuts.ends);
  const ssize_t n = SendWithCuts(*msg, cuts, [fd, flags](const msghdr& out) -> ssize_t {
    return ::syscall(SYS_sendmsg, fd, &out, flags);
  });
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      g.frames.SetServerStalled(true);
      streams.ServerBlocked(true, now);
    }
    return n;
  }
  // The socket full or not, as this write found it; whether the client is
  // behind in taking what the kernel holds is the sweeper's to find
  // (SendPace), not a write's return: a blocked writer is woken only once a
  // third of a buffer of megabytes has room.
  if (n > 0) {
    HandedLocked(g, static_cast<std::size_t>(n));
    if (!g.server_wrote.load(std::memory_order_relaxed)) g.server_wrote.store(true, std::memory_order_release);
  }
  streams.ServerBlocked(static_cast<std::size_t>(n) < asked, now);
  g.frames.SetServerStalled(static_cast<std::size_t>(n) < asked);
  g.filter.Written(msg->msg_iov, msg->msg_iovlen, cuts, static_cast<std::size_t>(n), streams, now);
  const int saved = errno;
  FlushOwedLocked(fd, g);
  NoteCalls(c, g);
  errno = saved;
  return n;
}

// Copies `bytes` into the head of `msg`'s buffers; how many fitted.
std::size_t PutAtHead(const msghdr* msg, const std::string& bytes) {
  std::size_t put = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(msg->msg_iovlen) && put < bytes.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(msg->msg_iov[i].iov_len, bytes.size() - put);
    std::memcpy(msg->msg_iov[i].iov_base, bytes.data() + put, n);
    put += n;
  }
  return put;
}

// Whether a descriptor could not be guarded: told once per episode, as
// accepting is.
std::atomic<bool> guard_failing{false};

}  // namespace

bool Http2GuardActive() {
  // Each name as the dynamic linker finds it first must be defined in the
  // object that holds the guard (the program), not in the C library.
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&OnRecvmsg), &self) == 0) return false;
  for (const char* name : {"recvmsg", "sendmsg", "close"}) {
    void* found = ::dlsym(RTLD_DEFAULT, name);
    Dl_info where{};
    if (found == nullptr || ::dladdr(found, &where) == 0 || where.dli_fbase != self.dli_fbase) return false;
  }
  return true;
}

int GuardHttp2(int client, const boost::asio::ip::tcp::endpoint& peer, const Http2Limits& limits,
               std::shared_ptr<CallBudget> calls) {
  static const bool active = Http2GuardActive();
  const char* fault = nullptr;
  if (!active)
    fault = "the process does not read its sockets through the guard";
  else if (!ConnectionTable::Records::Fits(client))
    fault = "its descriptor is past the guard's table";
  else if (!Connections().Guard(client, std::make_unique<Guarded>(limits, std::move(calls), Describe(peer))))
    fault = "no memory for the guard's table";
  if (fault != nullptr) {
    if (!guard_failing.exchange(true))
      SPDLOG_ERROR("cannot guard an HTTP/2 connection: {}; closing such connections until it can", fault);
    ::close(client);
    return -1;
  }
  if (guard_failing.exchange(false)) SPDLOG_INFO("guarding HTTP/2 connections again");
  // The warning lines are the process's, and so is the sweeper: each takes
  // its period from the limits of the connections it serves.
  guard_detail::GuardLines& lines = Lines();
  for (LineLimiter* l : {&lines.ended, &lines.ended_pace, &lines.refused, &lines.reset_refused, &lines.refused_past_limit,
                         &lines.cut_request, &lines.cut_answer, &lines.shed})
    l->SetEvery(limits.line_every);
  guard_detail::StartSweeping(limits.sweep_every);
  return client;
}

ServerCallMark::ServerCallMark(int fd) {
  if (fd < 0) return;
  ConnectionTable::Ref c;
  Connections().Get(fd, c);
  Guarded* g = c ? c->Guard() : nullptr;
  if (g == nullptr) return;
  g->frames.Streams().ServerCalls(+1);
  fd_ = fd;
  serial_ = c->serial;
}

ServerCallMark::~ServerCallMark() {
  if (fd_ < 0) return;
  ConnectionTable::Ref c;
  Connections().Get(fd_, c);
  Guarded* g = c && c->serial == serial_ ? c->Guard() : nullptr;
  if (g != nullptr) g->frames.Streams().ServerCalls(-1);
}

ssize_t GuardedRecvmsg(int fd, msghdr* msg, int flags) {
  if ((flags & (MSG_PEEK | MSG_ERRQUEUE)) != 0) return ::syscall(SYS_recvmsg, fd, msg, flags);
  std::string put;
  bool guarded = false;
  {
    ConnectionTable::Ref c;
    Connections().Get(fd, c);
    Guarded* g = c ? c->Guard() : nullptr;
    guarded = g != nullptr;
    if (g != nullptr && g->frames.Streams().CutCount() > 0 && !g->ended.load(std::memory_order_acquire) &&
        g->frames.AtFrameBoundary()) {
      std::size_t room = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(msg->msg_iovlen); ++i) room += msg->msg_iov[i].iov_len;
      const std::vector<std::uint32_t> told = g->frames.Streams().TakeCut(room / (kFrameHeader + 4));
      for (std::uint32_t s : told) put += h2::RstStreamFrame(s, h2::kCancel);
      if (!told.empty()) {
        // Cut since the last sweep: the client is owed its reset too.
        if (const std::vector<std::uint32_t> untold = g->frames.Streams().LetGo(told); !untold.empty()) {
          std::lock_guard<std::mutex> lock(g->writing);
          for (std::uint32_t s : untold) g->owed += h2::RstStreamFrame(s, h2::kEnhanceYourCalm);
          FlushOwedLocked(fd, *g);
        }
      }
    }
  }
  // A descriptor without a guard (an HTTP/1 connection's, any other) reads
  // as the system call alone.
  if (!guarded) return ::syscall(SYS_recvmsg, fd, msg, flags);
  if (put.empty()) return OnRecvmsg(fd, msg, flags, ::syscall(SYS_recvmsg, fd, msg, flags));
  // The guard's frames first, then what the socket has, read into the rest.
  PutAtHead(msg, put);
  std::vector<iovec> rest;
  std::size_t skip = put.size();
  for (std::size_t i = 0; i < static_cast<std::size_t>(msg->msg_iovlen); ++i) {
    iovec v = msg->msg_iov[i];
    const std::size_t drop = std::min(skip, v.iov_len);
    skip -= drop;
    if (drop == v.iov_len) continue;
    rest.push_back(iovec{static_cast<char*>(v.iov_base) + drop, v.iov_len - drop});
  }
  ssize_t n = 0;
  if (!rest.empty()) {
    msghdr tail = *msg;
    tail.msg_iov = rest.data();
    tail.msg_iovlen = rest.size();
    n = OnRecvmsg(fd, &tail, flags, ::syscall(SYS_recvmsg, fd, &tail, flags));
    msg->msg_flags = tail.msg_flags;
    msg->msg_controllen = tail.msg_controllen;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return n;
  }
  return static_cast<ssize_t>(put.size()) + std::max<ssize_t>(n, 0);
}

ssize_t OnRecvmsg(int fd, msghdr* msg, int flags, ssize_t n) {
  if (n == 0 || (flags & (MSG_PEEK | MSG_ERRQUEUE)) != 0) return n;
  const int saved = errno;
  ConnectionTable::Ref c;
  Connections().Get(fd, c);
  Guarded* g = c ? c->Guard() : nullptr;
  errno = saved;
  if (g == nullptr) return n;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) NoteDryRead(*g);
    errno = saved;
    return n;
  }
  return CheckRead(fd, *c, *g, msg, n);
}

ssize_t OnSendmsg(int fd, const msghdr* msg, int flags) {
  {
    ConnectionTable::Ref c;
    Connections().Get(fd, c);
    if (Guarded* g = c ? c->Guard() : nullptr) return GuardedWrite(fd, *c, *g, msg, flags);
  }
  return ::syscall(SYS_sendmsg, fd, msg, flags);
}

}  // namespace oskel::net
