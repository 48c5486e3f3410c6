#pragma once
// A plain HTTP/1.1 GET to a server under test on loopback.

#include <string>

namespace oskel::testing {

struct HttpAnswer {
  int status = 0;  // 0 when the answer has no status line
  std::string headers;
  std::string body;
};

// GETs `target` from 127.0.0.1:`port` with "Connection: close" and reads the
// answer to its end. `extraHeaders` are whole lines, each ending in "\r\n".
// Throws boost::system::system_error when nothing listens there.
HttpAnswer HttpGet(int port, const std::string& target, const std::string& extraHeaders = "");

}  // namespace oskel::testing
