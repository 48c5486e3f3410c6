/*
 * Relays a single client to the server on its own thread until one side ends or the proxy is
 * destroyed. Client bytes are passed on as they come, while server bytes are read only as fast as
 * the rate allows, so the rest backs up into the server's socket.
 */
#include "test/support/steady_reader_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace oskel::testing {

int ConnectWithSmallReceiveBuffer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

SteadyReaderProxy::SteadyReaderProxy(int server_port, std::size_t rate) : server_port_(server_port), rate_(rate) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_, 1);
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, since Run uses the listener; the port is known by then too.
  thread_ = std::thread([this] { Run(); });
}

SteadyReaderProxy::~SteadyReaderProxy() {
  // The polls time out after 50 ms before a client comes and 10 ms while relaying, so the thread
  // sees the flag without traffic. It must be joined before the listener it polls is closed.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void SteadyReaderProxy::Run() {
  pollfd l{listener_, POLLIN, 0};
  while (!stop_ && ::poll(&l, 1, 50) <= 0) {
  }
  if (stop_) return;
  const int client = ::accept(listener_, nullptr, nullptr);
  const int server = ConnectWithSmallReceiveBuffer(server_port_);
  if (server < 0) return;
  const auto start = std::chrono::steady_clock::now();
  std::size_t forwarded = 0;
  char buf[65536];
  auto writeAll = [](int fd, const char* p, ssize_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= w;
    }
    return true;
  };
  while (!stop_) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The allowance counts from the start: at 1000 bytes a second, after 2.5 s with 2400
    // forwarded, 100 may pass. Time the server leaves unused adds up, but one round takes at most
    // 65536 bytes.
    const std::size_t allowed = static_cast<std::size_t>(elapsed * static_cast<double>(rate_));
    const std::size_t may = allowed > forwarded ? std::min(allowed - forwarded, sizeof buf) : 0;
    // With nothing allowed, waiting server data must not wake the poll, or the loop would spin.
    pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(may > 0 ? POLLIN : 0), 0}};
    if (::poll(p, 2, 10) < 0) break;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(server, buf, n)) break;
    }
    if (may > 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(server, buf, may, 0);
      if (n <= 0 || !writeAll(client, buf, n)) break;
      forwarded += static_cast<std::size_t>(n);
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace oskel::testing
