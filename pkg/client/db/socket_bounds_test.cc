/*
 * Checks both routes from SocketBounds to a setting: the keywords merged into a parsed PostgreSQL
 * connection string, and the options read back from real sockets. No server is needed, as the
 * sockets are never connected.
 */
#include "pkg/client/db/socket_bounds.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "pkg/client/db/dsn.h"

namespace oskel::client::db {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A value the connection string gives wins; the others are added.
TEST(SocketBounds, LibpqKeywordsFillOnlyWhatTheConnectionStringLeavesOpen) {
  auto [cfg, err] = ParsePostgresDSN("host=db user=u password=secret connect_timeout=5 keepalives=0");
  ASSERT_FALSE(err) << err.Text();
  AddMissingSocketKeywords(cfg.Conninfo, SocketBounds{});
  // The comparison includes order: the five given pairs keep their places, and the four absent
  // keywords follow in the order LibpqSocketKeywords lists them.
  EXPECT_EQ(cfg.Conninfo, (Pairs{{"host", "db"},
                                 {"user", "u"},
                                 {"password", "secret"},
                                 {"connect_timeout", "5"},
                                 {"keepalives", "0"},
                                 {"keepalives_idle", "30"},
                                 {"keepalives_interval", "10"},
                                 {"keepalives_count", "3"},
                                 {"tcp_user_timeout", "30000"}}));
  // libpq's floor of two seconds for the connect timeout.
  SocketBounds tight;
  tight.Connect = std::chrono::seconds(1);
  // front() relies on connect_timeout being the first keyword in the list.
  EXPECT_EQ(LibpqSocketKeywords(tight).front(), (std::pair<std::string, std::string>{"connect_timeout", "2"}));
}

TEST(SocketBounds, TcpSocketsGetKeepaliveAndUserTimeoutUnixSocketsAreLeftAlone) {
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(ApplySocketBounds(tcp, SocketBounds{}));
  int v = 0;
  socklen_t len = sizeof v;
  // Asking the kernel shows that the option took effect, which the return value alone would not.
  getsockopt(tcp, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
  EXPECT_EQ(v, 1);
  getsockopt(tcp, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
  EXPECT_EQ(v, 30);
  getsockopt(tcp, IPPROTO_TCP, TCP_USER_TIMEOUT, &v, &len);
  EXPECT_EQ(v, 30000);
  ::close(tcp);
  int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // A Unix socket has no TCP options, so true here means skipped, not set.
  EXPECT_TRUE(ApplySocketBounds(local, SocketBounds{}));
  ::close(local);
}

}  // namespace
}  // namespace oskel::client::db
