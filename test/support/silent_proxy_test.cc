#include "test/support/silent_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "test/support/eventually.h"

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
  ::listen(fd, 16);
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

// A client connected through the proxy and the server's end of it.
struct Link {
  int client = -1;
  int server = -1;
};

// A word sent from each end reaches the other.
::testing::AssertionResult passesBothWays(const Link& l) {
  if (l.client < 0 || l.server < 0) return ::testing::AssertionFailure() << "not connected";
  for (auto [from, to, word] : {std::tuple{l.client, l.server, "ping"}, std::tuple{l.server, l.client, "pong"}}) {
    if (::send(from, word, 4, MSG_NOSIGNAL) != 4) return ::testing::AssertionFailure() << "cannot send " << word;
    if (!readable(to, 10000)) return ::testing::AssertionFailure() << word << " did not arrive";
    if (const std::string got = readSome(to); got != word) return ::testing::AssertionFailure() << "got " << got;
  }
  return ::testing::AssertionSuccess();
}

class SilentProxyTest : public ::testing::Test {
 protected:
  SilentProxyTest() : listener_(listenLoopback(port_)), proxy_("127.0.0.1", port_) {}
  ~SilentProxyTest() override {
    for (int fd : open_) ::close(fd);
    ::close(listener_);
  }

  int dial() {
    const int fd = dialLoopback(proxy_.Port());
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  // A connection through the proxy, as the server accepted it.
  Link link() {
    Link l;
    l.client = dial();
    if (l.client < 0 || !readable(listener_, 10000)) return l;
    l.server = ::accept(listener_, nullptr, nullptr);
    if (l.server >= 0) open_.push_back(l.server);
    return l;
  }
  // Returns once the proxy has gone through a whole round of its loop that
  // began after this was called: it accepts one connection a round, so the
  // first of two connections made now is accepted in a round that has ended
  // once the second is accepted. Bytes that reached it before were forwarded
  // in that round, unless they are held.
  bool roundPassed() {
    for (int i = 0; i < 2; ++i) {
      const int before = proxy_.Accepted();
      if (dial() < 0 || !Eventually([&] { return proxy_.Accepted() > before; })) return false;
    }
    return true;
  }

  int port_ = 0;
  int listener_;
  SilentProxy proxy_;
  std::vector<int> open_;
};

TEST_F(SilentProxyTest, ForwardsHoldsWhileSilentAndDeliversWhatQueuedOnResume) {
  Link a = link();
  ASSERT_GE(a.server, 0);
  EXPECT_TRUE(passesBothWays(a));

  proxy_.GoSilent();
  ASSERT_EQ(::send(a.server, "late", 4, MSG_NOSIGNAL), 4);
  // A connection made while silent is accepted and held too.
  const int b = dial();
  ASSERT_GE(b, 0);
  ASSERT_EQ(::send(b, "new", 3, MSG_NOSIGNAL), 3);
  ASSERT_TRUE(roundPassed());
  // The proxy dialled the server for each connection in turn: b's is the
  // first the server has not accepted yet.
  ASSERT_TRUE(readable(listener_, 10000));
  const int bServer = ::accept(listener_, nullptr, nullptr);
  ASSERT_GE(bServer, 0);
  open_.push_back(bServer);
  // Neither data nor an end reaches either side.
  EXPECT_FALSE(readable(a.client, 0));
  EXPECT_FALSE(readable(bServer, 0));

  proxy_.Resume();
  ASSERT_TRUE(readable(a.client, 10000));
  EXPECT_EQ(readSome(a.client), "late");
  ASSERT_TRUE(readable(bServer, 10000));
  EXPECT_EQ(readSome(bServer), "new");
  EXPECT_EQ(proxy_.Accepted(), 4);
}

TEST_F(SilentProxyTest, SilenceOpenHoldsTheOpenConnectionsAndForwardsNewOnes) {
  Link a = link();
  ASSERT_GE(a.server, 0);
  proxy_.SilenceOpen();
  ASSERT_EQ(::send(a.server, "late", 4, MSG_NOSIGNAL), 4);
  ASSERT_EQ(::send(a.client, "held", 4, MSG_NOSIGNAL), 4);
  // A new connection passes both ways; the round that forwarded it would
  // have forwarded the held bytes too.
  Link b = link();
  ASSERT_GE(b.server, 0);
  EXPECT_TRUE(passesBothWays(b));
  EXPECT_FALSE(readable(a.client, 0));
  EXPECT_FALSE(readable(a.server, 0));

  proxy_.Resume();
  ASSERT_TRUE(readable(a.client, 10000));
  EXPECT_EQ(readSome(a.client), "late");
  ASSERT_TRUE(readable(a.server, 10000));
  EXPECT_EQ(readSome(a.server), "held");
  EXPECT_EQ(proxy_.Accepted(), 2);
}

}  // namespace
}  // namespace oskel::testing
