#pragma once

// Which of the server's HTTP/2 frames in a write go out. The guard follows
// the server's writes of one connection frame by frame, and leaves out one
// kind: a header block (HEADERS and its CONTINUATION frames) or a reset on
// a stream that has already ended (OpenStreams::ServerMaySend), so that
// every stream ends once on the wire whoever ended its call first. The rest
// of the write goes out as it came. A frame whose first bytes went out in
// an earlier write always goes out whole; a frame left out is left out
// whole, its payload too when that comes in later writes.
//
// One write is planned (WriteFilter::Plan), sent (SendWithCuts), and the
// bytes that count as written are then told (WriteFilter::Written), which
// moves the filter on and tells the connection's streams of every frame
// that went out or was left out (OpenStreams::ServerFrame). The caller
// holds one lock of the connection's writing side around the three.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "platform/net/h2_streams.h"
#include "platform/net/h2_wire.h"

namespace oskel::net {

class WriteFilter {
 public:
  using Clock = std::chrono::steady_clock;

  // The server's frames of one write that are not to go out, as byte
  // ranges of the write.
  struct Cuts {
    std::size_t asked = 0;  // the write's bytes, all its buffers together
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [from, to), in order
    std::vector<std::size_t> dropped;  // which frames of the write (0: the first header completed in it)
    // Bytes of the write's last frame, cut, that come in later writes (a
    // frame's payload can follow its header in the next write).
    std::size_t tail_left = 0;
    // The streams that frames going out in this write end.
    OpenStreams::WriteEnds ends;
  };

  // Plans the write of the `count` buffers `iov`, judging its frames by
  // `streams`. Changes nothing: a write that fails is planned again.
  Cuts Plan(const iovec* iov, std::size_t count, const OpenStreams& streams) const;

  // After the write planned as `cuts`: its first `written` bytes count as
  // written (what SendWithCuts returned). Moves past them, and tells
  // `streams` of each frame header among them, cut or not.
  void Written(const iovec* iov, std::size_t count, const Cuts& cuts, std::size_t written, OpenStreams& streams,
               Clock::time_point now);

  // The bytes counted as written end a frame (or are none).
  bool BetweenFrames() const { return down_.BetweenFrames(); }

 private:
  h2::FrameCursor down_;
  bool dropping_block_ = false;  // within a header block of the server's being cut
  std::size_t cut_left_ = 0;     // bytes of a cut frame still to come
};

// sendmsg of one message (its flags and socket bound by the caller):
// returns the bytes sent, or -1 with errno.
using SendMessage = std::function<ssize_t(const msghdr&)>;

// Sends through `send` what of the write `msg`, planned as `cuts`, is not
// cut: `msg` itself when nothing is, else a message of its other pieces
// (at most IOV_MAX of them; the rest wait for the next write). Returns the
// bytes of the write that count as written (what went out and the cuts up
// to the next byte that did not), or -1 with errno.
ssize_t SendWithCuts(const msghdr& msg, const WriteFilter::Cuts& cuts, const SendMessage& send);

}  // namespace oskel::net
