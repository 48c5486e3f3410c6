#include "platform/gateway/http_server.h"

#include <functional>
#include <iterator>
#include <string_view>
#include <optional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

namespace oskel::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string StatusText(int status) {
  auto s = http::obsolete_reason(static_cast<http::status>(status));
  if (status == 499) return "Client Closed Request";
  return std::string(s.data(), s.size());
}

// What the read buffer holds beyond the header block: room for a watch's
// read while an answer is pending, and the bound on a chunk's line and on the
// trailer fields, which the parser keeps in the buffer until they end.
constexpr std::size_t kReadBufferSlack = 4096;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const HttpHandler> handler, HttpServeOptions options)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        options_(options),
        buffer_(options_.header_limit + kReadBufferSlack) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ip_ = ep.address().to_string();
    // Each chunk's bytes are taken from the budget before they are read.
    on_chunk_header_ = [this](std::uint64_t size, beast::string_view, beast::error_code& ec) {
      if (size != 0 && !TakeBodyBytes(size)) ec = asio::error::no_buffer_space;
    };
  }
  ~Session() { GiveBodyBytes(); }

  void Start() { ReadHeader(); }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
    parser_->body_limit(options_.body_limit);
    parser_->on_chunk_header(on_chunk_header_);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Fail(ec);
    // A declared body takes its bytes now, before any is read (or a
    // 100 Continue invites it).
    if (auto length = parser_->content_length(); length && *length != 0 && !TakeBodyBytes(*length))
      return Fail(asio::error::no_buffer_space);
    auto& req = parser_->get();
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(socket_, asio::buffer(*cont),
                        [self = shared_from_this(), cont](beast::error_code e, std::size_t) {
                          if (e) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->OnRequest(ec);
                     });
  }

  bool TakeBodyBytes(std::uint64_t n) {
    if (!options_.bodies) return true;
    if (!options_.bodies->Take(n)) {
      refused_ = true;
      return false;
    }
    body_bytes_ += n;
    return true;
  }

  void GiveBodyBytes() {
    if (body_bytes_ == 0) return;
    options_.bodies->Give(body_bytes_);
    body_bytes_ = 0;
  }

  // The read buffer filled up while the parser waited for the end of a line
  // in a chunked body: either the chunk's line (size and extensions) or,
  // once the last chunk's line is in, the trailer fields.
  bool WaitingForTrailers() const {
    auto data = buffer_.data();
    std::string_view pending(static_cast<const char*>(data.data()), data.size());
    if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);  // the previous chunk's end
    return pending.find("\r\n") != std::string_view::npos;
  }

  void Fail(beast::error_code ec) {
    GiveBodyBytes();
    if (!refused_ && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                      ec == asio::error::connection_reset || ec == asio::error::operation_aborted))
      return Close();
    int status = 400;
    std::string text;
    if (refused_) {
      status = 503;
      text = "too many request bodies being read, try again later";
    } else if (ec == http::error::body_limit) {
      status = 413;
    } else if (ec == http::error::header_limit) {
      status = 431;
    } else if (ec == http::error::buffer_overflow) {
      if (!parser_->is_header_done() || WaitingForTrailers()) {
        status = 431;
        if (parser_->is_header_done()) text = "trailer fields too large";
      } else {
        text = "chunk extension too long";
      }
    }
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain");
    r.body = text.empty() ? StatusText(status) : text;
    keep_alive_ = false;
    Write(std::move(r));
  }

  void OnRequest(beast::error_code ec) {
    if (ec) return Fail(ec);
    auto req = parser_->release();
    GiveBodyBytes();  // read: the body is its call's now
    keep_alive_ = req.keep_alive();
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.headers.reserve(static_cast<size_t>(std::distance(req.begin(), req.end())));
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(req.body());
    r.remote_ip = remote_ip_;
    cancel_ = std::make_shared<CancelSignal>();
    r.cancel = cancel_;
    answered_ = false;
    auto pending = std::make_shared<PendingAnswer>(shared_from_this(), socket_.get_executor(),
                                                   options_.tracker);
    handler_->ServeHttp(std::move(r), [pending](HttpResponse response) {
      pending->Deliver(std::move(response));
    });
    if (!answered_) WatchPeer();
  }

  // The answer to one request, on its way from whichever thread the handler
  // answers on. Delivering hands the session to its executor, so the session
  // (its socket, its strand, the handler it holds) is only ever released by
  // the io_context, never on the answering thread. The tracker hears of the
  // answer last, once nothing here refers to the io_context any more: its
  // owner may destroy the io_context as soon as the count drops.
  class PendingAnswer {
   public:
    PendingAnswer(std::shared_ptr<Session> session, tcp::socket::executor_type executor,
                  std::shared_ptr<AnswerTracker> tracker)
        : session_(std::move(session)), executor_(std::move(executor)), tracker_(std::move(tracker)) {
      if (tracker_) tracker_->Add();
    }
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
    ~PendingAnswer() {
      // An answer never delivered lets the session go here, still before the
      // tracker is told.
      session_.reset();
      executor_.reset();
      if (tracker_) tracker_->Done();
    }

    // Called once, from any thread; an answer given on the session's own
    // executor is written at once.
    void Deliver(HttpResponse response) {
      std::shared_ptr<Session> session = std::move(session_);
      if (!session || !executor_) return;
      tcp::socket::executor_type executor = std::move(*executor_);
      executor_.reset();
      asio::dispatch(executor, [session = std::move(session), response = std::move(response)]() mutable {
        session->answered_ = true;
        session->Write(std::move(response));
      });
    }

   private:
    std::shared_ptr<Session> session_;
    std::optional<tcp::socket::executor_type> executor_;
    std::shared_ptr<AnswerTracker> tracker_;
  };

  // While an answer is pending, notice a client that goes away, so that the
  // work for its request is cancelled. Bytes that arrive meanwhile (a
  // pipelined request) stay in the buffer for the next read.
  void WatchPeer() {
    if (buffer_.size() >= options_.header_limit) return;
    watching_ = true;
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](
                                                       beast::error_code ec, std::size_t n) {
      self->watching_ = false;
      if (!ec) {
        self->buffer_.commit(n);
        if (!self->answered_) return self->WatchPeer();
      } else if (ec != asio::error::operation_aborted) {
        self->peer_gone_ = true;
        if (self->cancel_) self->cancel_->Cancel();
      }
      if (self->resume_after_watch_) {
        self->resume_after_watch_ = false;
        self->AfterWrite();
      }
    });
  }

  void AfterWrite() {
    if (!keep_alive_ || peer_gone_) return Close();
    ReadHeader();
  }

  // A shared body goes out as it is, after a head of its own.
  void WriteShared(HttpResponse r) {
    auto head = std::make_shared<std::string>();
    std::string& h = *head;
    h.reserve(160);
    h += "HTTP/1.1 ";
    h += std::to_string(r.status);
    h += ' ';
    h += StatusText(r.status);
    h += "\r\n";
    for (const auto& [k, v] : r.headers) {
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    h += "Content-Length: ";
    h += std::to_string(r.shared_body->size());
    h += "\r\n";
    if (!keep_alive_) h += "Connection: close\r\n";
    h += "\r\n";
    std::array<asio::const_buffer, 2> buffers{asio::buffer(*head), asio::buffer(*r.shared_body)};
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), head, body = r.shared_body](beast::error_code ec, std::size_t) {
                        self->Written(ec);
                      });
  }

  void Written(beast::error_code ec) {
    if (ec) return Close();
    if (watching_) {
      // Let the watch end before the next read starts.
      resume_after_watch_ = true;
      beast::error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    AfterWrite();
  }

  void Write(HttpResponse r) {
    if (r.shared_body && r.trailers.empty()) return WriteShared(std::move(r));
    if (r.shared_body) r.body = *r.shared_body;
    auto out = std::make_shared<std::string>();
    if (r.trailers.empty()) {
      http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
      res.reason(StatusText(r.status));
      for (auto& [k, v] : r.headers) res.insert(k, v);
      res.keep_alive(keep_alive_);
      res.body() = std::move(r.body);
      res.prepare_payload();
      std::ostringstream os;
      os << res;
      *out = os.str();
    } else {
      // Chunked body followed by trailers.
      std::string& s = *out;
      s = "HTTP/1.1 " + std::to_string(r.status) + " " + StatusText(r.status) + "\r\n";
      for (auto& [k, v] : r.headers) s += k + ": " + v + "\r\n";
      std::string names;
      for (auto& [k, v] : r.trailers) names += (names.empty() ? "" : ", ") + k;
      s += "Trailer: " + names + "\r\nTransfer-Encoding: chunked\r\n";
      if (!keep_alive_) s += "Connection: close\r\n";
      s += "\r\n";
      if (!r.body.empty()) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", r.body.size());
        s += size + r.body + "\r\n";
      }
      s += "0\r\n";
      for (auto& [k, v] : r.trailers) s += k + ": " + v + "\r\n";
      s += "\r\n";
    }
    asio::async_write(socket_, asio::buffer(*out),
                      [self = shared_from_this(), out](beast::error_code ec, std::size_t) { self->Written(ec); });
  }

  void Close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  std::shared_ptr<const HttpHandler> handler_;
  HttpServeOptions options_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_ip_;
  bool keep_alive_ = true;
  std::shared_ptr<CancelSignal> cancel_;
  bool answered_ = false;
  bool watching_ = false;
  bool resume_after_watch_ = false;
  bool peer_gone_ = false;
  bool refused_ = false;             // by the body budget: answered 503
  std::uint64_t body_bytes_ = 0;     // taken from the body budget
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_header_;
};

}  // namespace

