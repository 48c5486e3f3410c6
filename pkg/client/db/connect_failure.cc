/*
 * Puts the cause of a failed connect into words, either from the error number at the end of a
 * driver message or by making a short TCP connect to see how it fails. An empty string means no
 * cause was found, so callers can try the first way and fall back to the second.
 */
#include "pkg/client/db/connect_failure.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace oskel::client::db {
namespace {

std::string SystemText(int error) {
  char buf[256];
  // This form of strerror_r returns the text's address, which need not be buf, so the result is
  // what gets read.
  std::string text = strerror_r(error, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string SystemErrorReason(std::string_view message) {
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.remove_suffix(1);
  if (message.empty() || message.back() != ')') return {};
  const size_t open = message.rfind('(');
  // Rejects "()" with nothing between the parentheses.
  if (open == std::string_view::npos || open + 2 > message.size() - 1) return {};
  int number = 0;
  for (char c : message.substr(open + 1, message.size() - open - 2)) {
    // Testing the size before multiplying keeps number at 1000009 or less, so int cannot overflow.
    // A minus sign fails the digit test, so "(-2)" gives no reason.
    if (!std::isdigit(static_cast<unsigned char>(c)) || number > 100000) return {};
    number = number * 10 + (c - '0');
  }
  if (number <= 0 || number == EINPROGRESS) return {};
  return SystemText(number);
}

std::string TcpConnectFailure(const std::string& host, int port, std::chrono::milliseconds bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return {};
  std::string reason;
  // Non-blocking, so that poll rather than the system's own connect timeout limits the wait.
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd >= 0) {
    int error = 0;
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        error = 0;
        if (::poll(&p, 1, static_cast<int>(bound.count())) == 1) {
          socklen_t len = sizeof error;
          // Once the socket is writable the connect has finished, and SO_ERROR holds its result, 0
          // for success. A poll that times out leaves error at 0 and the reason empty.
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = 0;
        }
      }
    }
    if (error != 0) reason = SystemText(error);
    ::close(fd);
  }
  freeaddrinfo(found);
  return reason;
}

}  // namespace oskel::client::db
