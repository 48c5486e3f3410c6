// Stand-ins until the server and the collector are built.
#include "cmd/entry.h"

namespace oskel::server {

config::Result<void> Run(const config::OskelServerOption&) { return config::Error{"server is not built yet"}; }

}  // namespace oskel::server

namespace oskel::collector {
namespace {

class NotBuilt final : public Collector {
 public:
  config::Result<void> Run(int) override { return config::Error{"collector is not built yet"}; }
};

}  // namespace

config::Result<std::unique_ptr<Collector>> New(const config::OskelCollectorOption&) {
  return std::unique_ptr<Collector>(std::make_unique<NotBuilt>());
}

}  // namespace oskel::collector
