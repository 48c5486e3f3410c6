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
#include "pkg/server/limits.h"
#include "platform/net/budget.h"
#include "platform/net/connection_table.h"
#include "platform/net/h2_streams.h"
#include "platform/net/splitter.h"

namespace oskel::server {

class oskelServer {
 public:
  explicit oskelServer(config::OskelServerOption opt) : opt(std::move(opt)) {}
  // Runs until the connection splitter stops; returns early when a start-up
  // step fails.
  config::Result<void> Server();
  // Ends Server() from another thread (tests; the process itself has no
  // graceful stop).
  void Stop();

  // What all the server's connections together hold against the process's
  // bounds (limits.h).
  struct Bounds {
    // gRPC calls, counted by the HTTP/2 guard.
    std::shared_ptr<net::CallBudget> calls = std::make_shared<net::CallBudget>(kMaxCallsInProcess);
    // Bytes of REST request bodies being read, counted by the HTTP/1 sessions.
    std::shared_ptr<net::Budget> bodies = std::make_shared<net::Budget>(kRequestBodyBytesPerProcess);
    // Connections of both faces, counted by the splitter until their
    // descriptor is closed; its bound is set at start from the descriptor
    // limit.
    std::shared_ptr<net::ConnectionBudget> connections = std::make_shared<net::ConnectionBudget>(kMaxConnections);
  };
  const Bounds& bounds() const { return bounds_; }

 private:
  Bounds bounds_;
  config::OskelServerOption opt;
  std::mutex mu_;
  net::ConnSplitter* splitter_ = nullptr;
  bool stopped_ = false;
};

// What the `server` command starts: serves until the process ends; returns
// only with the error that stopped it.
config::Result<void> Run(const config::OskelServerOption& option);

}  // namespace oskel::server
