#pragma once
// A TCP port for a server under test, held until the server has bound it.

namespace oskel::testing {

// Picks a free port and keeps it: its socket stays bound (with SO_REUSEADDR,
// never listening) for as long as this object lives. A server that binds the
// port with SO_REUSEADDR, as ours and the fakes do, takes it over, while no
// other bind to port 0 or outgoing connection is given the port in between.
// Keep the object alive until the server under test has bound its port (in
// doubt: for the whole test).
class FreePort {
 public:
  FreePort();  // throws std::system_error when no port can be had
  ~FreePort();
  FreePort(const FreePort&) = delete;
  FreePort& operator=(const FreePort&) = delete;

  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace oskel::testing
