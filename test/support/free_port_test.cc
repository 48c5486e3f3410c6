#include "test/support/free_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

namespace oskel::testing {
namespace {

// A TCP socket, optionally with SO_REUSEADDR, bound to `port` on every IPv4
// address; -1 when the bind is refused.
int BindTo(int port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// While held, the port is no one else's: a bind without SO_REUSEADDR is
// refused and no bind to port 0 is given it; a server binding it with
// SO_REUSEADDR takes it over and accepts on it.
TEST(FreePort, HeldUntilTheServerTakesIt) {
  FreePort port;
  ASSERT_GT(port.Port(), 0);
  EXPECT_EQ(BindTo(port.Port(), false), -1);
  std::set<int> others;
  for (int i = 0; i < 200; ++i) {
    FreePort other;
    others.insert(other.Port());
  }
  EXPECT_EQ(others.count(port.Port()), 0u);

  int server = BindTo(port.Port(), true);
  ASSERT_GE(server, 0);
  ASSERT_EQ(::listen(server, 1), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port.Port()));
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = ::accept(server, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  for (int fd : {accepted, client, server}) ::close(fd);
}

}  // namespace
}  // namespace oskel::testing
