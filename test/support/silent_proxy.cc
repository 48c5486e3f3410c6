/*
 * Relays bytes between clients on loopback and a target server, and on request stops relaying
 * while the connections stay open. One thread runs it all in a poll loop over a wake pipe, the
 * listener and both sockets of every pair that is not silent. The public calls don't touch that
 * state: they queue a change under the mutex, write to the pipe and wait until the loop reports it
 * made. When such a call returns, the change is therefore in force.
 */
#include "test/support/silent_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

namespace oskel::testing {

namespace {

// Tries the addresses in the resolver's order and returns the first that connects, or -1 when none
// does.
int connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Lives on the stack of run and is used by that thread alone, so it needs no lock; its destructor
// closes the pairs still open when the loop ends.
struct SilentProxy::Loop {
  struct Pair {
    int client = -1;
    int upstream = -1;
    bool silent = false;
  };
  std::vector<Pair> pairs;
  bool silentNew = false;  // connections accepted from now on start silent
  bool refuseNew = false;  // connections accepted from now on are closed at once

  ~Loop() {
    for (auto& p : pairs) closePair(p);
  }
  static void closePair(Pair& p) {
    if (p.client >= 0) ::close(p.client);
    if (p.upstream >= 0) ::close(p.upstream);
    // -1 marks the pair as closed: run skips its other side and drops it at the end of the round.
    p.client = p.upstream = -1;
  }
  void make(Change change) {
    switch (change) {
      case Change::kSilenceAll:
        silentNew = true;
        refuseNew = false;
        for (auto& p : pairs) p.silent = true;
        break;
      case Change::kSilenceOpen:
        // The flags for new connections stay as they are, so a client that reconnects may still be
        // served.
        for (auto& p : pairs) p.silent = true;
        break;
      case Change::kSilenceNew:
        silentNew = true;
        refuseNew = false;
        break;
      case Change::kRefuseNew:
        // Open pairs go on as before. silentNew is kept but has no effect meanwhile, as run checks
        // refusal first.
        refuseNew = true;
        break;
      case Change::kResume:
        silentNew = refuseNew = false;
        // Bytes that waited in the kernel's socket buffers during the silence are relayed once the
        // pair is polled again.
        for (auto& p : pairs) p.silent = false;
        break;
    }
  }
};

SilentProxy::SilentProxy(std::string targetHost, int targetPort) : host_(std::move(targetHost)), targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("silent proxy: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("silent proxy: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // Non-blocking at both ends: run drains the pipe until a read fails, and wake must not block on
  // a full one.
  if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("silent proxy: pipe failed");
  }
  // Started last, because run uses the listener and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

SilentProxy::~SilentProxy() {
  // Set before the wake so that the woken loop sees it; the descriptors are closed only after the
  // join, when the loop no longer polls them.
  stop_ = true;
  wake();
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

void SilentProxy::GoSilent() { apply(Change::kSilenceAll); }

void SilentProxy::SilenceOpen() { apply(Change::kSilenceOpen); }

void SilentProxy::SilenceNew() { apply(Change::kSilenceNew); }

void SilentProxy::RefuseNew() { apply(Change::kRefuseNew); }

void SilentProxy::Resume() { apply(Change::kResume); }

void SilentProxy::apply(Change change) {
  std::unique_lock<std::mutex> lock(mu_);
  changes_.push_back(change);
  // A ticket for this change: if asked_ goes from 4 to 5, the wait ends once made_ is at least 5.
  // One round may make the changes of several callers and release them together.
  const long ask = ++asked_;
  wake();
  seen_.wait(lock, [&] { return made_ >= ask || stop_; });
}

void SilentProxy::wake() {
  char c = 1;
  // The result can be ignored when the pipe is full, since the bytes already in it wake poll just
  // as well.
  [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &c, 1);
}

void SilentProxy::run() {
  Loop loop;
  std::vector<pollfd> fds;
  std::vector<size_t> polled;  // the pair of each pair of entries in `fds` after the first two
  while (!stop_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Change c : changes_) loop.make(c);
      changes_.clear();
      // Under the same lock as the queue, so made_ covers exactly the changes taken so far.
      made_ = asked_;
    }
    seen_.notify_all();
    fds.clear();
    polled.clear();
    fds.push_back({wakeFds_[0], POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (size_t i = 0; i < loop.pairs.size(); ++i) {
      // Left out of poll, a silent pair has neither its data nor its close noticed: both peers see
      // an open connection that never answers.
      if (loop.pairs[i].silent) continue;
      polled.push_back(i);
      fds.push_back({loop.pairs[i].client, POLLIN, 0});
      fds.push_back({loop.pairs[i].upstream, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      char buf[64];
      // Emptied completely, or poll would return at once in the next round.
      while (::read(wakeFds_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0 && loop.refuseNew) {
        ++accepted_;
        ::close(client);
      } else if (client >= 0) {
        ++accepted_;
        int upstream = connectTo(host_, targetPort_);
        if (upstream < 0) {
          ::close(client);
        } else {
          int one = 1;
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // The upstream connection is made even for a pair that starts silent, so Resume can
          // begin relaying on it.
          loop.pairs.push_back({client, upstream, loop.silentNew});
        }
      }
    }
    // Pairs accepted in this round have no entry yet: they are served next round.
    for (size_t k = 0; k < polled.size(); ++k) {
      auto& p = loop.pairs[polled[k]];
      // The client check ends the loop if the first side closed the pair, whose descriptors are
      // then -1.
      for (int side = 0; side < 2 && p.client >= 0; ++side) {
        // Entries 0 and 1 are the pipe and the listener, so k = 1 has its client at 4 and its
        // upstream at 5.
        if (!fds[2 + 2 * k + static_cast<size_t>(side)].revents) continue;
        const int from = side == 0 ? p.client : p.upstream;
        const int to = side == 0 ? p.upstream : p.client;
        char buf[65536];
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The end of one side closes both; a half-closed connection is not carried on.
        if (n <= 0 || !writeAll(to, buf, static_cast<size_t>(n))) Loop::closePair(p);
      }
    }
    // Closed pairs are removed only now, because polled holds indexes into loop.pairs that an
    // earlier removal would shift.
    std::vector<Loop::Pair> open;
    for (auto& p : loop.pairs)
      if (p.client >= 0) open.push_back(p);
    loop.pairs = std::move(open);
  }
}

}  // namespace oskel::testing
