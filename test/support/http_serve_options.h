#pragma once
// How an HTTP/1 server under test serves its connections: the sizes the
// server keeps, no time limits. A test that needs a limit sets it.

#include <cstddef>

#include "platform/gateway/http_server.h"

namespace oskel::testing {

inline gateway::HttpServeOptions TestServeOptions() {
  gateway::HttpServeOptions o;
  o.header_limit = 64 * 1024;
  o.body_limit = 8 * 1024 * 1024;
  o.read_slack = 4096;
  return o;
}

}  // namespace oskel::testing
