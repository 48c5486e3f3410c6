// The server linked without the HTTP/2 guard's socket calls. It must stop at
// its start with status 1 and say why; the test runs it.
#include <cstdio>

#include "pkg/server/server.h"

int main() {
  oskel::config::OskelServerOption opt;
  auto r = oskel::server::oskelServer(opt).Server();
  std::fprintf(stderr, "server returned: %s\n", r.ok() ? "ok" : r.error().c_str());
  return 2;
}
