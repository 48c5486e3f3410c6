/*
 * Copies the database settings across and reduces `advanced` to text pairs, dropping nested maps
 * and lists; without a map there, Advanced stays unset.
 */
#include "pkg/config/db_options.h"

namespace oskel::config {

client::db::Options ToDbOptions(const Options& o) {
  client::db::Options out{o.Type, o.Host, o.Port, o.User, o.DSN, o.Password, o.Database, std::nullopt};
  if (o.Advanced && o.Advanced->IsMap()) {
    client::db::AdvancedSettings adv;
    for (const auto& kv : *o.Advanced) {
      if (kv.first.IsScalar() && kv.second.IsScalar()) adv[kv.first.Scalar()] = kv.second.Scalar();
    }
    out.Advanced = std::move(adv);
  }
  return out;
}

}  // namespace oskel::config
