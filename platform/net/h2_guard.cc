#include "platform/net/h2_guard.h"

#include "platform/net/connection_table.h"
#include "platform/net/descriptor_table.h"
#include "platform/net/h2_wire.h"
#include "platform/net/line_limiter.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace oskel::net {
namespace {

using Clock = std::chrono::steady_clock;

using h2::FrameCursor;
using h2::kFrameHeader;

// At most this much the client sent is read and dropped once its connection
// is to end, so that the GOAWAY arrives before the reset that closing a
// socket with unread bytes sends.
constexpr std::size_t kDrainAtEnd = 256 * 1024;

// RST_STREAM frames the guard owes a client that does not read, at most:
// past that its connection ends.
constexpr std::size_t kMaxOwed = 64 * 1024;

std::string Describe(const boost::asio::ip::tcp::endpoint& peer) {
  boost::system::error_code ec;
  std::string a = peer.address().to_string(ec);
  if (ec) return "?";
  return a + ":" + std::to_string(peer.port());
}

// How often each kind of the guard's warning lines may come, and the
// summary each writes of those held back when no later line tells them (its
// words after the count are those Warn's callers give for that kind).
struct GuardLines {
  LineLimiter ended{kGuardLineEvery, "HTTP/2 connections ended", "connections ended"};
  LineLimiter refused{kGuardLineEvery, "HTTP/2 streams refused", "refusals"};
  LineLimiter reset_refused{kGuardLineEvery, "HTTP/2 streams refused", "refusals for resets"};
  LineLimiter refused_past_limit{kGuardLineEvery, "HTTP/2 streams refused", "refusals past the stream limit"};
  LineLimiter cut{kGuardLineEvery, "HTTP/2 streams reset", "resets of streams"};
};

GuardLines& Lines() {
  static GuardLines lines;
  return lines;
}

// One guarded connection. The frames of the client are the reading side's
// alone (the server has at most one read of a socket in flight); the
// server's frames, what the guard owes the client and the end are under the
// mutex, since the server may write from another thread than the one
// reading.
struct Guarded {
  Guarded(const Http2Limits& limits, std::shared_ptr<CallBudget> budget, std::string who)
      : calls_owner(std::move(budget)), frames(limits, *calls_owner), calls(*calls_owner), peer(std::move(who)) {}
  // First, so that the streams give their calls back before it goes.
  const std::shared_ptr<CallBudget> calls_owner;
  ClientFrames frames;
  CallBudget& calls;
  const std::string peer;
  std::atomic<bool> ended{false};
  // Whether the server's last read was one after which it reads again at
  // once, in the same round (see CheckRead); the reading side's alone.
  bool reading_on = false;
  std::mutex writing;
  FrameCursor down;
  bool dropping_block = false;  // within a header block of the server's being cut
  std::size_t cut_left = 0;     // bytes of a cut frame still to come
  std::string owed;  // frames of the guard's own, sent between the server's
};

DescriptorTable<Guarded>& Guards() {
  static DescriptorTable<Guarded>* t = new DescriptorTable<Guarded>;  // never destroyed: closes run to the end
  return *t;
}

template <class Iovecs, class F>
void EachByteRange(const Iovecs* iov, std::size_t count, std::size_t n, F&& f) {
  for (std::size_t i = 0; i < count && n > 0; ++i) {
    const std::size_t len = std::min<std::size_t>(iov[i].iov_len, n);
    if (!f(static_cast<unsigned char*>(iov[i].iov_base), len)) return;
    n -= len;
  }
}

// A line, when the limiter lets one through, with the count of those held
// back since the last; when none comes after them, the limiter's summary
// line tells that count.
void Warn(LineLimiter& limiter, const std::string& line, const char* others) {
  std::uint64_t held = 0;
  if (!limiter.Admit(Clock::now(), &held)) return;
  if (held == 0)
    SPDLOG_WARN("{}", line);
  else
    SPDLOG_WARN("{} ({} more {} since the last such line not logged)", line, held, others);
}

// Sends what the guard owes the client when the server's side stands
// between frames, without waiting. Whether nothing is owed any more.
bool FlushOwedLocked(int fd, Guarded& g) {
  if (g.owed.empty()) return true;
  if (!g.down.BetweenFrames()) return false;
  const ssize_t sent = ::send(fd, g.owed.data(), g.owed.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent > 0)
    g.owed.erase(0, static_cast<std::size_t>(sent));
  else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    g.owed.clear();  // the socket failed: the server's own write will say so
  return g.owed.empty();
}

// Past a bound: a GOAWAY if the server's side stands between frames (it is
// sent without waiting, for a client that may not read), no more writes,
// what the client still sends dropped, and the read failed.
ssize_t End(int fd, Guarded& g, const std::string& why) {
  Warn(Lines().ended, "HTTP/2 connection from " + g.peer + " ended: " + why, "connections ended");
  {
    std::lock_guard<std::mutex> lock(g.writing);
    g.ended.store(true, std::memory_order_release);
    if (FlushOwedLocked(fd, g) && g.down.BetweenFrames()) {
      const std::string goaway = h2::GoAwayFrame(g.frames.LastStream());
      [[maybe_unused]] ssize_t sent = ::send(fd, goaway.data(), goaway.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
  ::shutdown(fd, SHUT_WR);
  unsigned char sink[16 * 1024];
  for (std::size_t dropped = 0; dropped < kDrainAtEnd;) {
    ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got <= 0) break;
    dropped += static_cast<std::size_t>(got);
  }
  errno = ECONNRESET;
  return -1;
}

// Tells the connection table how many calls the connection holds.
void NoteCalls(int fd, Guarded& g) { Connections().NoteHttp2Calls(fd, g.frames.Streams().Count()); }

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

ssize_t CheckRead(int fd, Guarded& g, msghdr* msg, ssize_t n) {
  if (g.ended.load(std::memory_order_acquire)) {
    errno = ECONNRESET;
    return -1;
  }
  std::string why;
  const auto now = Clock::now();
  EachByteRange(msg->msg_iov, msg->msg_iovlen, static_cast<std::size_t>(n), [&](unsigned char* data, std::size_t len) {
    why = g.frames.Feed(data, len, now);
    return why.empty();
  });
  NoteRead(g, msg, static_cast<std::size_t>(n));
  if (std::vector<std::uint32_t> refused = g.frames.TakeRefused(); !refused.empty()) {
    {
      std::lock_guard<std::mutex> lock(g.writing);
      for (std::uint32_t s : refused) g.owed += h2::RstStreamFrame(s, h2::kRefusedStream);
      if (g.owed.size() > kMaxOwed && why.empty())
        why = "more than " + std::to_string(kMaxOwed / (kFrameHeader + 4)) +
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
  if (!why.empty()) return End(fd, g, why);
  NoteCalls(fd, g);
  return n;
}

// The server's frames of one write that are not to go out: header blocks
// (HEADERS and their CONTINUATION frames) and resets on streams that have
// already ended (OpenStreams::ServerMaySend), as byte ranges of the write.
// Frames whose first bytes went out in an earlier write always go out whole.
struct Cuts {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [from, to), in order
  std::vector<std::size_t> dropped;  // which frames of the write (0: the first header completed in it)
  // Bytes of the write's last frame, cut, that come in later writes (a
  // frame's payload can follow its header in the next write).
  std::size_t tail_left = 0;
  // The streams that frames going out in this write end.
  OpenStreams::WriteEnds ends;
};

Cuts PlanCuts(Guarded& g, const msghdr* msg, std::size_t asked) {
  Cuts c;
  bool dropping_block = g.dropping_block;
  FrameCursor cursor = g.down;
  const OpenStreams& streams = g.frames.Streams();
  OpenStreams::WriteEnds in_write;
  std::size_t base = 0, frames = 0;
  // The rest of a frame cut in an earlier write.
  if (g.cut_left > 0) {
    const std::size_t carried = std::min(g.cut_left, asked);
    c.ranges.emplace_back(0, carried);
    c.tail_left = g.cut_left - carried;
  }
  EachByteRange(msg->msg_iov, msg->msg_iovlen, asked, [&](unsigned char* data, std::size_t len) {
    cursor.Feed(static_cast<const unsigned char*>(data), len, [&](const FrameCursor::Header& h, const unsigned char* last) {
      const std::size_t end_of_header = base + static_cast<std::size_t>(last - data) + 1;
      bool drop = false;
      // A frame whose header began in an earlier write has partly gone out:
      // it goes out whole.
      if (end_of_header >= kFrameHeader) {
        if (h.type == h2::kContinuation)
          drop = dropping_block;
        else
          drop = !streams.ServerMaySend(h, in_write);
        if (h.type == h2::kHeaders || h.type == h2::kContinuation)
          dropping_block = drop && (h.flags & h2::kEndHeaders) == 0;
      } else {
        // It goes out, and what it ends counts for the frames after it.
        in_write.Note(h);
      }
      if (drop) c.dropped.push_back(frames);
      ++frames;
      if (drop) {
        const std::size_t from = end_of_header - kFrameHeader, end = end_of_header + h.length;
        const std::size_t to = std::min(end, asked);
        c.tail_left = end - to;
        if (!c.ranges.empty() && c.ranges.back().second == from)
          c.ranges.back().second = to;
        else
          c.ranges.emplace_back(from, to);
      }
      return true;
    });
    base += len;
    return true;
  });
  c.ends = std::move(in_write);
  return c;
}

// Sends what of the write is not cut. Returns the bytes of the write that
// count as written (what went out and the cuts up to the next byte that did
// not), or -1 with errno.
ssize_t SendWithCuts(int fd, const msghdr* msg, int flags, std::size_t asked, const Cuts& cuts) {
  // What goes out, as pieces of the write's buffers, each with its place in
  // the write.
  struct Piece {
    iovec iov;
    std::size_t at;
  };
  std::vector<Piece> pieces;
  bool truncated = false;  // more pieces than one sendmsg takes: the rest wait
  std::size_t at = 0, cut = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(msg->msg_iovlen) && at < asked && !truncated; ++i) {
    auto* data = static_cast<unsigned char*>(msg->msg_iov[i].iov_base);
    const std::size_t len = std::min<std::size_t>(msg->msg_iov[i].iov_len, asked - at);
    std::size_t from = at;
    const std::size_t end = at + len;
    while (from < end) {
      while (cut < cuts.ranges.size() && cuts.ranges[cut].second <= from) ++cut;
      std::size_t to = end;
      if (cut < cuts.ranges.size() && cuts.ranges[cut].first <= from) {
        from = std::min(end, cuts.ranges[cut].second);
        continue;
      }
      if (cut < cuts.ranges.size()) to = std::min(end, cuts.ranges[cut].first);
      if (pieces.size() == IOV_MAX) {
        truncated = true;
        break;
      }
      pieces.push_back({iovec{data + (from - at), to - from}, from});
      from = to;
    }
    at = end;
  }
  if (pieces.empty()) return static_cast<ssize_t>(asked);
  std::vector<iovec> iov(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) iov[i] = pieces[i].iov;
  msghdr out = *msg;
  out.msg_iov = iov.data();
  out.msg_iovlen = iov.size();
  const ssize_t sent = ::syscall(SYS_sendmsg, fd, &out, flags);
  if (sent < 0) return sent;
  std::size_t left = static_cast<std::size_t>(sent);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t len = pieces[i].iov.iov_len;
    if (left < len) return static_cast<ssize_t>(pieces[i].at + left);
    left -= len;
    // A whole piece out: the cuts before the next one count as written.
    if (left == 0 && i + 1 < pieces.size()) return static_cast<ssize_t>(pieces[i + 1].at);
  }
  // Every piece went out (and the cuts after the last one, unless pieces
  // wait for the next write).
  return static_cast<ssize_t>(truncated ? pieces.back().at + pieces.back().iov.iov_len : asked);
}

ssize_t GuardedWrite(int fd, Guarded& g, const msghdr* msg, int flags) {
  std::lock_guard<std::mutex> lock(g.writing);
  if (g.ended.load(std::memory_order_relaxed)) {
    errno = EPIPE;
    return -1;
  }
  OpenStreams& streams = g.frames.Streams();
  const auto now = Clock::now();
  if (!FlushOwedLocked(fd, g) && g.down.BetweenFrames()) {
    // The socket is full; the server waits for it and writes again.
    g.frames.SetServerStalled(true);
    streams.ServerBlocked(true, now);
    errno = EAGAIN;
    return -1;
  }
  std::size_t asked = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(msg->msg_iovlen); ++i) asked += msg->msg_iov[i].iov_len;
  const Cuts cuts = PlanCuts(g, msg, asked);
  // The client may read these ends before sendmsg returns.
  streams.ServerEnding(cuts.ends);
  const ssize_t n = cuts.ranges.empty() ? ::syscall(SYS_sendmsg, fd, msg, flags) : SendWithCuts(fd, msg, flags, asked, cuts);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      g.frames.SetServerStalled(true);
      streams.ServerBlocked(true, now);
    }
    return n;
  }
  // A write that moved bytes is progress, even when it filled the socket:
  // what waits on the client is timed from the last one.
  if (n > 0) streams.ServerBlocked(false, now);
  if (static_cast<std::size_t>(n) < asked) streams.ServerBlocked(true, now);
  g.frames.SetServerStalled(static_cast<std::size_t>(n) < asked);
  // What of a cut frame is still to come: the carried rest is behind any
  // byte that counts as written, and the tail's rest counts once the whole
  // write has.
  g.cut_left = static_cast<std::size_t>(n) == asked ? cuts.tail_left : 0;
  std::size_t frame = 0, next_cut = 0;
  EachByteRange(msg->msg_iov, msg->msg_iovlen, static_cast<std::size_t>(n), [&](unsigned char* data, std::size_t len) {
    return g.down.Feed(static_cast<const unsigned char*>(data), len,
                       [&](const FrameCursor::Header& h, const unsigned char*) {
                         // A cut frame is one the server is done with: it
                         // still tells how far the server has got.
                         const bool dropped = next_cut < cuts.dropped.size() && cuts.dropped[next_cut] == frame;
                         if (dropped) ++next_cut;
                         ++frame;
                         if (h.type == h2::kHeaders || h.type == h2::kContinuation)
                           g.dropping_block = dropped && (h.flags & h2::kEndHeaders) == 0;
                         streams.ServerFrame(h, now);
                         return true;
                       });
  });
  const int saved = errno;
  FlushOwedLocked(fd, g);
  NoteCalls(fd, g);
  errno = saved;
  return n;
}

