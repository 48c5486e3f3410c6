#pragma once
// TCP keepalive and the TCP user timeout of one connected socket: probes on
// a connection idle for `idle`, every `interval`, `count` of them before it
// ends; data sent and unacknowledged for `userTimeout` ends it as well.
// Together they end a connection whose peer went away without a word (a
// frozen host, a lost route); a peer that acknowledges and never answers is
// not ended by them.
//
//   net::SetTcpKeepalive(fd, {std::chrono::seconds(30), std::chrono::seconds(10), 3,
//                             std::chrono::milliseconds(30000)});

#include <chrono>

namespace oskel::net {

struct TcpKeepalive {
  // Probes after this long without traffic; zero leaves keepalive (and the
  // two settings below) as the socket has it.
  std::chrono::seconds idle{0};
  std::chrono::seconds interval{0};  // between probes; zero: the system's
  int count = 0;                     // unanswered probes that end the connection; zero: the system's
  std::chrono::milliseconds userTimeout{0};  // zero: the system's
};

// Sets `settings` on `fd`. A socket that is not TCP (a Unix socket) is left
// alone and counts as done. False when the socket could not be looked at or
// refused a setting; the settings it took stay.
bool SetTcpKeepalive(int fd, const TcpKeepalive& settings);

}  // namespace oskel::net