RequestBodyBudget::RequestBodyBudget(std::uint64_t limit, std::chrono::milliseconds warn_every)
    : limit_(limit), lines_(warn_every) {}

bool RequestBodyBudget::Take(std::uint64_t n) {
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held > limit_ || n > limit_ - held) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      MaybeWarn();
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void RequestBodyBudget::Give(std::uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

void RequestBodyBudget::MaybeWarn() {
  std::uint64_t leftOut = 0;
  if (!lines_.Admit(std::chrono::steady_clock::now(), &leftOut)) return;
  SPDLOG_WARN("HTTP/1 requests refused with 503: {} since the last such line; request bodies being read "
              "hold {} of {} bytes",
              leftOut + 1, held(), limit_);
}

void AnswerTracker::Add() { pending_.fetch_add(1, std::memory_order_relaxed); }

void AnswerTracker::Done() {
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The last answer: wake a waiter, which checks the count under the lock.
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

void AnswerTracker::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
}

void ServeHttpConnection(tcp::socket socket, std::shared_ptr<const HttpHandler> handler,
                         HttpServeOptions options) {
  std::make_shared<Session>(std::move(socket), std::move(handler), options)->Start();
}

HttpServer::HttpServer(std::shared_ptr<const HttpHandler> handler, const std::string& address,
                       std::uint16_t port, int threads, HttpServeOptions options)
    : acceptor_(io_), handler_(std::move(handler)), options_(std::move(options)) {
  if (!options_.tracker) options_.tracker = std::make_shared<AnswerTracker>();
  tcp::endpoint ep(asio::ip::make_address(address), port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  Accept();
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { io_.run(); });
}

void HttpServer::Accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      SPDLOG_WARN("accept failed: {}", ec.message());
    } else {
      ServeHttpConnection(std::move(socket), handler_, options_);
    }
    Accept();
  });
}

void HttpServer::Stop() {
  asio::post(io_, [this] {
    beast::error_code ec;
    acceptor_.close(ec);
  });
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Answers still on their way post to io_; wait for them before it goes.
  options_.tracker->WaitIdle();
}

HttpServer::~HttpServer() { Stop(); }

}  // namespace oskel::gateway