// --- Streams that do not progress ------------------------------------------
//
// One thread sweeps every guarded connection every kSweepEvery: it cuts the
// streams whose request has not come in time (OpenStreams::Sweep), sends
// their clients RST_STREAM (CANCEL) and a PING, and ends a connection whose
// cut streams the server could not be told of in time, or whose client has
// hung up (the server would only work through what it sent before, to
// answer nobody: gRPC ends a connection it reads the end of).
//
// The server is told of a cut stream in its own reads: at its next read of
// the connection between two frames, RST_STREAM frames of the guard's own
// come first, and the server lets the stream's call go. A client that
// answers the PING makes the server read.

constexpr auto kSweepEvery = std::chrono::milliseconds(250);
const std::string kSweepPing = h2::Frame(h2::kPing, 0, 0, "oskelcut");

std::mutex guarded_mu;
std::unordered_set<int>& GuardedFds() {
  static auto* fds = new std::unordered_set<int>;  // never destroyed, as the table
  return *fds;
}

// Ends `g` from outside its reads: the GOAWAY if it can go, then the socket
// shut down, which the server reads as the connection's end.
void EndFromSweep(int fd, Guarded& g, const std::string& why) {
  if (g.ended.load(std::memory_order_acquire)) return;
  if (!why.empty()) Warn(Lines().ended, "HTTP/2 connection from " + g.peer + " ended: " + why, "connections ended");
  {
    std::lock_guard<std::mutex> lock(g.writing);
    g.ended.store(true, std::memory_order_release);
    if (!why.empty() && FlushOwedLocked(fd, g) && g.down.BetweenFrames()) {
      const std::string goaway = h2::GoAwayFrame(g.frames.LastStream());
      [[maybe_unused]] ssize_t sent = ::send(fd, goaway.data(), goaway.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
}

void SweepOne(int fd, Guarded& g, bool hung_up, Clock::time_point now) {
  if (g.ended.load(std::memory_order_acquire)) return;
  if (hung_up) return EndFromSweep(fd, g, "");
  OpenStreams& streams = g.frames.Streams();
  OpenStreams::Swept swept = streams.Sweep(now);
  if (!swept.end.empty()) return EndFromSweep(fd, g, swept.end);
  Connections().NoteHeldUp(fd, streams.HeldUpByClientSince());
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
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> lock(guarded_mu);
    fds.assign(GuardedFds().begin(), GuardedFds().end());
  }
  // In slices, each connection held (its socket not closed meanwhile) while
  // one poll asks which clients hung up.
  constexpr std::size_t kSlice = 1024;
  for (std::size_t at = 0; at < fds.size(); at += kSlice) {
    std::deque<DescriptorTable<Guarded>::Ref> refs;
    std::vector<pollfd> polled;
    for (std::size_t i = at; i < std::min(fds.size(), at + kSlice); ++i) {
      refs.emplace_back();
      Guards().Get(fds[i], refs.back());
      if (!refs.back()) {
        refs.pop_back();
        continue;
      }
      polled.push_back(pollfd{fds[i], POLLRDHUP, 0});
    }
    if (polled.empty()) continue;
    ::poll(polled.data(), polled.size(), 0);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < polled.size(); ++i)
      SweepOne(polled[i].fd, *refs[i], (polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0, now);
  }
}

void StartSweeper() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(kSweepEvery);
        Sweep();
      }
    }).detach();
  });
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
  else if (!DescriptorTable<Guarded>::Fits(client))
    fault = "its descriptor is past the guard's table";
  else if (!Guards().Set(client, new Guarded(limits, std::move(calls), Describe(peer))))
    fault = "no memory for the guard's table";
  if (fault != nullptr) {
    if (!guard_failing.exchange(true))
      SPDLOG_ERROR("cannot guard an HTTP/2 connection: {}; closing such connections until it can", fault);
    ::close(client);
    return -1;
  }
  if (guard_failing.exchange(false)) SPDLOG_INFO("guarding HTTP/2 connections again");
  {
    std::lock_guard<std::mutex> lock(guarded_mu);
    GuardedFds().insert(client);
  }
  StartSweeper();
  return client;
}

