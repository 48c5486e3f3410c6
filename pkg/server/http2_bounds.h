#pragma once

// How the server holds HTTP/2 connections to their bounds: the gRPC
// transport's own settings, and what the guard on its sockets allows each
// connection (platform/net/h2_guard.h). The values are in limits.h.

#include <grpcpp/server_builder.h>

#include <string>

#include "pkg/server/limits.h"
#include "platform/net/h2_checker.h"

namespace oskel::server {

// The gRPC transport's settings for every connection handed to it:
// - PINGs are acknowledged however often they come. The transport's
//   "too many pings" strike, once exceeded, builds an error for every further
//   PING while the connection waits to flush its GOAWAY to a peer that does
//   not read: about 6 KiB a PING until the transport stops reading (after
//   10,000 unsent acknowledgements), some 60 MiB a connection. Without
//   strikes an unanswered PING costs its 8 bytes of acknowledgement, and the
//   transport stops reading a connection with 10,000 of them unsent (as it
//   does for SETTINGS acknowledgements).
// - at most kMaxStreamsPerConnection streams at once;
// - metadata up to kMaxHeaderBlock (the service refuses a call past
//   kMaxHeaderList itself);
// - no header table for the server's own header blocks (the guard may
//   leave some out, see net::OpenStreams::ServerMaySend).
void BoundHttp2Connections(grpc::ServerBuilder& builder);

// What the guard on the gRPC transport's sockets allows each HTTP/2
// connection, where the transport's own settings bound nothing (the values
// and why are in limits.h).
net::Http2Limits Http2ConnectionLimits();

// "" when the guard's socket calls are the process's, else the line the
// server stops with.
std::string Http2GuardMissing();

// Whether the environment turns the guard off (OSKEL_BENCH_NO_HTTP2_GUARD=1),
// for the bench to measure what it costs. It is no setting of the server's
// configuration; the server says at its start that it runs unguarded.
bool Http2GuardSwitchedOff();

}  // namespace oskel::server
