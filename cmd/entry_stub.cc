// Stand-in until the collector is built.
#include "cmd/entry.h"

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
