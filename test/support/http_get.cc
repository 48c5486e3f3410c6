/*
 * Sends one request over a blocking socket, reads until the connection ends and splits the text at
 * its first blank line.
 */
#include "test/support/http_get.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace oskel::testing {

HttpAnswer HttpGet(int port, const std::string& target, const std::string& extraHeaders) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "Connection: close\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  std::string all;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    const size_t n = s.read_some(boost::asio::buffer(buf), ec);
    all.append(buf, n);
    // The peer's close arrives as an error code too, so it ends the loop like a failure does, and
    // the bytes read until then are kept.
    if (ec) break;
  }
  HttpAnswer a;
  const auto end = all.find("\r\n\r\n");
  a.headers = all.substr(0, end);
  a.body = end == std::string::npos ? "" : all.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code follows nine characters, at indexes 9 to 11.
  if (all.size() > 12) a.status = std::stoi(all.substr(9, 3));
  return a;
}

}  // namespace oskel::testing
