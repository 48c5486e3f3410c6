// Stand-in until the server is built.
#include "cmd/entry.h"

namespace oskel::server {

config::Result<void> Run(const config::OskelServerOption&) { return config::Error{"server is not built yet"}; }

}  // namespace oskel::server
