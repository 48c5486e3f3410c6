#include "platform/net/h2_guard.h"

#include "platform/net/connection_table.h"

#include <dlfcn.h>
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

namespace oskel::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPrefaceSize = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3, kSettings = 0x4,
                       kPing = 0x6, kGoAway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;
constexpr std::uint32_t kRefusedStream = 0x7, kEnhanceYourCalm = 0xb;
constexpr std::size_t kFrameHeader = 9;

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

CallBudget& ProcessCalls() {
  static CallBudget budget;
  return budget;
}

LineLimiter& EndedLines() {
  static LineLimiter l(kGuardLineEvery);
  return l;
}

LineLimiter& RefusedLines() {
  static LineLimiter l(kGuardLineEvery);
  return l;
}

// One guarded connection. The frames of the client are the reading side's
// alone (the server has at most one read of a socket in flight); the
// server's frames, what the guard owes the client and the end are under the
// mutex, since the server may write from another thread than the one
// reading.
struct Guarded {
  Guarded(const Http2Limits& limits, std::string who) : frames(limits, ProcessCalls()), peer(std::move(who)) {}
  ClientFrames frames;
  const std::string peer;
  std::atomic<bool> ended{false};
  std::mutex writing;
  FrameCursor down;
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

void Warn(LineLimiter& limiter, const std::string& line, const char* others) {
  std::uint64_t held = 0;
  if (!limiter.Admit(Clock::now(), &held)) return;
  if (held == 0)
    SPDLOG_WARN("{}", line);
  else
    SPDLOG_WARN("{} ({} more {} in the last {} s not logged)", line, held, others,
                std::chrono::duration_cast<std::chrono::seconds>(kGuardLineEvery).count());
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
  Warn(EndedLines(), "HTTP/2 connection from " + g.peer + " ended: " + why, "connections ended");
  {
    std::lock_guard<std::mutex> lock(g.writing);
    g.ended.store(true, std::memory_order_release);
    if (FlushOwedLocked(fd, g) && g.down.BetweenFrames()) {
      const std::string goaway = GoAwayFrame(g.frames.LastStream());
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
  if (std::vector<std::uint32_t> refused = g.frames.TakeRefused(); !refused.empty()) {
    {
      std::lock_guard<std::mutex> lock(g.writing);
      for (std::uint32_t s : refused) g.owed += RefusedStreamFrame(s);
      if (g.owed.size() > kMaxOwed && why.empty())
        why = "more than " + std::to_string(kMaxOwed / (kFrameHeader + 4)) +
              " refused streams unanswered, the client not reading";
      else
        FlushOwedLocked(fd, g);
    }
    Warn(RefusedLines(),
         "HTTP/2 streams refused: the process holds " + std::to_string(ProcessCalls().Bound()) +
             " calls, its bound (" + std::to_string(refused.size()) + " from " + g.peer + ")",
         "refusals");
  }
  if (!why.empty()) return End(fd, g, why);
  Connections().NoteHttp2Calls(fd, g.frames.Streams().Count());
  return n;
}

ssize_t GuardedWrite(int fd, Guarded& g, const msghdr* msg, int flags) {
  std::lock_guard<std::mutex> lock(g.writing);
  if (g.ended.load(std::memory_order_relaxed)) {
    errno = EPIPE;
    return -1;
  }
  if (!FlushOwedLocked(fd, g) && g.down.BetweenFrames()) {
    // The socket is full; the server waits for it and writes again.
    g.frames.SetServerStalled(true);
    errno = EAGAIN;
    return -1;
  }
  const ssize_t n = ::syscall(SYS_sendmsg, fd, msg, flags);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) g.frames.SetServerStalled(true);
    return n;
  }
  std::size_t asked = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(msg->msg_iovlen); ++i) asked += msg->msg_iov[i].iov_len;
  g.frames.SetServerStalled(static_cast<std::size_t>(n) < asked);
  OpenStreams& streams = g.frames.Streams();
  EachByteRange(msg->msg_iov, msg->msg_iovlen, static_cast<std::size_t>(n), [&](unsigned char* data, std::size_t len) {
    return g.down.Feed(static_cast<const unsigned char*>(data), len,
                       [&](const FrameCursor::Header& h, const unsigned char*) {
                         streams.ServerFrame(h);
                         return true;
                       });
  });
  const int saved = errno;
  FlushOwedLocked(fd, g);
  Connections().NoteHttp2Calls(fd, streams.Count());
  errno = saved;
  return n;
}

