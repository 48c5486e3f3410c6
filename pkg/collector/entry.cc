// The collector behind the `collector` command.
#include "cmd/entry.h"
#include "pkg/collector/collector.h"

namespace oskel::collector {
namespace {

class Adapter final : public Collector {
 public:
  explicit Adapter(std::unique_ptr<OskelCollector> c) : c_(std::move(c)) {}
  config::Result<void> Run(int tickerInterval) override { return c_->Run(tickerInterval); }

 private:
  std::unique_ptr<OskelCollector> c_;
};

}  // namespace

config::Result<std::unique_ptr<Collector>> New(const config::OskelCollectorOption& option) {
  if (option.TickerInterval <= 0)
    return config::Error{"tickerInterval must be a positive number of seconds, got " +
                         std::to_string(option.TickerInterval)};
  auto built = NewOskelCollector(option);
  if (!built) return config::Error{built.error()};
  return std::unique_ptr<Collector>(std::make_unique<Adapter>(std::move(built.value())));
}

}  // namespace oskel::collector
