#include "pkg/config/db_options.h"

namespace oskel::config {

client::db::Options ToDbOptions(const Options& o) {
  client::db::Options out{o.Type, o.Host, o.Port, o.User, o.DSN, o.Password, o.Database, std::nullopt};
  if (o.Advanced && o.Advanced->IsMap()) {
    client::db::AdvancedSettings adv;
    for (const auto& kv : *o.Advanced)
      if (kv.second.IsScalar()) adv[kv.first.as<std::string>()] = kv.second.as<std::string>();
    out.Advanced = std::move(adv);
  }
  return out;
}

}  // namespace oskel::config
