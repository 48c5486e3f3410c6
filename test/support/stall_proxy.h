#pragma once
// A TCP proxy in front of a real server that can go silent: while stalled it
// forwards nothing in either direction and closes nothing (no FIN, no RST),
// as a frozen host or a failover behind a middlebox looks to a client.
//
//   StallProxy proxy("127.0.0.1", pgPort);
//   ... connect to 127.0.0.1:proxy.Port() ...
//   proxy.StallOpen();   // the connections open now go silent; new ones pass
//   proxy.StallAll();    // every connection, new ones included, goes silent
//   proxy.Resume();      // forwards again what was held back
//
// Runs on a thread of its own; safe to call from any thread.

#include <cstdint>
#include <memory>
#include <string>

namespace oskel::testing {

class StallProxy {
 public:
  StallProxy(const std::string& host, int port);
  ~StallProxy();
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  int Port() const;
  void StallOpen();
  void StallAll();
  void Resume();
  // Connections accepted so far.
  int Accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oskel::testing