// Whether a descriptor could not be guarded: told once per episode, as
// accepting is.
std::atomic<bool> guard_failing{false};

}  // namespace

bool CallBudget::TryTake(bool settled_light) {
  const std::uint64_t bound = Bound();
  const std::uint64_t limit = bound + (settled_light ? bound / 10 : 0);
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bound != 0 && held >= limit) return false;
  } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel));
  return true;
}

OpenStreams::~OpenStreams() { budget_.Give(streams_.size() + reset_unanswered_.size()); }

bool OpenStreams::Open(std::uint32_t stream, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool settled_light =
      now - born_ >= kSettledAfter && streams_.size() + reset_unanswered_.size() < kLightCalls;
  if (!budget_.TryTake(settled_light)) return false;
  if (!streams_.emplace(stream, State{now}).second) budget_.Give(1);
  return true;
}

void OpenStreams::EndLocked(std::unordered_map<std::uint32_t, State>::iterator it) {
  streams_.erase(it);
  budget_.Give(1);
}

void OpenStreams::ClientEnded(std::uint32_t stream) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  it->second.client_ended = true;
  if (it->second.server_ended) EndLocked(it);
}

bool OpenStreams::ClientReset(std::uint32_t stream, Clock::time_point now, Clock::duration within) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(stream);
  if (it == streams_.end()) return true;
  const bool answered = it->second.answered;
  const bool rapid = !answered && now - it->second.opened < within;
  streams_.erase(it);
  if (answered)
    budget_.Give(1);
  else
    reset_unanswered_.push_back(stream);
  return rapid;
}

void OpenStreams::ServerFrame(const FrameCursor::Header& h) {
  if (h.type == kData) server_data_.fetch_add(1, std::memory_order_relaxed);
  if (h.stream == 0 || (h.type != kData && h.type != kHeaders && h.type != kRstStream)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (h.type == kHeaders) {
    // The server got to a later stream: the reset ones before it are done.
    std::uint64_t done = 0;
    for (; !reset_unanswered_.empty() && reset_unanswered_.front() < h.stream; ++done) reset_unanswered_.pop_front();
    if (done > 0) budget_.Give(done);
  }
  auto it = streams_.find(h.stream);
  if (it == streams_.end()) return;
  if (h.type == kRstStream) return EndLocked(it);
  it->second.answered = true;
  if (h.flags & kEndStream) {
    it->second.server_ended = true;
    if (it->second.client_ended) EndLocked(it);
  }
}

bool OpenStreams::IsOpen(std::uint32_t stream) const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.count(stream) != 0;
}

std::size_t OpenStreams::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size() + reset_unanswered_.size();
}

ClientFrames::ClientFrames(const Http2Limits& limits, CallBudget& budget)
    : limits_(limits), streams_(budget), preface_left_(kPrefaceSize), reset_tokens_(limits.max_resets_burst) {}

std::string ClientFrames::Feed(unsigned char* data, std::size_t n, Clock::time_point now) {
  if (preface_left_ > 0) {
    const std::size_t skip = std::min(preface_left_, n);
    preface_left_ -= skip;
    data += skip;
    n -= skip;
  }
  std::string why;
  cursor_.Feed(data, n, [&](const FrameCursor::Header& h, unsigned char* last) {
    switch (Check(h, now, why)) {
      case Act::kPass:
        return true;
      case Act::kHide:
        // An even stream: one the client cannot open, whose header block the
        // server decodes and drops.
        *last &= 0xfe;
        return true;
      case Act::kEnd:
        return false;
    }
    return false;
  });
  return why;
}

