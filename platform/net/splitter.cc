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
#include <memory>
#include <utility>

#include "platform/net/connection_table.h"

namespace oskel::net {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::array<std::string_view, 9> kMethods = {"GET ",     "POST ",    "PUT ",     "DELETE ", "HEAD ",
                                                      "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
constexpr size_t kFrameHeader = 9;
constexpr unsigned char kSettings = 0x4;
// The preface and the header of the frame after it.
constexpr size_t kPeekFirst = kPreface.size() + kFrameHeader;

// The payload length the frame header at `h` gives, if it is a SETTINGS
// frame's; else -1.
long SettingsLength(std::string_view h) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(h[i]); };
  if (byte(3) != kSettings) return -1;
  return static_cast<long>((std::uint32_t{byte(0)} << 16) | (std::uint32_t{byte(1)} << 8) | byte(2));
}

// `a` and `b` agree on their common length.
bool Agrees(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  return a.substr(0, n) == b.substr(0, n);
}

// A descriptor that is closed unless it is released first.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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
    if (first.size() < kPreface.size()) {
      undecided = true;
    } else {
      // The client's SETTINGS frame is part of its preface: the HTTP/2 side
      // gets the connection only with the whole of it.
      if (first.size() < kPeekFirst) return Protocol::kUndecided;
      const long settings = SettingsLength(first.substr(kPreface.size(), kFrameHeader));
      if (settings < 0 || static_cast<size_t>(settings) > kMaxSettingsPayload) return Protocol::kHttp2;
      return first.size() >= kPeekFirst + static_cast<size_t>(settings) ? Protocol::kHttp2 : Protocol::kUndecided;
    }
  }
  for (auto m : kMethods) {
    if (!Agrees(first, m)) continue;
    if (first.size() >= m.size()) return Protocol::kHttp1;
    undecided = true;
  }
  return undecided ? Protocol::kUndecided : Protocol::kOther;
}

ConnSplitter::ConnSplitter(boost::asio::io_context& io, unsigned short port)
    : io_(io),
      strand_(boost::asio::make_strand(io)),
      acceptor_(strand_),
      acceptRetry_(strand_),
      parkedWatch_(strand_),
      expiry_(strand_) {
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
  waiting_.clear();
  order_.clear();
}

unsigned short ConnSplitter::port() const { return acceptor_.local_endpoint().port(); }

ConnSplitter::Stats ConnSplitter::Snapshot() const {
  Stats s;
  {
    std::lock_guard lock(parkedMu_);
    s.undecided = waiting_.size();
  }
  s.rechecks = rechecks_.load();
  s.acceptFailures = acceptFailures_.load();
  s.expired = expired_.load();
  s.shedUndecided = shedUndecided_.load();
  s.shedIdle = shedIdle_.load();
  s.refused = refused_.load();
  return s;
}

std::string ConnSplitter::Serve(unsigned threads) {
  boost::asio::post(strand_, [this] {
    if (!acceptor_.is_open()) return;  // stopped before serving
    Accept();
    WatchParked();
  });
  // A handler that throws (a socket or timer the system had no descriptor
  // or memory for) is told and serving goes on, rather than end the process.
  auto run = [this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        SPDLOG_ERROR("a handler of the splitter failed: {}", e.what());
      }
    }
  };
  std::vector<std::thread> more;
  for (unsigned i = 1; i < threads; ++i) more.emplace_back(run);
  run();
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
  expiry_.cancel();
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
        auto accepted = std::make_shared<boost::asio::ip::tcp::socket>(std::move(sock));
        if (Admit(*accepted)) Sniff(std::move(accepted));
        Accept();
      }));
}

