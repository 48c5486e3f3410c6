#include "platform/net/h2_guard.h"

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

constexpr std::size_t kPrefaceSize = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr std::uint8_t kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kContinuation = 0x9;
constexpr std::uint8_t kEndHeaders = 0x4, kAck = 0x1;
constexpr std::uint32_t kEnhanceYourCalm = 0xb;
constexpr std::size_t kFrameHeader = 9;

// At most this much the client sent is read and dropped once its connection
// is to end, so that the GOAWAY arrives before the reset that closing a
// socket with unread bytes sends.
constexpr std::size_t kDrainAtEnd = 256 * 1024;

std::string Describe(const boost::asio::ip::tcp::endpoint& peer) {
  boost::system::error_code ec;
  std::string a = peer.address().to_string(ec);
  if (ec) return "?";
  return a + ":" + std::to_string(peer.port());
}

// One guarded connection. The frames of the client are the reading side's
// alone (the server has at most one read of a socket in flight); the
// server's frames and the end are under the mutex, since the server may
// write from another thread than the one reading.
struct Guarded {
  Guarded(const Http2Limits& limits, std::string who) : frames(limits), peer(std::move(who)) {}
  ClientFrames frames;
  const std::string peer;
  std::atomic<bool> ended{false};
  std::mutex writing;
  FrameCursor down;
};

// The guards by descriptor. Made at the first guard and kept for the
// process's life; untouched pages of it cost no memory.
constexpr int kTableSize = 1 << 20;
using Slot = std::atomic<Guarded*>;
std::atomic<Slot*> table{nullptr};
std::mutex making_table;

Slot* TableForGuards() {
  if (Slot* t = table.load(std::memory_order_acquire)) return t;
  std::lock_guard<std::mutex> lock(making_table);
  Slot* t = table.load(std::memory_order_acquire);
  if (t == nullptr) {
    t = static_cast<Slot*>(std::calloc(kTableSize, sizeof(Slot)));
    if (t != nullptr) table.store(t, std::memory_order_release);
  }
  return t;
}

Guarded* GuardOf(int fd) {
  Slot* t = table.load(std::memory_order_acquire);
  if (t == nullptr || fd < 0 || fd >= kTableSize) return nullptr;
  return t[fd].load(std::memory_order_acquire);
}

template <class Iovecs, class F>
void EachByteRange(const Iovecs* iov, std::size_t count, std::size_t n, F&& f) {
  for (std::size_t i = 0; i < count && n > 0; ++i) {
    const std::size_t len = std::min<std::size_t>(iov[i].iov_len, n);
    if (!f(static_cast<const unsigned char*>(iov[i].iov_base), len)) return;
    n -= len;
  }
}