ClientFrames::Act ClientFrames::Check(const FrameCursor::Header& h, Clock::time_point now, std::string& why) {
  const bool ends_stream = (h.type == kData || h.type == kHeaders) && (h.flags & kEndStream) != 0;
  if (h.length == 0 && !ends_stream) {
    if (++empty_run_ > limits_.max_empty_frames) {
      why = "more than " + std::to_string(limits_.max_empty_frames) + " frames in a row without payload";
      return Act::kEnd;
    }
  } else {
    empty_run_ = 0;
  }
  if (in_block_) {
    // Anything but a CONTINUATION here is the server's protocol error to
    // report; the block is no longer counted.
    if (h.type != kContinuation) {
      in_block_ = hiding_block_ = false;
    } else {
      block_bytes_ += kFrameHeader + h.length;
      if (block_bytes_ > limits_.max_header_block) {
        why = "a header block of more than " + std::to_string(limits_.max_header_block) + " bytes";
        return Act::kEnd;
      }
      const bool hide = hiding_block_;
      if (h.flags & kEndHeaders) in_block_ = hiding_block_ = false;
      return hide ? Act::kHide : Act::kPass;
    }
  }
  switch (h.type) {
    case kHeaders: {
      bool hide = false;
      if ((h.stream & 1) != 0 && h.stream > last_stream_) {
        if (!acked_ && opened_ >= limits_.max_streams_before_ack) {
          why = "more than " + std::to_string(limits_.max_streams_before_ack) +
                " streams opened without acknowledging the server's SETTINGS";
          return Act::kEnd;
        }
        last_stream_ = h.stream;
        ++opened_;
        if (!streams_.Open(h.stream, now)) {
          refused_.push_back(h.stream);
          hide = true;
        } else if (h.flags & kEndStream) {
          streams_.ClientEnded(h.stream);
        }
      } else if ((h.stream & 1) != 0) {
        // Trailers. Of a stream refused or ended they are dropped, as the
        // server would drop them; they must not open it.
        if (streams_.IsOpen(h.stream)) {
          if (h.flags & kEndStream) streams_.ClientEnded(h.stream);
        } else {
          hide = true;
        }
      }
      block_bytes_ = kFrameHeader + h.length;
      if (block_bytes_ > limits_.max_header_block) {
        why = "a header block of more than " + std::to_string(limits_.max_header_block) + " bytes";
        return Act::kEnd;
      }
      in_block_ = (h.flags & kEndHeaders) == 0;
      hiding_block_ = in_block_ && hide;
      return hide ? Act::kHide : Act::kPass;
    }
    case kData:
      if (h.flags & kEndStream) streams_.ClientEnded(h.stream);
      return Act::kPass;
    case kRstStream: {
      if (!streams_.ClientReset(h.stream, now, limits_.rapid_reset_within)) return Act::kPass;
      if (refilled_ != Clock::time_point{}) {
        const double seconds = std::chrono::duration<double>(now - refilled_).count();
        if (seconds > 0)
          reset_tokens_ = std::min<double>(limits_.max_resets_burst,
                                           reset_tokens_ + seconds * limits_.max_resets_per_second);
      }
      refilled_ = now;
      if (reset_tokens_ < 1) {
        why = "streams reset as soon as opened, more than " + std::to_string(limits_.max_resets_burst) +
              " at once and " + std::to_string(limits_.max_resets_per_second) + " a second";
        return Act::kEnd;
      }
      reset_tokens_ -= 1;
      return Act::kPass;
    }
    case kSettings:
    case kPing:
      if (h.flags & kAck) {
        if (h.type == kSettings) acked_ = true;
        else if (!Ignored(h, why)) return Act::kEnd;
        return Act::kPass;
      }
      if (!server_stalled_.load(std::memory_order_relaxed)) {
        unanswered_while_stalled_ = 0;
      } else if (++unanswered_while_stalled_ > limits_.max_unanswered_while_stalled) {
        why = "more than " + std::to_string(limits_.max_unanswered_while_stalled) +
              " PING or SETTINGS frames sent while not reading the answers";
        return Act::kEnd;
      }
      return Act::kPass;
    case kPriority:
      if (++priorities_ > limits_.priority_allowance + std::uint64_t{limits_.priority_per_stream} * opened_) {
        why = "more than " + std::to_string(limits_.priority_allowance) + " PRIORITY frames and " +
              std::to_string(limits_.priority_per_stream) + " a stream";
        return Act::kEnd;
      }
      return Act::kPass;
    case kWindowUpdate:
      if (++window_updates_ > limits_.window_update_allowance + std::uint64_t{limits_.window_updates_per_data} *
                                                                   (streams_.ServerDataFrames() + opened_)) {
        why = "more than " + std::to_string(limits_.window_update_allowance) + " WINDOW_UPDATE frames and " +
              std::to_string(limits_.window_updates_per_data) +
              " for each DATA frame the server sent and each stream opened";
        return Act::kEnd;
      }
      return Act::kPass;
    case kGoAway:
    case kContinuation:
    case 0x5:  // PUSH_PROMISE: the server's protocol error to report
      return Act::kPass;
    default:
      return Ignored(h, why) ? Act::kPass : Act::kEnd;
  }
}

