#include "test/support/silent_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace oskel::testing {
namespace {

// A listening loopback socket and its port.
int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `fd` becomes readable within `ms`.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

std::string readSome(int fd) {
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SilentProxy, ForwardsHoldsWhileSilentAndDeliversWhatQueuedOnResume) {
  int port = 0;
  const int server = listenLoopback(port);
  SilentProxy proxy("127.0.0.1", port);
  const int client = dialLoopback(proxy.Port());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(readable(server, 10000));
  const int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  ASSERT_EQ(::send(client, "ping", 4, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(readable(accepted, 10000));
  EXPECT_EQ(readSome(accepted), "ping");
  ASSERT_EQ(::send(accepted, "pong", 4, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(readable(client, 10000));
  EXPECT_EQ(readSome(client), "pong");

  proxy.GoSilent();
  ASSERT_EQ(::send(accepted, "late", 4, MSG_NOSIGNAL), 4);
  // Neither data nor an end reaches the client while the proxy is silent.
  EXPECT_FALSE(readable(client, 200));

  proxy.Resume();
  ASSERT_TRUE(readable(client, 10000));
  EXPECT_EQ(readSome(client), "late");
  EXPECT_EQ(proxy.Accepted(), 1);
  ::close(client);
  ::close(accepted);
  ::close(server);
}

}  // namespace
}  // namespace oskel::testing
