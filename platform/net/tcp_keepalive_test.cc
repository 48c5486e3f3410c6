#include "platform/net/tcp_keepalive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oskel::net {
namespace {

using namespace std::chrono_literals;

struct Options {
  int keepalive = -1, idle = -1, interval = -1, count = -1;
  unsigned int userTimeout = 0;
  bool operator==(const Options&) const = default;
};

Options Read(int fd) {
  Options o;
  socklen_t l = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &o.keepalive, &l);
  l = sizeof(int);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.idle, &l);
  l = sizeof(int);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.interval, &l);
  l = sizeof(int);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &o.count, &l);
  l = sizeof(unsigned int);
  getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &o.userTimeout, &l);
  return o;
}

// What a TCP socket holds afterwards; a zero setting leaves the socket's own.
TEST(TcpKeepalive, SetsWhatItIsGivenOnTcpSockets) {
  const int fresh = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fresh, 0);
  const Options system = Read(fresh);
  ::close(fresh);
  struct Case {
    const char* name;
    TcpKeepalive settings;
    Options want;
  } cases[] = {
      {"all", {30s, 10s, 3, 30000ms}, {1, 30, 10, 3, 30000}},
      {"other values", {7s, 3s, 4, 12500ms}, {1, 7, 3, 4, 12500}},
      {"probes with the system's interval and count", {5s, 0s, 0, 0ms}, {1, 5, system.interval, system.count, 0}},
      {"no keepalive, a user timeout", {0s, 3s, 4, 2000ms}, {0, system.idle, system.interval, system.count, 2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int family : {AF_INET, AF_INET6}) {
      const int fd = ::socket(family, SOCK_STREAM, 0);
      if (fd < 0) continue;  // no IPv6 here
      EXPECT_TRUE(SetTcpKeepalive(fd, c.settings));
      EXPECT_EQ(Read(fd), c.want);
      ::close(fd);
    }
  }
}

TEST(TcpKeepalive, LeavesUnixSocketsAloneAndReportsABadDescriptor) {
  const int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(local, 0);
  EXPECT_TRUE(SetTcpKeepalive(local, {30s, 10s, 3, 30000ms}));
  int keepalive = -1;
  socklen_t l = sizeof keepalive;
  getsockopt(local, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &l);
  EXPECT_EQ(keepalive, 0);
  ::close(local);
  EXPECT_FALSE(SetTcpKeepalive(-1, {30s, 10s, 3, 30000ms}));
}

}  // namespace
}  // namespace oskel::net
