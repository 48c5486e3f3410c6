/*
 * Reserves a port by binding a socket to port 0 on every IPv4 address and reading back, with
 * getsockname, the number the kernel chose.
 */
#include "test/support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace oskel::testing {

FreePort::FreePort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // close may overwrite errno, so the code is saved first; a throwing constructor runs no
    // destructor, hence the close here.
    const int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::system_category(), "reserving a free port");
  }
  port_ = ntohs(a.sin_port);
}

FreePort::~FreePort() { ::close(fd_); }

}  // namespace oskel::testing
