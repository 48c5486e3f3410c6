#pragma once

// What the `collector` command starts: the command sees only this interface;
// the collector behind it is OskelCollector (pkg/collector/collector.h).

#include <memory>

#include "pkg/config/options.h"
#include "pkg/config/result.h"

namespace oskel::collector {

class Collector {
 public:
  virtual ~Collector() = default;
  // Runs the first cycle, then one every tickerInterval seconds of its
  // option; returns only with the error that stopped it.
  virtual config::Result<void> Run() = 0;
};

// Dials the sibling services (the database is connected by Run). `option` is
// as config::LoadCollectorOption accepted it (its tick interval is checked
// there, once).
config::Result<std::unique_ptr<Collector>> New(const config::OskelCollectorOption& option);

}  // namespace oskel::collector
