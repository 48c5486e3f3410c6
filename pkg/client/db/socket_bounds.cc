#include "pkg/client/db/socket_bounds.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace oskel::client::db {

std::vector<std::pair<std::string, std::string>> LibpqSocketKeywords(const SocketBounds& b) {
  // libpq takes whole seconds (at least 2 for connect_timeout) and
  // milliseconds for the user timeout.
  return {
      {"connect_timeout", std::to_string(std::max<long long>(2, b.Connect.count()))},
      {"keepalives", "1"},
      {"keepalives_idle", std::to_string(std::max<long long>(1, b.KeepaliveIdle.count()))},
      {"keepalives_interval", std::to_string(std::max<long long>(1, b.KeepaliveInterval.count()))},
      {"keepalives_count", std::to_string(std::max(1, b.KeepaliveCount))},
      {"tcp_user_timeout", std::to_string(std::max<long long>(0, b.UserTimeout.count()))},
  };
}

void AddMissingSocketKeywords(std::vector<std::pair<std::string, std::string>>& conninfo, const SocketBounds& bounds) {
  for (auto& kv : LibpqSocketKeywords(bounds)) {
    const bool given = std::any_of(conninfo.begin(), conninfo.end(), [&](const auto& c) { return c.first == kv.first; });
    if (!given) conninfo.push_back(std::move(kv));
  }
}

bool ApplySocketBounds(int fd, const SocketBounds& b) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return true;
  const int on = 1;
  const int idle = static_cast<int>(std::max<long long>(1, b.KeepaliveIdle.count()));
  const int interval = static_cast<int>(std::max<long long>(1, b.KeepaliveInterval.count()));
  const int count = std::max(1, b.KeepaliveCount);
  const unsigned int user = static_cast<unsigned int>(std::max<long long>(0, b.UserTimeout.count()));
  bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
  ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 && ok;
  ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 && ok;
  ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0 && ok;
  ok = setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user, sizeof user) == 0 && ok;
  return ok;
}

}  // namespace oskel::client::db