// Past a bound: a GOAWAY if the server's side stands between frames (it is
// sent without waiting, for a client that may not read), no more writes,
// what the client still sends dropped, and the read failed.
ssize_t End(int fd, Guarded& g, const std::string& why) {
  SPDLOG_WARN("HTTP/2 connection from {} ended: {}", g.peer, why);
  {
    std::lock_guard<std::mutex> lock(g.writing);
    g.ended.store(true, std::memory_order_release);
    if (g.down.BetweenFrames()) {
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

ssize_t CheckRead(int fd, Guarded& g, const msghdr* msg, ssize_t n) {
  if (g.ended.load(std::memory_order_acquire)) {
    errno = ECONNRESET;
    return -1;
  }
  std::string why;
  const auto now = std::chrono::steady_clock::now();
  EachByteRange(msg->msg_iov, msg->msg_iovlen, static_cast<std::size_t>(n),
                [&](const unsigned char* data, std::size_t len) {
                  why = g.frames.Feed(data, len, now);
                  return why.empty();
                });
  if (!why.empty()) return End(fd, g, why);
  return n;
}

ssize_t GuardedWrite(int fd, Guarded& g, const msghdr* msg, int flags) {
  std::lock_guard<std::mutex> lock(g.writing);
  if (g.ended.load(std::memory_order_relaxed)) {
    errno = EPIPE;
    return -1;
  }
  const ssize_t n = ::syscall(SYS_sendmsg, fd, msg, flags);
  if (n > 0)
    EachByteRange(msg->msg_iov, msg->msg_iovlen, static_cast<std::size_t>(n),
                  [&](const unsigned char* data, std::size_t len) {
                    return g.down.Feed(data, len, [](const FrameCursor::Header&) { return true; });
                  });
  return n;
}

// Whether a descriptor could not be guarded: told once per episode, as
// accepting is.
std::atomic<bool> guard_failing{false};

}  // namespace

ClientFrames::ClientFrames(const Http2Limits& limits)
    : limits_(limits), preface_left_(kPrefaceSize), reset_tokens_(limits.max_resets_burst) {}

std::string ClientFrames::Feed(const unsigned char* data, std::size_t n, std::chrono::steady_clock::time_point now) {
  if (preface_left_ > 0) {
    const std::size_t skip = std::min(preface_left_, n);
    preface_left_ -= skip;
    data += skip;
    n -= skip;
  }
  std::string why;
  cursor_.Feed(data, n, [&](const FrameCursor::Header& h) {
    why = Check(h, now);
    return why.empty();
  });
  return why;
}

std::string ClientFrames::Check(const FrameCursor::Header& h, std::chrono::steady_clock::time_point now) {
  if (in_block_) {
    // Anything but a CONTINUATION here is the server's protocol error to
    // report; the block is no longer counted.
    if (h.type != kContinuation) {
      in_block_ = false;
    } else {
      block_bytes_ += kFrameHeader + h.length;
      if (block_bytes_ > limits_.max_header_block)
        return "a header block of more than " + std::to_string(limits_.max_header_block) + " bytes";
      if (h.flags & kEndHeaders) in_block_ = false;
      return "";
    }
  }
  switch (h.type) {
    case kHeaders:
      if ((h.stream & 1) != 0 && h.stream > last_stream_) {
        if (!acked_ && opened_ >= limits_.max_streams_before_ack)
          return "more than " + std::to_string(limits_.max_streams_before_ack) +
                 " streams opened without acknowledging the server's SETTINGS";
        last_stream_ = h.stream;
        ++opened_;
      }
      block_bytes_ = kFrameHeader + h.length;
      if (block_bytes_ > limits_.max_header_block)
        return "a header block of more than " + std::to_string(limits_.max_header_block) + " bytes";
      in_block_ = (h.flags & kEndHeaders) == 0;
      return "";
    case kRstStream: {
      if (refilled_ != std::chrono::steady_clock::time_point{}) {
        const double seconds = std::chrono::duration<double>(now - refilled_).count();
        if (seconds > 0)
          reset_tokens_ = std::min<double>(limits_.max_resets_burst,
                                           reset_tokens_ + seconds * limits_.max_resets_per_second);
      }
      refilled_ = now;
      if (reset_tokens_ < 1)
        return "streams reset faster than " + std::to_string(limits_.max_resets_burst) + " at once and " +
               std::to_string(limits_.max_resets_per_second) + " a second";
      reset_tokens_ -= 1;
      return "";
    }
    case kSettings:
      if (h.flags & kAck) acked_ = true;
      return "";
    default:
      return "";
  }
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

bool Http2GuardActive() {
  return ::dlsym(RTLD_DEFAULT, "recvmsg") == reinterpret_cast<void*>(&::recvmsg) &&
         ::dlsym(RTLD_DEFAULT, "sendmsg") == reinterpret_cast<void*>(&::sendmsg) &&
         ::dlsym(RTLD_DEFAULT, "close") == reinterpret_cast<void*>(&::close);
}

int GuardHttp2(int client, const boost::asio::ip::tcp::endpoint& peer, const Http2Limits& limits) {
  static const bool active = Http2GuardActive();
  const char* fault = nullptr;
  Slot* t = nullptr;
  if (!active)
    fault = "the process does not read its sockets through the guard";
  else if (client < 0 || client >= kTableSize)
    fault = "its descriptor is past the guard's table";
  else if ((t = TableForGuards()) == nullptr)
    fault = "no memory for the guard's table";
  if (fault != nullptr) {
    if (!guard_failing.exchange(true))
      SPDLOG_ERROR("cannot guard an HTTP/2 connection: {}; closing such connections until it can", fault);
    ::close(client);
    return -1;
  }
  if (guard_failing.exchange(false)) SPDLOG_INFO("guarding HTTP/2 connections again");
  // A guard left here would be of a descriptor closed without close(); the
  // descriptor is a new connection now.
  delete t[client].exchange(new Guarded(limits, Describe(peer)), std::memory_order_acq_rel);
  return client;
}

}  // namespace oskel::net

// The process's socket calls. Each is the system call; for a guarded
// descriptor the bytes are checked on the way (see h2_guard.h).
extern "C" ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  const ssize_t n = ::syscall(SYS_recvmsg, fd, msg, flags);
  if (n <= 0 || (flags & (MSG_PEEK | MSG_ERRQUEUE)) != 0) return n;
  oskel::net::Guarded* g = oskel::net::GuardOf(fd);
  return g == nullptr ? n : oskel::net::CheckRead(fd, *g, msg, n);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  oskel::net::Guarded* g = oskel::net::GuardOf(fd);
  if (g == nullptr) return ::syscall(SYS_sendmsg, fd, msg, flags);
  return oskel::net::GuardedWrite(fd, *g, msg, flags);
}

extern "C" int close(int fd) {
  oskel::net::Slot* t = oskel::net::table.load(std::memory_order_acquire);
  if (t != nullptr && fd >= 0 && fd < oskel::net::kTableSize && t[fd].load(std::memory_order_relaxed) != nullptr)
    delete t[fd].exchange(nullptr, std::memory_order_acq_rel);
  return static_cast<int>(::syscall(SYS_close, fd));
}