ssize_t GuardedRecvmsg(int fd, msghdr* msg, int flags) {
  std::string put;
  std::vector<std::uint32_t> told;
  if ((flags & (MSG_PEEK | MSG_ERRQUEUE)) == 0) {
    DescriptorTable<Guarded>::Ref g;
    Guards().Get(fd, g);
    if (g && g->frames.Streams().CutCount() > 0 && !g->ended.load(std::memory_order_acquire) &&
        g->frames.AtFrameBoundary()) {
      std::size_t room = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(msg->msg_iovlen); ++i) room += msg->msg_iov[i].iov_len;
      told = g->frames.Streams().TakeCut(room / (kFrameHeader + 4));
      for (std::uint32_t s : told) put += h2::RstStreamFrame(s, h2::kCancel);
      if (!told.empty()) {
        // Cut since the last sweep: the client is owed its reset too.
        if (const std::vector<std::uint32_t> untold = g->frames.Streams().LetGo(told); !untold.empty()) {
          std::lock_guard<std::mutex> lock(g->writing);
          for (std::uint32_t s : untold) g->owed += h2::RstStreamFrame(s, h2::kCancel);
          FlushOwedLocked(fd, *g);
        }
      }
    }
  }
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
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
    const int saved = errno;
    DescriptorTable<Guarded>::Ref g;
    Guards().Get(fd, g);
    if (g) NoteDryRead(*g);
    errno = saved;
    return n;
  }
  DescriptorTable<Guarded>::Ref g;
  Guards().Get(fd, g);
  return g ? CheckRead(fd, *g, msg, n) : n;
}

ssize_t OnSendmsg(int fd, const msghdr* msg, int flags) {
  DescriptorTable<Guarded>::Ref g;
  Guards().Get(fd, g);
  if (!g) return ::syscall(SYS_sendmsg, fd, msg, flags);
  return GuardedWrite(fd, *g, msg, flags);
}

void OnClose(int fd) {
  if (Guards().Drop(fd)) {
    std::lock_guard<std::mutex> lock(guarded_mu);
    GuardedFds().erase(fd);
  }
}

}  // namespace oskel::net
