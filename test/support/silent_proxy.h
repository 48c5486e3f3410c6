#pragma once
// A TCP proxy on loopback that can go silent: it forwards every connection
// to a target, and once told to, passes no byte either way while keeping
// every connection open (no FIN, no RST), as a frozen host or a middlebox
// behind a failover does. The kernel keeps acknowledging what the peers send,
// so TCP keepalive and user timeouts do not fire: only a bound of the client
// itself ends its wait.
//
//   SilentProxy proxy("127.0.0.1", serverPort);
//   ... connect to proxy.Port(), use the connection ...
//   proxy.GoSilent();   // bytes queue up, nothing is answered
//   proxy.Resume();     // what queued up flows again

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace oskel::testing {

class SilentProxy {
 public:
  // Listens on a free loopback port; connects to host:port for each client.
  SilentProxy(std::string targetHost, int targetPort);
  ~SilentProxy();
  SilentProxy(const SilentProxy&) = delete;
  SilentProxy& operator=(const SilentProxy&) = delete;

  int Port() const { return port_; }

  // From now on no byte passes (once this returns, nothing sent later is
  // forwarded); connections accepted meanwhile stay open and unforwarded.
  void GoSilent();
  // Forwards again, what queued up first.
  void Resume();

  // Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  struct Loop;
  void run();
  void wake();

  std::string host_;
  int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  int wakeFds_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable seen_;
  bool silent_ = false;
  long asked_ = 0;  // GoSilent calls, and how many of them the loop has seen
  long noticed_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace oskel::testing
