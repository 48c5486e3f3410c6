// A minimal HTTP/1.1 keep-alive server for the server benchmark: one thread,
// one io_context, every request answered with the same body from memory.
// It is the floor the REST face is measured against: parsing and writing
// with Boost.Beast, nothing else.
//
//   oskel_bench_beast --listen H:P --body FILE [--content-type TYPE]

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Response = http::response<http::string_body>;

// The two answers, made once: the same body with and without keep-alive.
struct Answers {
  Response keep;
  Response close;
};

// Each pending read or write holds a shared_ptr to the session, so it lives exactly as long as an
// operation is outstanding. When Close() starts no new one, the last handler's release destroys
// the session and closes its socket.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, const Answers& answers) : stream_(std::move(s)), answers_(answers) {}

  void Start() { Read(); }

 private:
  void Read() {
    // Drops the fields and body of the previous request before the next parse. buffer_ is kept,
    // since a read may already have pulled in the start of a pipelined request.
    request_ = {};
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Write();
    });
  }

  void Write() {
    const bool keep = request_.keep_alive();
    // The write refers to the shared message instead of copying it, so the answers must stay alive
    // and unchanged until the handler has run.
    http::async_write(stream_, keep ? answers_.keep : answers_.close,
                      [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                        if (ec || !keep) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ec;
    // Errors are dropped: the peer may already have gone, and the session ends either way.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  // Owned by main(), which declares it before the io_context so that it outlives the sessions.
  const Answers& answers_;
};

class Listener {
 public:
  Listener(asio::io_context& io, const tcp::endpoint& at, const Answers& answers)
      : acceptor_(io, at), answers_(answers) {}

  void Accept() {
    // Captures a bare this, so the Listener must outlive the run of the io_context.
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(s), answers_)->Start();
      }
      // Re-arms after a failed accept too, so one error doesn't end the listening.
      Accept();
    });
  }

 private:
  tcp::acceptor acceptor_;
  const Answers& answers_;
};

std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> f;
  // Takes arguments in pairs: a trailing flag without a value is ignored, and a repeated flag
  // keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) == 0) f[k.substr(2)] = argv[i + 1];
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  auto f = Flags(argc, argv);
  const std::string listen = f["listen"];
  // The last colon splits host from port, which leaves the colons of an IPv6 address in the host
  // part.
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos || f["body"].empty()) {
    std::cerr << "usage: oskel_bench_beast --listen H:P --body FILE [--content-type TYPE]\n";
    return 2;
  }
  std::ifstream in(f["body"], std::ios::binary);
  if (!in) {
    std::cerr << "beast: cannot read " << f["body"] << "\n";
    return 1;
  }
  std::stringstream body;
  body << in.rdbuf();
  const std::string type = f.count("content-type") ? f["content-type"] : "application/json";

  Answers answers;
  for (Response* r : {&answers.keep, &answers.close}) {
    r->version(11);
    r->result(http::status::ok);
    r->set(http::field::content_type, type);
    r->body() = body.str();
    // Needs the version set above: in HTTP/1.1 true adds no Connection field, while false adds
    // "Connection: close".
    r->keep_alive(r == &answers.keep);
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    r->prepare_payload();
  }

  asio::io_context io(1);
  try {
    const tcp::endpoint at(asio::ip::make_address(listen.substr(0, colon)),
                           static_cast<unsigned short>(std::stoi(listen.substr(colon + 1))));
    Listener listener(io, at, answers);
    listener.Accept();
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Makes run() return without waiting for open connections.
    signals.async_wait([&io](beast::error_code, int) { io.stop(); });
    std::cerr << "beast: serving on " << listen << "\n";
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "beast: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
