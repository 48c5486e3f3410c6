// The program's recvmsg, sendmsg and close, in place of the C library's.
//
// The contract these rely on, checked against gRPC 1.51.1 (the build stops
// on any other version, see the top-level CMakeLists.txt):
//
// - gRPC's posix TCP transport (tcp_posix.cc) reads a connection's socket
//   with recvmsg, writes it with sendmsg, and closes it with close, each
//   called through the dynamic linker from libgrpc. A program's own
//   definitions, exported (this target's link options), come first in the
//   linker's lookup, so libgrpc calls these.
// - It has at most one read of a socket in flight, and closes a socket only
//   once its transport, with every call on it, is gone.
// - It reads and writes non-blocking sockets, so neither call waits.
//
// Nothing else may be assumed: a descriptor can still be read or written on
// one thread while another closes it, and a connection's record, with its
// guard, is kept until no call of it is being checked (DescriptorTable). For
// a descriptor without a guard each is the system call and nothing more
// (for an HTTP/1 connection's, after a look at its record).
//
// Every close of the process, whoever makes it (gRPC, Asio, the C library's
// own fclose), also tells the connection table, once, before the descriptor
// is closed: a connection's record goes, with its guard, an accepted
// connection gives its share of the process's bound back, and its number
// cannot be taken by another descriptor meanwhile. For any other descriptor
// that costs two loads.
// Http2GuardActive() tells, at the server's start, whether these are the
// calls the process uses.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/net/connection_table.h"
#include "platform/net/h2_guard.h"

extern "C" ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  return oskel::net::GuardedRecvmsg(fd, msg, flags);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  return oskel::net::OnSendmsg(fd, msg, flags);
}

extern "C" int close(int fd) {
  oskel::net::Connections().OnClose(fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}
