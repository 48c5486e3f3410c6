#pragma once
// What the HTTP/2 guard holds a connection to in tests: bounds small enough
// that a test sees each one met after a few frames, time limits as the
// server keeps them. A test that needs one bound elsewhere changes that one.

#include <chrono>
#include <cstdint>

#include "platform/net/h2_limits.h"

namespace oskel::testing {

inline net::Http2Limits TestLimits() {
  using std::chrono::milliseconds;
  net::Http2Limits l;
  l.max_header_block = 1000;
  l.max_resets_burst = 10;
  l.resets_per_answered = 1;
  l.rapid_resets_judged_after = 500;
  l.max_rapid_reset_percent = 50;
  l.rapid_reset_within = milliseconds(50);
  l.max_streams_before_ack = 10;
  l.refused_judged_over = 100;
  l.max_refused_percent = 90;
  l.max_empty_frames = 20;
  l.priority_allowance = 10;
  l.priority_per_stream = 2;
  l.window_update_allowance = 10;
  l.window_updates_per_data = 2;
  l.max_unanswered_while_stalled = 10;
  l.max_ignored_bytes = 10000;
  l.pings_burst = 100;
  l.pings_per_second = 10;
  l.pings_per_data = 1;
  l.max_read_without_pause = std::uint64_t{16} << 20;
  l.max_read_without_progress = std::uint64_t{8} << 20;
  l.refused_remembered = 4096;
  l.streams.request_within = milliseconds(10000);
  l.streams.send_within = milliseconds(60000);
  l.streams.send_min_rate = 50;
  l.send_min_rate = 500;
  l.streams.max_per_connection = 1000;
  l.streams.few = 64;
  l.streams.stalled_after = milliseconds(500);
  l.streams.let_go_within = milliseconds(2000);
  l.streams.light_calls = 4;
  l.streams.reserve_percent = 10;
  l.streams.cut_percent = 20;
  l.streams.cut_bound_factor = 2;
  l.max_owed = 64 * 1024;
  l.drain_at_end = 256 * 1024;
  l.line_every = std::chrono::seconds(5);
  l.sweep_every = milliseconds(250);
  return l;
}

}  // namespace oskel::testing
