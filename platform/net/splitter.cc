#include "platform/net/splitter.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace oskel::net {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::array<std::string_view, 9> kMethods = {"GET ",     "POST ",    "PUT ",     "DELETE ", "HEAD ",
                                                      "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
constexpr size_t kPeekMax = kPreface.size();

// `a` and `b` agree on their common length.
bool Agrees(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  return a.substr(0, n) == b.substr(0, n);
}

}  // namespace

Protocol Classify(std::string_view first) {
  if (first.empty()) return Protocol::kUndecided;
  bool undecided = false;
  if (Agrees(first, kPreface)) {
    if (first.size() >= kPreface.size()) return Protocol::kHttp2;
    undecided = true;
  }
  for (auto m : kMethods) {
    if (!Agrees(first, m)) continue;
    if (first.size() >= m.size()) return Protocol::kHttp1;
    undecided = true;
  }
  return undecided ? Protocol::kUndecided : Protocol::kOther;
}

ConnSplitter::ConnSplitter(boost::asio::io_context& io, unsigned short port)
    : io_(io), acceptor_(io) {
  using boost::asio::ip::tcp;
  tcp::endpoint ep(tcp::v6(), port);
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) {
    acceptor_.set_option(boost::asio::ip::v6_only(false), ec);
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
  } else {
    // No IPv6 on this host: every IPv4 interface.
    ep = tcp::endpoint(tcp::v4(), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
  }
  acceptor_.listen(boost::asio::socket_base::max_listen_connections);
}

unsigned short ConnSplitter::port() const { return acceptor_.local_endpoint().port(); }

std::string ConnSplitter::Serve(unsigned threads) {
  Accept();
  std::vector<std::thread> more;
  for (unsigned i = 1; i < threads; ++i) more.emplace_back([this] { io_.run(); });
  io_.run();
  // Sessions still open keep the others busy; the listener is what ends serving.
  io_.stop();
  for (auto& t : more) t.join();
  return error_;
}

void ConnSplitter::Stop() {
  boost::asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
}

void ConnSplitter::Accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket sock) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      // Descriptor exhaustion and the like pass; a closed listener ends serving.
      if (!acceptor_.is_open()) {
        error_ = ec.message();
        return;
      }
      spdlog::warn("accept failed: {}", ec.message());
      auto t = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::milliseconds(50));
      t->async_wait([this, t](boost::system::error_code) { Accept(); });
      return;
    }
    Sniff(std::make_shared<boost::asio::ip::tcp::socket>(std::move(sock)), 0);
    Accept();
  });
}

void ConnSplitter::Sniff(std::shared_ptr<boost::asio::ip::tcp::socket> sock, int delay_ms) {
  auto decide = [this, sock, delay_ms](boost::system::error_code ec) {
    if (ec) return;  // the socket closes with its last reference
    std::array<char, kPeekMax> buf;
    ssize_t n = ::recv(sock->native_handle(), buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return;  // closed before saying anything
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) Sniff(sock, 0);
      return;
    }
    Protocol p = Classify(std::string_view(buf.data(), static_cast<size_t>(n)));
    switch (p) {
      case Protocol::kHttp2: {
        boost::system::error_code ignored;
        auto peer = sock->remote_endpoint(ignored);
        int one = 1;
        ::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sock->non_blocking(true, ignored);
        int fd = sock->release(ignored);
        if (http2_ && fd >= 0) {
          http2_(fd, peer);
        } else if (fd >= 0) {
          ::close(fd);
        }
        return;
      }
      case Protocol::kHttp1:
        if (http1_) http1_(std::move(*sock));
        return;
      case Protocol::kOther:
        return;
      case Protocol::kUndecided: {
        // The bytes so far stay readable, so waiting for readability would
        // return at once: wait on a timer instead, backing off to 50 ms.
        int next = delay_ms == 0 ? 2 : std::min(delay_ms * 2, 50);
        auto t = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::milliseconds(next));
        t->async_wait([this, sock, t, next](boost::system::error_code e) {
          if (!e) Sniff(sock, next);
        });
        return;
      }
    }
  };
  if (delay_ms == 0) {
    sock->async_wait(boost::asio::ip::tcp::socket::wait_read, decide);
  } else {
    decide({});
  }
}

}  // namespace oskel::net
