#include "pkg/server/http2_bounds.h"

#include <cstdlib>

#include <grpc/grpc.h>

#include "pkg/logger/logger.h"
#include "platform/net/h2_guard.h"

namespace oskel::server {

void BoundHttp2Connections(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  // Metadata up to the guard's bound on a header block: a call past the
  // server's own bound (kMaxHeaderList) then fails alone in the service,
  // where past gRPC's bound the transport ends the connection with every
  // call on it.
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(kMaxHeaderBlock));
  // No header table for what the server sends: each of its header blocks
  // stands alone, so the guard may leave out the ones it must (a second
  // ending of a stream) without the client's table going out of step. It
  // costs a reply some 60 bytes of header names and values.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_HPACK_TABLE_SIZE_ENCODER, 0);
}

net::Http2Limits Http2ConnectionLimits() {
  net::Http2Limits l;
  l.max_header_block = kMaxHeaderBlock;
  l.max_resets_burst = kMaxRapidResetsBurst;
  l.resets_per_answered = kRapidResetsPerAnswered;
  l.rapid_resets_judged_after = kRapidResetsJudgedAfter;
  l.max_rapid_reset_percent = kMaxRapidResetPercent;
  l.rapid_reset_within = kRapidResetWithin;
  l.max_streams_before_ack = kMaxStreamsBeforeAck;
  l.max_empty_frames = kMaxEmptyFramesInARow;
  l.priority_allowance = kPriorityAllowance;
  l.priority_per_stream = kPriorityPerStream;
  l.window_update_allowance = kWindowUpdateAllowance;
  l.window_updates_per_data = kWindowUpdatesPerData;
  l.max_unanswered_while_stalled = kMaxUnansweredWhileStalled;
  l.max_ignored_bytes = kMaxIgnoredBytes;
  l.pings_burst = kPingsBurst;
  l.pings_per_second = kPingsPerSecond;
  l.pings_per_data = kPingsPerData;
  l.max_read_without_pause = kMaxReadWithoutPause;
  l.max_read_without_progress = kMaxReadWithoutProgress;
  l.streams.request_within = kRequestWithin;
  l.streams.max_per_connection = kMaxStreamsPerConnection;
  l.streams.few = kFewCalls;
  l.streams.stalled_after = kStalledAfter;
  l.streams.let_go_within = kLetGoWithin;
  l.streams.send_within = kSendWithin;
  l.streams.send_min_rate = kStreamSendMinRate;
  l.send_min_rate = kSendMinRate;
  l.send_burst_rate = kSendBurstRate;
  l.streams.light_calls = kLightCalls;
  l.streams.reserve_percent = kReservePercent;
  l.streams.cut_percent = kCutPercent;
  l.streams.cut_bound_factor = kCutBoundFactor;
  l.refused_judged_over = kRefusedJudgedOver;
  l.max_refused_percent = kMaxRefusedPercent;
  l.max_owed = kMaxOwedToClient;
  l.drain_at_end = kDrainAtEnd;
  l.refused_remembered = kRefusedStreamsRemembered;
  l.line_every = kWarningLineEvery;
  l.sweep_every = kGuardSweepEvery;
  return l;
}

std::string Http2GuardMissing() {
  if (net::Http2GuardActive()) return "";
  return "the HTTP/2 guard is not in place: this program does not define and export recvmsg, sendmsg and close "
         "(link it with the oskel_net_socket_calls target); refusing to serve gRPC unguarded";
}

bool Http2GuardSwitchedOff() {
  const char* v = std::getenv("OSKEL_BENCH_NO_HTTP2_GUARD");
  if (v == nullptr || std::string(v) != "1") return false;
  static const bool told = [] {
    logger::Warnf("the HTTP/2 guard is off (OSKEL_BENCH_NO_HTTP2_GUARD=1): nothing bounds what HTTP/2 clients make "
                "the server hold; for measuring the guard's cost only");
    return true;
  }();
  return told;
}

}  // namespace oskel::server
