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
//   proxy.SilenceOpen();  // the connections open now go silent; new ones pass
//   proxy.GoSilent();     // every connection, new ones included, goes silent
//   proxy.SilenceNew();   // the open connections pass; new ones are silent
//   proxy.RefuseNew();    // the open connections pass; new ones are closed at once
//   proxy.Resume();       // what queued up flows again, new connections pass
//
// Each has taken effect when it returns; safe from any thread.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // The connections open now pass no byte from now on; those accepted later
  // are forwarded.
  void SilenceOpen();
  // The connections open now keep passing; those accepted from now on pass
  // no byte (a listener that accepts and never answers).
  void SilenceNew();
  // The connections open now keep passing; those accepted from now on are
  // closed at once, as a server that takes no more connections closes them.
  void RefuseNew();
  // Forwards every connection again, what queued up first.
  void Resume();

  // Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  enum class Change { kSilenceAll, kSilenceOpen, kSilenceNew, kRefuseNew, kResume };
  struct Loop;
  void run();
  void wake();
  // Hands `change` to the proxy's thread and waits until it has taken effect.
  void apply(Change change);

  std::string host_;
  int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  int wakeFds_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable seen_;
  std::vector<Change> changes_;  // asked for, not yet taken up by the thread
  long asked_ = 0;               // changes asked for, and how many the thread has made
  long made_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace oskel::testing
