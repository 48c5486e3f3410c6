#pragma once

// The HTTP/2 guard's sweeper: what does not progress is cut. Internal to the
// guard (h2_guard.h says what it does for the server).
//
// One thread sweeps every guarded connection (those of the connection table
// that hold a guard) every so often: it cuts the streams whose request has
// not come in time (OpenStreams::Sweep), sends their clients RST_STREAM
// (CANCEL) and a PING, and ends a connection whose cut streams the server
// could not be told of in time, or whose client has hung up (the server
// would only work through what it sent before, to answer nobody: gRPC ends
// a connection it reads the end of).
//
// The server is told of a cut stream in its own reads: at its next read of
// the connection between two frames, RST_STREAM frames of the guard's own
// come first (h2_guard.cc), and the server lets the stream's call go. A
// client that answers the PING makes the server read.

#include <chrono>

namespace oskel::net::guard_detail {

// A connection whose limits ask for a sweep `every` so often has been
// guarded: the sweeper sweeps every connection guarded in the connection
// table (ConnectionTable::GuardedDescriptors) from now on, as often as the
// latest such connection asks (0: that one asks for none, and the period
// stays). The first call starts its thread.
void StartSweeping(std::chrono::milliseconds every);

}  // namespace oskel::net::guard_detail
