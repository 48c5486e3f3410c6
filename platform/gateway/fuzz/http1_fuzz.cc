// Fuzzes the HTTP/1 server's reading of requests (heads, bodies plain and
// chunked, pipelined requests) with the limits it serves with, through a
// real socket: one server on loopback for the whole run, each input written
// on a fresh connection. The handler answers 200 at once, so what is
// fuzzed is the reading before any call.
//
// Input: a first byte, then the bytes the client sends. With the first
// byte's low bit clear the client then shuts its sending side and reads
// until the server closes; set, it reads for a moment only and resets the
// connection, as a client that goes away mid-request.
//
// What must hold after each input: the server closes a connection whose
// client has finished sending, what it sent back is HTTP/1.1, the body
// budget holds nothing once the connection is gone, and the server still
// answers a well-formed request.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

#include "platform/gateway/http.h"
#include "platform/gateway/http_server.h"
#include "platform/net/budget.h"

namespace gw = oskel::gateway;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "http1_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class Ok : public gw::HttpHandler {
 public:
  void ServeHttp(gw::HttpRequest, gw::Responder respond) const override {
    gw::HttpResponse r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", "text/plain");
    r.body = "ok";
    respond(std::move(r));
  }
};

struct Server {
  std::shared_ptr<oskel::net::Budget> bodies = std::make_shared<oskel::net::Budget>(2048);
  std::unique_ptr<gw::HttpServer> http;

  Server() {
    spdlog::set_level(spdlog::level::off);
    gw::HttpServeOptions o;
    o.header_limit = 64 * 1024;
    o.body_limit = 8 * 1024 * 1024;
    o.read_slack = 4096;
    o.bodies = bodies;
    // Safety nets only: the client below always finishes or goes.
    o.head_timeout = std::chrono::milliseconds(500);
    o.body_timeout = std::chrono::milliseconds(500);
    o.idle_timeout = std::chrono::milliseconds(500);
    o.send_timeout = std::chrono::milliseconds(500);
    http = std::make_unique<gw::HttpServer>(std::make_shared<Ok>(), "127.0.0.1", 0, 2, o);
  }
};

Server& TheServer() {
  static Server* server = new Server;  // for the whole run
  return *server;
}

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // libFuzzer's timer signal may interrupt it; the connect goes on.
    if (errno != EINTR) Fail("connect", std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 3000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0 || (p.revents & POLLOUT) == 0)
      Fail("connect", std::strerror(error));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server closed first: what it read decided
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the server closes (true) or `limit` passes (false); with
// `first_only`, until the first bytes come.
bool Read(int fd, std::string& got, std::chrono::milliseconds limit, bool first_only = false) {
  const auto until = Clock::now() + limit;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return true;  // a reset is an end too
    if (got.size() < (1u << 20)) got.append(buf, static_cast<std::size_t>(n));
    if (first_only) return false;
  }
}

void CloseWithReset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void WaitForBodiesGiven(const oskel::net::Budget& bodies) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (bodies.Held() != 0) {
    if (Clock::now() > until)
      Fail("the body budget still holds bytes of a connection gone", std::to_string(bodies.Held()));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Server& server = TheServer();
  const bool vanish = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const int fd = Connect(server.http->port());
  SendAll(fd, bytes);
  std::string got;
  if (vanish) {
    (void)Read(fd, got, std::chrono::milliseconds(1), true);
    CloseWithReset(fd);
  } else {
    ::shutdown(fd, SHUT_WR);
    if (!Read(fd, got, std::chrono::seconds(3)))
      Fail("the server kept a connection open 3 s after its client had sent all", got.substr(0, 200));
    ::close(fd);
  }
  if (!got.empty() && got.rfind("HTTP/1.1 ", 0) != 0) Fail("an answer that is not HTTP/1.1", got.substr(0, 200));
  WaitForBodiesGiven(*server.bodies);

  // The server still answers.
  const int check = Connect(server.http->port());
  SendAll(check, "GET /check HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n");
  std::string answer;
  if (!Read(check, answer, std::chrono::seconds(3)) || answer.rfind("HTTP/1.1 200 ", 0) != 0)
    Fail("the server no longer answers a well-formed request", answer.substr(0, 200));
  ::close(check);
  return 0;
}
