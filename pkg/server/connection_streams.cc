/*
 * Keeps one atomic counter per descriptor number. Began parses the number from the peer name,
 * raises its counter and returns it as the key; Ended must get each key back once, or the count
 * stays off for a later connection with that number.
 */
#include "pkg/server/connection_streams.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

namespace oskel::server {

ConnectionStreams::ConnectionStreams(int limit) : limit_(limit) {
  rlimit r{};
  // A soft limit of 1024 still gives 65536 counters, and the cap is 1048576; descriptors past the
  // table go uncounted.
  rlim_t most = 1 << 16;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) most = std::max<rlim_t>(most, r.rlim_cur);
  size_ = static_cast<std::size_t>(std::min<rlim_t>(most, rlim_t{1} << 20));
  counts_ = std::make_unique<std::atomic<int>[]>(size_);
}

int ConnectionStreams::Began(std::string_view peer) {
  if (peer.substr(0, 3) != "fd:") return -1;
  int fd = -1;
  auto [end, ec] = std::from_chars(peer.data() + 3, peer.data() + peer.size(), fd);
  if (ec != std::errc() || fd < 0 || static_cast<std::size_t>(fd) >= size_) return -1;
  const int now = counts_[static_cast<std::size_t>(fd)].fetch_add(1, std::memory_order_relaxed) + 1;
  // Only the call that crosses the limit shuts the socket; this call is
  // still in flight, so the descriptor is still its connection's.
  if (now == limit_ + 1) ::shutdown(fd, SHUT_RDWR);
  return fd;
}

// Only -1 is filtered here, so any other key must be one that Began returned.
void ConnectionStreams::Ended(int key) {
  if (key < 0) return;
  counts_[static_cast<std::size_t>(key)].fetch_sub(1, std::memory_order_relaxed);
}

int ConnectionStreams::InFlight(int key) const {
  if (key < 0 || static_cast<std::size_t>(key) >= size_) return 0;
  return counts_[static_cast<std::size_t>(key)].load(std::memory_order_relaxed);
}

}  // namespace oskel::server