void ConnSplitter::Bound(ConnectionBounds bounds) {
  bounds_ = std::move(bounds);
  for (LineLimiter* l : {&expiredLines_, &shedLines_, &refusedLines_}) l->SetEvery(bounds_.line_every);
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
  acceptBackoff_ = acceptBackoff_.count() == 0 ? bounds_.accept_backoff_min
                                               : std::min(acceptBackoff_ * 2, bounds_.accept_backoff_max);
  acceptRetry_.expires_after(acceptBackoff_);
  acceptRetry_.async_wait([this](boost::system::error_code e) {
    if (!e && acceptor_.is_open()) Accept();
  });
}

namespace {

// Past the bound with nothing to shed: closed with a reset, so that the
// client is told at once.
void Refuse(boost::asio::ip::tcp::socket& sock) {
  const linger now{1, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  boost::system::error_code ignored;
  sock.close(ignored);
}

// A line, when the limiter lets one through: `line(since)` is given how
// many of each kind the limiter counts happened since the last such line,
// `counts` (this time's) included, so the counts of the lines held back are
// not lost; when no line comes after them, the limiter's summary tells them.
template <std::size_t N, class Line>
void WarnLine(LineLimiter& limiter, const std::array<std::uint64_t, N>& counts, Line&& line) {
  std::array<std::uint64_t, N> since{};
  if (!limiter.Admit(std::chrono::steady_clock::now(), counts, since)) return;
  for (std::size_t i = 0; i < N; ++i) since[i] += counts[i];
  SPDLOG_WARN("{}", line(since));
}

}  // namespace

bool ConnSplitter::Admit(boost::asio::ip::tcp::socket& sock) {
  const std::shared_ptr<ConnectionBudget>& budget = bounds_.connections;
  if (!budget) return true;
  bool admitted = budget->TryTake(1);
  unsigned long closed = 0;
  std::size_t shut = 0;
  // The least progressed first: those that have not said what they speak,
  // the oldest of them first. Each gives its share back as it is closed.
  while (!admitted && CloseOldestWaiting()) {
    ++closed;
    ++shedUndecided_;
    admitted = budget->TryTake(1);
  }
  if (!admitted) {
    // Then those that hold nothing. They close a moment later, when their
    // owners see the end; meanwhile new connections are let past the bound
    // by as many.
    ConnectionTable& table = Connections();
    auto past_bound = [&] { return budget->TryTake(1, std::min(table.Shedding(*budget), bounds_.past_bound)); };
    admitted = past_bound();
    if (!admitted && table.Shedding(*budget) < bounds_.past_bound) {
      shut = table.ShedIdle(*budget, bounds_.shed_at_once, bounds_.min_idle);
      if (shut > 0) admitted = past_bound();
    }
  }
  if (closed > 0 || shut > 0) {
    shedIdle_ += shut;
    WarnLine(shedLines_, std::array<std::uint64_t, 2>{closed, shut}, [&](const auto& since) {
      const std::uint64_t undecided = since[0], idle = since[1];
      std::string line = "connections at the process's bound of " + std::to_string(budget->Bound()) + ": ";
      if (undecided > 0) line += "closed " + std::to_string(undecided) + " undecided (the oldest first)";
      if (undecided > 0 && idle > 0) line += ", ";
      if (idle > 0) line += "shut down " + std::to_string(idle) + " idle (the longest silent first)";
      return line + " to accept new ones since the last such line";
    });
  }
  if (admitted && Connections().Add(sock.native_handle(), budget)) return true;
  std::string why;
  if (admitted) {
    budget->Give(1);
    why = "its descriptor is past what the connection table holds";
  } else {
    why = std::to_string(budget->Held()) + " connections held, the process's bound of " +
          std::to_string(budget->Bound()) + ", ";
    const std::uint64_t closing = Connections().Shedding(*budget);
    why += bounds_.past_bound > 0 && closing >= bounds_.past_bound
               ? std::to_string(closing) + " of them shed and still closing"
               : "none of them undecided or idle";
  }
  ++refused_;
  WarnLine(refusedLines_, std::array<std::uint64_t, 1>{1}, [&](const auto& since) {
    boost::system::error_code ec;
    const auto peer = sock.remote_endpoint(ec);
    return "refused " + std::to_string(since[0]) + " connections since the last such line, the last from " +
           (ec ? std::string("?") : peer.address().to_string(ec)) + ": " + why;
  });
  Refuse(sock);
  return false;
}

void ConnSplitter::Sniff(SocketPtr sock) {
  const int fd = sock->native_handle();
  {
    std::lock_guard lock(parkedMu_);
    if (stopped_) return;  // closed with its last reference
    order_.push_back(fd);
    waiting_[fd] = Waiting{sock, Clock::now(), std::prev(order_.end()), false};
  }
  ArmExpiry();
  sock->async_wait(boost::asio::ip::tcp::socket::wait_read,
                   boost::asio::bind_executor(strand_, [this, sock](boost::system::error_code ec) {
                     if (ec) return;  // closed, or the socket closes with its last reference
                     const int fd = sock->native_handle();
                     {
                       std::lock_guard lock(parkedMu_);
                       auto it = waiting_.find(fd);
                       if (it == waiting_.end() || it->second.sock != sock) return;
                     }
                     Protocol p = Examine(fd);
                     if (p == Protocol::kUndecided) {
                       Park(sock);
                     } else {
                       Unwait(fd);
                       Dispatch(sock, p);
                     }
                   }));
}

ConnSplitter::SocketPtr ConnSplitter::Unwait(int fd) {
  std::lock_guard lock(parkedMu_);
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return nullptr;
  if (it->second.parked) ::epoll_ctl(parkedEpoll_, EPOLL_CTL_DEL, fd, nullptr);
  order_.erase(it->second.pos);
  SocketPtr sock = std::move(it->second.sock);
  waiting_.erase(it);
  return sock;
}

bool ConnSplitter::CloseOldestWaiting() {
  int fd;
  {
    std::lock_guard lock(parkedMu_);
    if (order_.empty()) return false;
    fd = order_.front();
  }
  if (SocketPtr sock = Unwait(fd)) {
    boost::system::error_code ignored;
    sock->close(ignored);  // a wait still pending ends with it
  }
  return true;
}

void ConnSplitter::ArmExpiry() {
  if (bounds_.opening_limit.count() <= 0 || expiryArmed_) return;
  Clock::time_point oldest;
  {
    std::lock_guard lock(parkedMu_);
    if (order_.empty()) return;
    oldest = waiting_.at(order_.front()).since;
  }
  expiryArmed_ = true;
  expiry_.expires_at(oldest + bounds_.opening_limit);
  expiry_.async_wait([this](boost::system::error_code ec) {
    expiryArmed_ = false;
    if (ec || !acceptor_.is_open()) return;
    ExpireWaiting();
    ArmExpiry();
  });
}

void ConnSplitter::ExpireWaiting() {
  const Clock::time_point now = Clock::now();
  unsigned long closed = 0;
  for (;;) {
    int fd;
    {
      std::lock_guard lock(parkedMu_);
      if (order_.empty()) break;
      fd = order_.front();
      if (now - waiting_.at(fd).since < bounds_.opening_limit) break;
    }
    if (SocketPtr sock = Unwait(fd)) {
      ++closed;
      ++expired_;  // before its client can see the close
      boost::system::error_code ignored;
      sock->close(ignored);
    }
  }
  if (closed == 0) return;
  WarnLine(expiredLines_, std::array<std::uint64_t, 1>{closed}, [&](const auto& since) {
    const auto ms = bounds_.opening_limit.count();
    return "closed " + std::to_string(since[0]) +
           " connections since the last such line that sent neither an HTTP/1 method nor the HTTP/2 "
           "preface and SETTINGS within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  });
}

Protocol ConnSplitter::Examine(int fd) {
  // The preface and the SETTINGS frame's header first; the frame's payload
  // only when the header says how long it is.
  std::array<char, kPeekFirst + kMaxSettingsPayload> buf;
  ssize_t n = ::recv(fd, buf.data(), kPeekFirst, MSG_PEEK | MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(kPeekFirst) &&
      Classify(std::string_view(buf.data(), kPeekFirst)) == Protocol::kUndecided &&
      std::string_view(buf.data(), kPreface.size()) == kPreface) {
    n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  }
  if (n == 0) return Protocol::kOther;  // closed before saying anything
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Protocol::kOther;  // reset or failed
    return HungUp(fd) ? Protocol::kOther : Protocol::kUndecided;
  }
  Protocol p = Classify(std::string_view(buf.data(), static_cast<size_t>(n)));
  // A peer that has closed will never complete its first bytes. Nor does an
  // HTTP/2 client that has closed its side take part any more (the HTTP/2
  // server ends a connection once it reads its end): what it sent before
  // (a burst whose client has gone) is not worked through for nobody.
  if ((p == Protocol::kUndecided || p == Protocol::kHttp2) && HungUp(fd)) return Protocol::kOther;
  return p;
}

void ConnSplitter::Dispatch(const SocketPtr& sock, Protocol p) {
  switch (p) {
    case Protocol::kHttp2: {
      Connections().SetKind(sock->native_handle(), ConnKind::kHttp2);
      boost::system::error_code ignored;
      auto peer = sock->remote_endpoint(ignored);
      int one = 1;
      ::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sock->non_blocking(true, ignored);
      int fd = sock->release(ignored);
      if (fd < 0) return;
      if (!http2_) {
        ::close(fd);
        return;
      }
      // Off the strand, on any of the splitter's threads: an HTTP/2 server
      // may work through the connection's first bytes within the hand-over
      // (gRPC's does: its first reads, the calls they open, its first
      // writes), and accepting must not wait for that. A hand-over that
      // never runs (the splitter stopped first) closes the descriptor.
      boost::asio::post(io_, [handler = http2_, owned = std::make_shared<OwnedFd>(fd), peer] {
        handler(owned->Release(), peer);
      });
      return;
    }
    case Protocol::kHttp1:
      Connections().SetKind(sock->native_handle(), ConnKind::kHttp1);
      if (http1_) http1_(std::move(*sock));
      return;
    case Protocol::kOther:
    case Protocol::kUndecided:
      return;  // closed with its last reference
  }
}

void ConnSplitter::Park(const SocketPtr& sock) {
  const int fd = sock->native_handle();
  {
    std::lock_guard lock(parkedMu_);
    auto it = waiting_.find(fd);
    if (it == waiting_.end() || it->second.sock != sock) return;
    // Edge-triggered: the bytes already buffered report once, at
    // registration, and then only new bytes and the hang-up do.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    if (::epoll_ctl(parkedEpoll_, EPOLL_CTL_ADD, fd, &ev) == 0) {
      it->second.parked = true;
      return;
    }
  }
  SPDLOG_WARN("cannot wait for the first bytes of a connection: {}", std::strerror(errno));
  Unwait(fd);  // closed with its last reference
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
        auto it = waiting_.find(fd);
        if (it == waiting_.end() || !it->second.parked) continue;
        sock = it->second.sock;
      }
      // Still registered while it is looked at, so no wake-up is lost; off
      // the list before it is handed over or closed.
      ++rechecks_;
      Protocol p = Examine(sock->native_handle());
      if (p == Protocol::kUndecided) continue;
      Unwait(fd);
      Dispatch(sock, p);
    }
    WatchParked();
  });
}

void ConnSplitter::CloseParked() {
  std::unordered_map<int, Waiting> closing;
  {
    std::lock_guard lock(parkedMu_);
    stopped_ = true;
    for (const auto& [fd, w] : waiting_)
      if (w.parked) ::epoll_ctl(parkedEpoll_, EPOLL_CTL_DEL, fd, nullptr);
    closing.swap(waiting_);
    order_.clear();
  }
  for (auto& [fd, w] : closing) {
    boost::system::error_code ignored;
    w.sock->close(ignored);
  }
}

}  // namespace oskel::net
