/*
 * Turns one SocketBounds into settings by two routes: keyword strings that libpq applies itself
 * while it connects, and options set directly on a descriptor that is already open. Both routes
 * raise the idle time, the interval and the probe count to at least 1 and the user timeout to at
 * least 0. The connect timeout exists on the libpq route only, because an open socket has nothing
 * left to connect.
 */
#include "pkg/client/db/socket_bounds.h"

#include <algorithm>

#include "platform/net/tcp_keepalive.h"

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
    // Moving out of kv is fine: the loop keeps the returned vector alive, and nothing reads the
    // pair again.
    if (!given) conninfo.push_back(std::move(kv));
  }
}

bool ApplySocketBounds(int fd, const SocketBounds& b) {
  return net::SetTcpKeepalive(fd, {std::chrono::seconds(std::max<long long>(1, b.KeepaliveIdle.count())),
                                   std::chrono::seconds(std::max<long long>(1, b.KeepaliveInterval.count())),
                                   std::max(1, b.KeepaliveCount),
                                   std::chrono::milliseconds(std::max<long long>(0, b.UserTimeout.count()))});
}

}  // namespace oskel::client::db
