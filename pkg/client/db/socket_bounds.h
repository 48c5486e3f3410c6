#pragma once
// How long a database socket may wait on a peer that went away without a
// word (a frozen host, a middlebox that lost the connection): a bound on
// connecting, TCP keepalive probes on an idle connection, and a TCP user
// timeout on data the peer never acknowledges. They do not bound a peer that
// acknowledges and never answers: a statement in flight needs a bound of the
// client's own as well.
//
//   for (auto& [k, v] : LibpqSocketKeywords(SocketBounds{})) ... // absent keywords only
//   ApplySocketBounds(mysql_get_socket(conn), SocketBounds{});    // after connecting

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace oskel::client::db {

struct SocketBounds {
  std::chrono::seconds Connect{10};
  std::chrono::seconds KeepaliveIdle{30};
  std::chrono::seconds KeepaliveInterval{10};
  int KeepaliveCount = 3;
  std::chrono::milliseconds UserTimeout{30000};
};

// The libpq connection keywords of the bounds: connect_timeout, keepalives,
// keepalives_idle, keepalives_interval, keepalives_count, tcp_user_timeout.
std::vector<std::pair<std::string, std::string>> LibpqSocketKeywords(const SocketBounds& bounds);

// `conninfo` with every keyword of LibpqSocketKeywords that it does not set
// already (a value the connection string gives wins).
void AddMissingSocketKeywords(std::vector<std::pair<std::string, std::string>>& conninfo, const SocketBounds& bounds);

// Sets keepalive and the user timeout on a connected socket; a socket that
// is not TCP (a Unix socket) is left alone. False when a setting failed.
bool ApplySocketBounds(int fd, const SocketBounds& bounds);

}  // namespace oskel::client::db
