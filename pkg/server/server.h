#pragma once

// The server: the Oskel API on one TCP port, gRPC for HTTP/2 connections and
// its REST mapping for HTTP/1 ones. Both faces hand their calls to the same
// invoker on the event loops (LoopCalls), so both pass the same
// authentication, trace span and methods; the REST gateway's calls never
// leave the process.

#include <memory>
#include <mutex>
#include <string>

#include "pkg/config/options.h"
#include "pkg/config/result.h"
#include "platform/net/splitter.h"

namespace oskel::server {

// Largest message the gRPC side sends and the gateway accepts.
inline constexpr int kMaxMessageSize = 20 * 1024 * 1024;
// Calls waiting at once for one table on one event loop; the next one is
// answered at once with "too many calls waiting for <table>".
inline constexpr size_t kMaxWaitingPerTable = 4096;

class oskelServer {
 public:
  explicit oskelServer(config::OskelServerOption opt) : opt(std::move(opt)) {}
  // Runs until the connection splitter stops; returns early when a start-up
  // step fails.
  config::Result<void> Server();
  // Ends Server() from another thread (tests; the process itself has no
  // graceful stop).
  void Stop();

 private:
  config::OskelServerOption opt;
  std::mutex mu_;
  net::ConnSplitter* splitter_ = nullptr;
  bool stopped_ = false;
};

// What the `server` command starts: serves until the process ends; returns
// only with the error that stopped it.
config::Result<void> Run(const config::OskelServerOption& option);

}  // namespace oskel::server
