#pragma once

// Calls in flight per HTTP/2 connection. gRPC holds a client to the
// connection's advertised stream limit only once the client has acknowledged
// the server's SETTINGS, so a client that never reads (and never
// acknowledges) could open streams without end, each pinning its call's state
// (some 20 KiB) and a reference to its reply. Counting each connection's
// calls here closes such a connection once it holds more than the limit.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

namespace oskel::server {

class ConnectionStreams {
 public:
  explicit ConnectionStreams(int limit);

  // A call begins on the connection that gRPC names `peer` ("fd:N"). Returns
  // the key to pass to Ended, or -1 when the connection is not counted. When
  // the connection then holds more than `limit` calls, its socket is shut
  // down: gRPC ends the connection and every call on it.
  int Began(std::string_view peer);
  void Ended(int key);

  // Calls in flight on `key` (tests).
  int InFlight(int key) const;

 private:
  const int limit_;
  std::size_t size_ = 0;
  // By descriptor: a call in flight keeps its connection, and so its
  // descriptor, open, so a descriptor names one connection while it counts.
  std::unique_ptr<std::atomic<int>[]> counts_;
};

}  // namespace oskel::server
