#include "platform/net/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace oskel::net {

bool SetTcpKeepalive(int fd, const TcpKeepalive& s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return true;
  bool ok = true;
  auto set = [&](int level, int name, const auto& value) {
    ok = setsockopt(fd, level, name, &value, sizeof value) == 0 && ok;
  };
  if (s.idle.count() > 0) {
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(s.idle.count()));
    if (s.interval.count() > 0) set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(s.interval.count()));
    if (s.count > 0) set(IPPROTO_TCP, TCP_KEEPCNT, s.count);
  }
  if (s.userTimeout.count() > 0) set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<unsigned int>(s.userTimeout.count()));
  return ok;
}

}  // namespace oskel::net
