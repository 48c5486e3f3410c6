// The collector behind the `collector` command.
#include "pkg/collector/entry.h"

#include "pkg/collector/collector.h"

namespace oskel::collector {

config::Result<std::unique_ptr<Collector>> New(const config::OskelCollectorOption& option) {
  auto built = NewOskelCollector(option);
  if (!built) return config::Error{built.error()};
  return std::unique_ptr<Collector>(std::move(built.value()));
}

}  // namespace oskel::collector
