#pragma once

// Every bound the server keeps on what its clients may make it hold, with its
// value, in one place. The README's Reliability section lists them as a
// table: keep the two in step. The code that enforces each bound says how.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace oskel::server {

// --- Messages -------------------------------------------------------------

// Largest message the gRPC side sends and the gateway accepts.
inline constexpr int kMaxMessageSize = 20 * 1024 * 1024;

// --- Calls ----------------------------------------------------------------

// Calls waiting at once for one table on one event loop; the next one is
// answered at once with "too many calls waiting for <table>".
inline constexpr std::size_t kMaxWaitingPerTable = 4096;

// Streams one HTTP/2 connection may have open at once (advertised in the
// server's SETTINGS; a client queues further calls until one ends). Each open
// stream pins its call's state and, while its reader stalls, a reference to
// the reply's one shared body.
inline constexpr int kMaxStreamsPerConnection = 1000;

// The gRPC calls all HTTP/2 connections together may hold open, counted by
// the guard from a client's HEADERS to the stream's end; a stream opened
// past it is refused (REFUSED_STREAM) before gRPC makes a call of it. A call
// costs about 10 KiB when it ends at once and some 22 KiB while its reader
// stalls: 10,000 calls are some 100-220 MiB, and an honest load of 256
// connections with 8 calls each holds 2,048.
inline constexpr std::uint64_t kMaxCallsInProcess = 10000;

// --- HTTP/2 connections: what the guard allows each one -----------------

// A header block (HEADERS and its CONTINUATION frames), frame headers
// included. gRPC answers metadata over 8 KiB with an error, so no call it
// serves comes near.
inline constexpr std::uint32_t kMaxHeaderBlock = 64 * 1024;
// Streams reset before the server answered them and within
// kRapidResetWithin of opening: a burst, then a rate. A client with every
// call it may have open cancelled, twice over, stays within.
inline constexpr std::uint32_t kMaxRapidResetsBurst = 2 * kMaxStreamsPerConnection;
inline constexpr std::uint32_t kMaxRapidResetsPerSecond = kMaxStreamsPerConnection;
inline constexpr std::chrono::milliseconds kRapidResetWithin{50};
// Streams opened before the client acknowledges the server's SETTINGS, the
// same bound as the calls a connection may hold.
inline constexpr std::uint32_t kMaxStreamsBeforeAck = 2 * kMaxStreamsPerConnection;
// Frames in a row that carry nothing (no payload, no END_STREAM).
inline constexpr std::uint32_t kMaxEmptyFramesInARow = 100;
// PRIORITY frames: an allowance and so many more for each stream opened.
inline constexpr std::uint32_t kPriorityAllowance = 100;
inline constexpr std::uint32_t kPriorityPerStream = 10;
// WINDOW_UPDATE frames: an allowance and so many more for each DATA frame
// the server sent and each stream the client opened.
inline constexpr std::uint32_t kWindowUpdateAllowance = 1000;
inline constexpr std::uint32_t kWindowUpdatesPerData = 4;
// PING and SETTINGS frames, whether the client reads the answers or not: a
// burst, then a rate, and one more for each DATA frame the server sent. An
// honest client sends one SETTINGS and a PING now and then: keepalive once a
// second at the most eager, and one bandwidth-measuring PING for each burst
// of DATA it receives (at most one a DATA frame); the burst covers a
// connection's start and a client's several keepalive timers.
inline constexpr std::uint32_t kPingsBurst = 100;
inline constexpr std::uint32_t kPingsPerSecond = 10;
inline constexpr std::uint32_t kPingsPerData = 1;
// The same frames sent while the server's writes wait for the client to
// read.
inline constexpr std::uint32_t kMaxUnansweredWhileStalled = 1000;
// Whatever the frames: bytes a connection may send without the server's
// socket once reading dry. gRPC 1.51 sums what it reads of a connection
// until a read leaves the socket empty and aborts the process once that sum
// passes 2 GiB; with every sum below this bound its read estimate stays
// below 2.5 times it (40 MiB), far from 2 GiB. An honest client cannot keep
// the socket full for long: what it may have in flight is bounded by the
// flow-control windows and the streams it may open, and the server reads
// all of that in a read or two; the largest message the server takes is
// 4 MiB.
inline constexpr std::uint64_t kMaxReadWithoutPause = std::uint64_t{16} << 20;
// Whatever the frames: bytes a connection may send while the server sends no
// DATA frame (answers nothing), pauses or not, so that no stream of frames is
// read without end. 64 requests of the largest size the server takes, each
// unanswered.
inline constexpr std::uint64_t kMaxReadWithoutProgress = std::uint64_t{256} << 20;
// Bytes of frames the server reads and ignores (unknown types, PING
// acknowledgements).
inline constexpr std::uint64_t kMaxIgnoredBytes = 1 << 20;

// --- Request bodies (REST) ------------------------------------------------

// What all HTTP/1 connections together may be reading of request bodies at
// once. A body byte being read cost 1.0 bytes of resident memory with a
// declared length (reserved whole, touched only as it arrives) and 1.1 to
// 1.5 chunked (the body grows by doubling), so the bodies of any number of
// slow or silent clients hold at most some 200 MiB.
inline constexpr std::uint64_t kRequestBodyBytesPerProcess = std::uint64_t{128} << 20;

// --- Memory ---------------------------------------------------------------

// malloc arenas per core the process may use (see BoundMallocArenas).
inline constexpr int kArenasPerCore = 4;

}  // namespace oskel::server
