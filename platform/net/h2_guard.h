#pragma once

// The HTTP/2 guard's socket side: bounds on what HTTP/2 clients may make the
// server behind them hold, whatever frames they send. The server reads and
// writes the client's socket itself; what it reads of a socket handed over
// through GuardHttp2 is checked on the way in (ClientFrames, h2_checker.h),
// before the server sees a byte of it. Only the 9-byte headers of the
// client's frames are read.
//
// Past a bound the client is sent a GOAWAY (ENHANCE_YOUR_CALM) when the
// server's side of the stream stands between two frames, the read fails
// with ECONNRESET so the server drops the connection, and a warning line
// says why (at most one every so often, with a count of the others: see
// Http2Limits::line_every).
//
// For the process as a whole: the streams the guard saw open and not yet
// end (OpenStreams, h2_streams.h) are counted across all connections in the
// call budget the server passes in. Past its bound a new stream is refused
// at once: the client is sent RST_STREAM (REFUSED_STREAM), and the server
// never makes a call of it.
//
// What does not progress is cut. A stream whose request has not all come
// within its time limit, or one shed at the call budget's bound for a
// connection that holds few (StreamLimits, h2_streams.h), is reset towards
// the client (RST_STREAM, CANCEL, with a PING after it) and towards the
// server, with a RST_STREAM put at the head of the server's next read of the
// connection; a connection that sends nothing the server would read, so
// that it cannot be told, ends. One thread sweeps the guarded connections
// every so often for this (Http2Limits::sweep_every), and ends at once a
// connection whose client has hung up: the server would only work through
// what it sent before, for nobody. A read ends such a connection too, once
// after the server's first write (a client that closed with bytes still
// queued resets the connection when the server writes) and at every read
// while the calls are at half their bound or more. Nothing of the guard's
// own goes out before the server's first bytes, its preface.
//
// How the reads are seen: the program defines the C library's `recvmsg`,
// `sendmsg` and `close` (socket_calls.cc, a target of its own), which call
// GuardedRecvmsg and OnSendmsg below, and the connection table's OnClose
// (connection_table.h), whose record of a connection holds its guard. OnRecvmsg also sees the reads that
// find nothing (EAGAIN), and the count of bytes still queued that the kernel
// sends with a read when asked (TCP_INQ): with them the guard knows when the
// server's socket read dry, as the server knows it. For a descriptor no
// guard was set on they are the system calls and nothing more. A descriptor's guard is
// freed with its record, only once no read or write of it is being checked
// (DescriptorTable). The server's frames are counted, to know where they
// begin and which streams end, and one kind is left out: a header block or
// a reset on a stream that has already ended (OpenStreams::ServerMaySend),
// so that every stream ends once on the wire whoever ended its call first
// (WriteFilter, h2_write_filter.h). The server must then not use a header
// table for what it sends (for gRPC: GRPC_ARG_HTTP2_HPACK_TABLE_SIZE_ENCODER
// 0), or a block left out would leave the client's table out of step.

#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <memory>

#include "platform/net/budget.h"
#include "platform/net/h2_checker.h"
#include "platform/net/h2_streams.h"

namespace oskel::net {

// Sets a guard on the HTTP/2 connection `client` (a connected socket whose
// preface is still unread) and returns it, to be handed to the HTTP/2 server,
// which then owns it. Its streams are counted in `calls`, which the guard
// keeps for as long as the connection's descriptor is open (it may outlive
// whoever made the budget: gRPC closes descriptors after its shutdown).
// Returns -1, with `client` closed, when it cannot be
// guarded: the descriptor is past what the guard's table holds, or the
// process does not use the guard's socket calls.
int GuardHttp2(int client, const boost::asio::ip::tcp::endpoint& peer, const Http2Limits& limits,
               std::shared_ptr<CallBudget> calls);

// Whether the process's recvmsg, sendmsg and close are the guard's (those
// of socket_calls.cc, exported by the program), so that guards take effect.
bool Http2GuardActive();

// What the program's socket calls do beside the system call. OnRecvmsg gets
// the result `n` of the system call; each returns what the call returns.
// GuardedRecvmsg is the whole recvmsg: the system call, OnRecvmsg, and
// before them the guard's own frames for the server, if it owes any
// (streams it cut, see below).
ssize_t GuardedRecvmsg(int fd, msghdr* msg, int flags);
ssize_t OnRecvmsg(int fd, msghdr* msg, int flags, ssize_t n);
ssize_t OnSendmsg(int fd, const msghdr* msg, int flags);

// The HTTP/2 server began a call of the connection on descriptor `fd`, or
// finished it (OpenStreams::ServerCalls): the guard holds the server's calls
// in the call budget for as long as the server does. A call's mark knows its
// connection, so that a call finished after its descriptor was taken by
// another connection counts for neither.
class ServerCallMark {
 public:
  explicit ServerCallMark(int fd);
  ~ServerCallMark();
  ServerCallMark(const ServerCallMark&) = delete;
  ServerCallMark& operator=(const ServerCallMark&) = delete;

 private:
  int fd_ = -1;
  std::uint64_t serial_ = 0;
};

}  // namespace oskel::net
