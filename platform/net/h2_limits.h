#pragma once

// What the HTTP/2 guard holds each connection to. The structs carry no
// values of their own: every field starts at zero and whoever guards
// connections sets each one (the server from its table of bounds, a test
// from its own). Where a field says so, zero means no bound; elsewhere a
// zero bound is met at once.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace oskel::net {

// What one connection's streams may hold, and for how long.
struct StreamLimits {
  // A stream whose request (the client's END_STREAM) has not all come this
  // long after its HEADERS is cut (see OpenStreams::Sweep).
  std::chrono::milliseconds request_within{};
  // A stream whose answer has waited on the client this long (a
  // flow-control window the client keeps shut, or a socket it does not
  // read) is cut; a connection none of whose answers could move for this
  // long ends (OpenStreams::Sweep).
  std::chrono::milliseconds send_within{};
  // Bytes a second a stream's answer must be taken at, on average over the
  // time it waits on a shut flow-control window (0: no floor, and such a
  // wait is timed from the answer's last byte). A stream further behind
  // than half of `send_within` is cut; at the bound, one behind by
  // `stalled_after` is stalled.
  std::uint64_t send_min_rate{};
  // Streams one connection may have open at once (those it reset not
  // counted), whatever the budget has left.
  std::uint32_t max_per_connection{};
  // At the budget's bound a connection holding fewer streams than this has
  // room made for its new stream by shedding (OpenStreams::Open).
  std::uint32_t few{};
  // A stream waiting this long on its client (for its request, or for the
  // client to take its answer) may be shed.
  std::chrono::milliseconds stalled_after{};
  // A stream the guard cut that gRPC has not been told of this long after
  // (the client sends nothing that the server would read) makes its
  // connection end.
  std::chrono::milliseconds let_go_within{};
  // Past the budget's bound a connection that holds fewer than `light_calls`
  // calls is light: it may still open streams from a reserve of
  // `reserve_percent` of the bound. A client making a few calls at a time
  // (an honest neighbour, or one that has just come) is then served while
  // clients with streams by the thousand are refused; one that opens
  // connection after connection takes a few calls of the reserve each, held
  // until the server lets each connection go; the reserve keeps the total
  // bounded either way.
  std::uint32_t light_calls{};
  unsigned reserve_percent{};
  // Streams cut and not yet let go by the server, of every connection on a
  // budget, as a share of its bound. Past it, shedding ends the connection
  // holding most of them (the server then lets all of them go) and goes on,
  // up to `cut_bound_factor` times that share while the ended connections
  // close.
  unsigned cut_percent{};
  unsigned cut_bound_factor{};
};

// What the guard allows one connection's client (h2_checker.h says what
// each bound is about), and how often the guard looks and speaks.
struct Http2Limits {
  std::uint32_t max_header_block{};
  std::uint32_t max_resets_burst{};
  std::uint32_t resets_per_answered{};
  std::chrono::milliseconds rapid_reset_within{};
  // 0: no bound.
  std::uint32_t rapid_resets_judged_after{};
  unsigned max_rapid_reset_percent{};
  std::uint32_t max_streams_before_ack{};
  // 0: no bound.
  std::uint32_t refused_judged_over{};
  unsigned max_refused_percent{};
  std::uint32_t max_empty_frames{};
  std::uint32_t priority_allowance{};
  std::uint32_t priority_per_stream{};
  std::uint32_t window_update_allowance{};
  std::uint32_t window_updates_per_data{};
  std::uint32_t max_unanswered_while_stalled{};
  std::uint64_t max_ignored_bytes{};
  std::uint32_t pings_burst{};
  std::uint32_t pings_per_second{};
  std::uint32_t pings_per_data{};
  std::uint64_t max_read_without_pause{};
  std::uint64_t max_read_without_progress{};
  // Streams refused lately that the check remembers, so that the client's
  // reset of one counts as a rapid reset; past it the oldest are forgotten.
  std::size_t refused_remembered{};
  // What streams may hold and for how long.
  StreamLimits streams;
  // The socket side's (h2_guard.h). Bytes of frames the guard owes a client
  // that does not read them (the resets of the streams it refused), at most:
  // past it the connection ends (0: no bound).
  std::size_t max_owed{};
  // Bytes of what the client sent that are read and dropped, at most, once
  // its connection is to end, so that the GOAWAY reaches it before the reset
  // that closing a socket with unread bytes sends (0: none are).
  std::size_t drain_at_end{};
  // Bytes a second the client must take, on average, of what the server
  // hands the kernel for it, counted from the kernel's send queue
  // (SendPace): a client behind by more than half of streams.send_within
  // worth is too slow, and its connection is reset; one that takes nothing
  // for streams.send_within is reset as well (0: no floor). What the kernel
  // acknowledged at once earns the pause of reading it at send_burst_rate
  // (SendPaceLimits::burst_rate; 0: none).
  std::uint64_t send_min_rate{};
  std::uint64_t send_burst_rate{};
  // How often the guard's warning lines may come, of each kind (0: every
  // line), and how often the sweeper looks at the guarded connections for
  // what does not progress (0: it does not, and nothing is cut for it).
  std::chrono::milliseconds line_every{};
  std::chrono::milliseconds sweep_every{};
};

}  // namespace oskel::net
