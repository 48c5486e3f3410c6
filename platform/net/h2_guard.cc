#include "platform/net/h2_guard.h"

#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

namespace oskel::net {
namespace {

constexpr std::size_t kPrefaceSize = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr std::uint8_t kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kContinuation = 0x9;
constexpr std::uint8_t kEndHeaders = 0x4, kAck = 0x1;
constexpr std::uint32_t kEnhanceYourCalm = 0xb;
constexpr std::size_t kFrameHeader = 9;

// What the relay holds per direction. The client's requests are small; the
// server's side takes larger reads so a large reply costs fewer calls.
constexpr std::size_t kUpBuffer = 16 * 1024;
constexpr std::size_t kDownBuffer = 32 * 1024;

// At most this much the client sent is read and dropped before its socket is
// closed, so that what was sent to it last arrives before a reset.
constexpr std::size_t kDrainAtEnd = 256 * 1024;

std::string Describe(const boost::asio::ip::tcp::endpoint& peer) {
  boost::system::error_code ec;
  std::string a = peer.address().to_string(ec);
  if (ec) return "?";
  return a + ":" + std::to_string(peer.port());
}

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(boost::asio::io_context& loop, int client, int server, const boost::asio::ip::tcp::endpoint& peer,
        const Http2Limits& limits)
      : client_(loop), server_(loop), peer_(peer), frames_(limits), buffers_(new unsigned char[kUpBuffer + kDownBuffer]) {
    boost::system::error_code ec;
    client_.assign(peer.protocol(), client, ec);
    if (ec) ::close(client);
    server_.assign(boost::asio::local::stream_protocol(), server, ec);
    if (ec) ::close(server);
  }

  void Start() {
    if (!client_.is_open() || !server_.is_open()) {
      Close();
      return;
    }
    ReadClient();
    ReadServer();
    WatchClient();
  }

 private:
  unsigned char* up() { return buffers_.get(); }
  unsigned char* down() { return buffers_.get() + kUpBuffer; }

  void ReadClient() {
    client_.async_read_some(boost::asio::buffer(up(), kUpBuffer),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->FromClient(ec, n);
                            });
  }

  void FromClient(const boost::system::error_code& ec, std::size_t n) {
    if (closed_) return;
    if (ec) {
      if (ec != boost::asio::error::eof) {
        Close();
        return;
      }
      // The client is done sending; the server ends the connection in turn,
      // and its side's end closes both.
      boost::system::error_code ignored;
      server_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
      return;
    }
    if (std::string why = frames_.Feed(up(), n, std::chrono::steady_clock::now()); !why.empty()) {
      End(why);
      return;
    }
    boost::asio::async_write(server_, boost::asio::buffer(up(), n),
                             [self = shared_from_this()](boost::system::error_code e, std::size_t) {
                               if (self->closed_) return;
                               if (e) {
                                 self->Close();
                                 return;
                               }
                               self->ReadClient();
                             });
  }

  // A client that resets or drops the connection while neither direction
  // reads from it (its writes to the server wait for a server that waits,
  // in turn, for the client to read) is noticed all the same, as it was
  // when the server owned the client's socket, and both ends are closed.
  void WatchClient() {
    client_.async_wait(boost::asio::ip::tcp::socket::wait_error,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         if (!ec && !self->closed_) self->Close();
                       });
  }

  void ReadServer() {
    server_.async_read_some(boost::asio::buffer(down(), kDownBuffer),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->FromServer(ec, n);
                            });
  }

  void FromServer(const boost::system::error_code& ec, std::size_t n) {
    if (closed_) return;
    if (ec) {
      // The server ended the connection, and all it wrote has been passed on.
      Close();
      return;
    }
    down_frames_.Feed(down(), n, [](const FrameCursor::Header&) { return true; });
    writing_down_ = true;
    boost::asio::async_write(client_, boost::asio::buffer(down(), n),
                             [self = shared_from_this()](boost::system::error_code e, std::size_t) {
                               self->writing_down_ = false;
                               if (self->closed_) return;
                               if (e) {
                                 self->Close();
                                 return;
                               }
                               self->ReadServer();
                             });
  }

  // Past a bound: a GOAWAY if it can go now, without waiting for a client
  // that may not read, and both ends closed.
  void End(const std::string& why) {
    SPDLOG_WARN("HTTP/2 connection from {} ended: {}", Describe(peer_), why);
    const int fd = client_.native_handle();
    if (!writing_down_ && down_frames_.BetweenFrames()) {
      const std::string goaway = GoAwayFrame(frames_.LastStream());
      [[maybe_unused]] ssize_t sent = ::send(fd, goaway.data(), goaway.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::shutdown(fd, SHUT_WR);
    for (std::size_t dropped = 0; dropped < kDrainAtEnd;) {
      ssize_t got = ::recv(fd, up(), kUpBuffer, MSG_DONTWAIT);
      if (got <= 0) break;
      dropped += static_cast<std::size_t>(got);
    }
    Close();
  }

  void Close() {
    closed_ = true;
    boost::system::error_code ignored;
    client_.close(ignored);
    server_.close(ignored);
  }

  boost::asio::ip::tcp::socket client_;
  boost::asio::local::stream_protocol::socket server_;
  const boost::asio::ip::tcp::endpoint peer_;
  ClientFrames frames_;
  FrameCursor down_frames_;
  std::unique_ptr<unsigned char[]> buffers_;
  bool writing_down_ = false;
  bool closed_ = false;
};

// Whether the last attempt to make a socket pair failed: told once per
// episode, as accepting is.
std::atomic<bool> pair_failing{false};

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

int GuardHttp2(boost::asio::io_context& loop, int client, const boost::asio::ip::tcp::endpoint& peer,
               const Http2Limits& limits) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    if (!pair_failing.exchange(true))
      SPDLOG_WARN("cannot relay an HTTP/2 connection: {}; closing such connections until it can",
                  std::strerror(errno));
    ::close(client);
    return -1;
  }
  if (pair_failing.exchange(false)) SPDLOG_INFO("relaying HTTP/2 connections again");
  auto relay = std::make_shared<Relay>(loop, client, pair[0], peer, limits);
  boost::asio::post(loop, [relay] { relay->Start(); });
  return pair[1];
}

}  // namespace oskel::net
