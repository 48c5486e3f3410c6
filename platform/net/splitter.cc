#include "platform/net/splitter.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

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

// The peer has closed its side (or the connection failed). A peek keeps
// returning the buffered bytes after the peer's FIN, so ask for the hang-up.
bool HungUp(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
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
    : io_(io), strand_(boost::asio::make_strand(io)), acceptor_(strand_), acceptRetry_(strand_), parkedWatch_(strand_) {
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

  parkedEpoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (parkedEpoll_ < 0) {
    throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                      "epoll_create1");
  }
  parkedWatch_.assign(parkedEpoll_);  // closed with parkedWatch_
}

ConnSplitter::~ConnSplitter() {
  std::lock_guard lock(parkedMu_);
  parked_.clear();
}

unsigned short ConnSplitter::port() const { return acceptor_.local_endpoint().port(); }

ConnSplitter::Stats ConnSplitter::Snapshot() const {
  Stats s;
  {
    std::lock_guard lock(parkedMu_);
    s.undecided = parked_.size();
  }
  s.rechecks = rechecks_.load();
  s.acceptFailures = acceptFailures_.load();
  return s;
}

std::string ConnSplitter::Serve(unsigned threads) {
  boost::asio::post(strand_, [this] {
    if (!acceptor_.is_open()) return;  // stopped before serving
    Accept();
    WatchParked();
  });
  std::vector<std::thread> more;
  for (unsigned i = 1; i < threads; ++i) more.emplace_back([this] { io_.run(); });
  io_.run();
  // Sessions still open keep the others busy; the listener is what ends serving.
  io_.stop();
  for (auto& t : more) t.join();
  return error_;
}

void ConnSplitter::Stop() {
  boost::asio::post(strand_, [this] { Shutdown(); });
}

void ConnSplitter::Shutdown() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  acceptRetry_.cancel();
  parkedWatch_.cancel(ec);
  CloseParked();
}

void ConnSplitter::Accept() {
  acceptor_.async_accept(
      io_, boost::asio::bind_executor(strand_, [this](boost::system::error_code ec, auto sock) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec) {
          AcceptFailed(ec);
          return;
        }
        if (const unsigned long failed = acceptFailures_.exchange(0); failed > 0) {
          SPDLOG_INFO("accepting connections again after {} failed attempts", failed);
        }
        acceptBackoff_ = std::chrono::milliseconds(0);
        Sniff(std::make_shared<boost::asio::ip::tcp::socket>(std::move(sock)));
        Accept();
      }));
}

void ConnSplitter::AcceptFailed(const boost::system::error_code& ec) {
  // A closed listener ends serving.
  if (!acceptor_.is_open()) {
    error_ = ec.message();
    Shutdown();
    return;
  }
  // Out of descriptors the pending connection stays queued and the listener
  // stays readable: retrying at once would spin. Wait, longer each time, and
  // say so once per episode.
  if (acceptFailures_++ == 0) SPDLOG_WARN("accept failed: {}; retrying with back-off", ec.message());
  acceptBackoff_ = acceptBackoff_.count() == 0 ? kAcceptBackoffMin : std::min(acceptBackoff_ * 2, kAcceptBackoffMax);
  acceptRetry_.expires_after(acceptBackoff_);
  acceptRetry_.async_wait([this](boost::system::error_code e) {
    if (!e && acceptor_.is_open()) Accept();
  });
}

void ConnSplitter::Sniff(SocketPtr sock) {
  sock->async_wait(boost::asio::ip::tcp::socket::wait_read, [this, sock](boost::system::error_code ec) {
    if (ec) return;  // the socket closes with its last reference
    Protocol p = Examine(sock->native_handle());
    if (p == Protocol::kUndecided) {
      Park(sock);
    } else {
      Dispatch(sock, p);
    }
  });
}

Protocol ConnSplitter::Examine(int fd) {
  std::array<char, kPeekMax> buf;
  ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return Protocol::kOther;  // closed before saying anything
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Protocol::kOther;  // reset or failed
    return HungUp(fd) ? Protocol::kOther : Protocol::kUndecided;
  }
  Protocol p = Classify(std::string_view(buf.data(), static_cast<size_t>(n)));
  // A peer that has closed will never complete its first bytes.
  if (p == Protocol::kUndecided && HungUp(fd)) return Protocol::kOther;
  return p;
}

void ConnSplitter::Dispatch(const SocketPtr& sock, Protocol p) {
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
    case Protocol::kUndecided:
      return;  // closed with its last reference
  }
}

void ConnSplitter::Park(SocketPtr sock) {
  const int fd = sock->native_handle();
  std::lock_guard lock(parkedMu_);
  if (stopped_) return;
  // Edge-triggered: the bytes already buffered report once, at registration,
  // and then only new bytes and the hang-up do.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  if (::epoll_ctl(parkedEpoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    SPDLOG_WARN("cannot wait for the first bytes of a connection: {}", std::strerror(errno));
    return;  // closed with its last reference
  }
  parked_.emplace(fd, std::move(sock));
}

void ConnSplitter::WatchParked() {
  parkedWatch_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
    if (ec || !acceptor_.is_open()) return;
    std::array<epoll_event, 64> events;
    int n = ::epoll_wait(parkedEpoll_, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      SocketPtr sock;
      {
        std::lock_guard lock(parkedMu_);
        auto it = parked_.find(fd);
        if (it == parked_.end()) continue;
        sock = it->second;
      }
      // Still registered while it is looked at, so no wake-up is lost; off
      // the list before it is handed over or closed.
      ++rechecks_;
      Protocol p = Examine(sock->native_handle());
      if (p == Protocol::kUndecided) continue;
      {
        std::lock_guard lock(parkedMu_);
        ::epoll_ctl(parkedEpoll_, EPOLL_CTL_DEL, fd, nullptr);
        parked_.erase(fd);
      }
      Dispatch(sock, p);
    }
    WatchParked();
  });
}

void ConnSplitter::CloseParked() {
  std::unordered_map<int, SocketPtr> closing;
  {
    std::lock_guard lock(parkedMu_);
    stopped_ = true;
    for (const auto& [fd, sock] : parked_) ::epoll_ctl(parkedEpoll_, EPOLL_CTL_DEL, fd, nullptr);
    closing.swap(parked_);
  }
}

}  // namespace oskel::net
