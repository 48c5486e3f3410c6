#pragma once

// One TCP port, two protocols: each accepted connection is classified by its
// first bytes, without consuming them, and handed to the HTTP/2 (gRPC) side
// or the HTTP/1 side; anything else is closed. A client that sends nothing,
// or sends slowly, holds only its own socket: classification is asynchronous
// and waits on a short timer while a prefix is still ambiguous.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace oskel::net {

enum class Protocol { kHttp2, kHttp1, kOther, kUndecided };

// Classifies the bytes seen so far: kUndecided while they are a proper
// prefix of the HTTP/2 client preface or of an HTTP/1 request line's method.
Protocol Classify(std::string_view first_bytes);

class ConnSplitter {
 public:
  // Takes ownership of the connection's descriptor.
  using FdHandler = std::function<void(int fd, const boost::asio::ip::tcp::endpoint& peer)>;
  using SocketHandler = std::function<void(boost::asio::ip::tcp::socket socket)>;

  // Listens on every interface at `port` (0 picks one). Throws
  // boost::system::system_error when the port cannot be opened.
  ConnSplitter(boost::asio::io_context& io, unsigned short port);

  unsigned short port() const;

  void OnHttp2(FdHandler h) { http2_ = std::move(h); }
  void OnHttp1(SocketHandler h) { http1_ = std::move(h); }

  // Accepts until the listener fails or Stop() is called; returns the
  // reason ("" after Stop). Runs the io_context on the calling thread and
  // `threads - 1` more, which the connections' sessions share.
  std::string Serve(unsigned threads = 1);
  void Stop();

 private:
  void Accept();
  void Sniff(std::shared_ptr<boost::asio::ip::tcp::socket> sock, int delay_ms);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  FdHandler http2_;
  SocketHandler http1_;
  std::string error_;
};

}  // namespace oskel::net