bool ClientFrames::Ignored(const FrameCursor::Header& h, std::string& why) {
  ignored_bytes_ += kFrameHeader + h.length;
  if (ignored_bytes_ <= limits_.max_ignored_bytes) return true;
  why = "more than " + std::to_string(limits_.max_ignored_bytes) +
        " bytes of frames the server ignores (unknown types, PING acknowledgements)";
  return false;
}

std::string GoAwayFrame(std::uint32_t last_stream) {
  std::string f(kFrameHeader + 8, '\0');
  f[2] = 8;     // length
  f[3] = 0x7;   // GOAWAY, no flags, stream 0
  for (int i = 0; i < 4; ++i) {
    f[kFrameHeader + static_cast<std::size_t>(i)] = static_cast<char>((last_stream >> (24 - 8 * i)) & 0xff);
    f[kFrameHeader + 4 + static_cast<std::size_t>(i)] = static_cast<char>((kEnhanceYourCalm >> (24 - 8 * i)) & 0xff);
  }
  f[kFrameHeader] = static_cast<char>(f[kFrameHeader] & 0x7f);
  return f;
}

std::string RefusedStreamFrame(std::uint32_t stream) {
  std::string f(kFrameHeader + 4, '\0');
  f[2] = 4;           // length
  f[3] = kRstStream;  // no flags
  for (int i = 0; i < 4; ++i) {
    f[5 + static_cast<std::size_t>(i)] = static_cast<char>((stream >> (24 - 8 * i)) & 0xff);
    f[kFrameHeader + static_cast<std::size_t>(i)] = static_cast<char>((kRefusedStream >> (24 - 8 * i)) & 0xff);
  }
  f[5] = static_cast<char>(f[5] & 0x7f);
  return f;
}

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

void SetHttp2CallBound(std::uint64_t calls) { ProcessCalls().SetBound(calls); }
std::uint64_t Http2CallsHeld() { return ProcessCalls().Held(); }

int GuardHttp2(int client, const boost::asio::ip::tcp::endpoint& peer, const Http2Limits& limits) {
  static const bool active = Http2GuardActive();
  const char* fault = nullptr;
  if (!active)
    fault = "the process does not read its sockets through the guard";
  else if (!DescriptorTable<Guarded>::Fits(client))
    fault = "its descriptor is past the guard's table";
  else if (!Guards().Set(client, new Guarded(limits, Describe(peer))))
    fault = "no memory for the guard's table";
  if (fault != nullptr) {
    if (!guard_failing.exchange(true))
      SPDLOG_ERROR("cannot guard an HTTP/2 connection: {}; closing such connections until it can", fault);
    ::close(client);
    return -1;
  }
  if (guard_failing.exchange(false)) SPDLOG_INFO("guarding HTTP/2 connections again");
  return client;
}

ssize_t OnRecvmsg(int fd, msghdr* msg, int flags, ssize_t n) {
  if (n <= 0 || (flags & (MSG_PEEK | MSG_ERRQUEUE)) != 0) return n;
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

void OnClose(int fd) { Guards().Drop(fd); }

}  // namespace oskel::net
