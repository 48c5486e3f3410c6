#pragma once

// Test clients that read slowly: through a small receive buffer, or at a
// steady pace, so that the server's socket stays full while bytes still
// leave it every moment.

#include <atomic>
#include <cstddef>
#include <thread>

namespace oskel::testing {

// A socket connected to `port` on loopback whose receive buffer is 4 KiB
// (set before connecting, so that the window it offers stays small), or -1.
int ConnectWithSmallReceiveBuffer(int port);

// Between one client and the server: what the server sends reaches the
// client at `rate` bytes a second, steadily, through a small receive buffer,
// so that the server's socket stays full; what the client sends goes at
// once.
class SteadyReaderProxy {
 public:
  SteadyReaderProxy(int server_port, std::size_t rate);
  ~SteadyReaderProxy();
  SteadyReaderProxy(const SteadyReaderProxy&) = delete;
  SteadyReaderProxy& operator=(const SteadyReaderProxy&) = delete;
  int port() const { return port_; }

 private:
  void Run();

  const int server_port_;
  const std::size_t rate_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace oskel::testing
