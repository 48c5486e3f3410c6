#pragma once

// What the `server` and `collector` commands start; pkg/server and
// pkg/collector provide them.

#include <memory>

#include "pkg/config/options.h"
#include "pkg/config/result.h"

namespace oskel::server {

// Serves until the process ends; returns only with the error that stopped it.
config::Result<void> Run(const config::OskelServerOption& option);

}  // namespace oskel::server

namespace oskel::collector {

class Collector {
 public:
  virtual ~Collector() = default;
  // Runs the first cycle, then one every `tickerInterval` seconds; returns
  // only with the error that stopped it.
  virtual config::Result<void> Run(int tickerInterval) = 0;
};

config::Result<std::unique_ptr<Collector>> New(const config::OskelCollectorOption& option);

}  // namespace oskel::collector
