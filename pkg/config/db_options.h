#pragma once

// The database settings of the configuration as the storage layer takes them.

#include "pkg/client/db/options.h"
#include "pkg/config/options.h"

namespace oskel::config {

// `advanced` is handed on as its scalar entries, keyed by name.
client::db::Options ToDbOptions(const Options& options);

}  // namespace oskel::config
