#include "platform/gateway/http_server.h"

#include "platform/net/connection_table.h"
#include "platform/net/send_pace.h"

#include <functional>
#include <iterator>
#include <string_view>
#include <optional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <array>

#include <boost/asio/steady_timer.hpp>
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

// Seconds a body's bytes are counted to have earned at its minimum rate at
// most: far past any idle deadline, and far from overflowing a time point.
constexpr std::uint64_t kLongestEarned = std::uint64_t{1} << 32;

HttpServeWarnings& ProcessWarnings() {
  static HttpServeWarnings warnings(std::chrono::steady_clock::duration::zero());
  return warnings;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const HttpHandler> handler, HttpServeOptions options)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        options_(std::move(options)),
        warnings_(options_.warnings ? *options_.warnings : ProcessWarnings()),
        buffer_(options_.header_limit + options_.read_slack),
        timer_(socket_.get_executor()),
        pace_(net::SendPaceLimits{options_.send_timeout, options_.send_min_rate, options_.send_burst_rate}) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ip_ = ep.address().to_string();
  }
  ~Session() { GiveBodyBytes(); }

  // The first request's head is timed from here: the splitter hands the
  // connection over once its first bytes have come.
  void Start() { ReadHeader(); }

 private:
  using Clock = std::chrono::steady_clock;

  // What the connection is waiting for its client to send, each with a
  // time limit of its own: its body's next bytes (kBody), or enough of them
  // for its minimum rate (kSlowBody). What the client takes of the answers
  // is timed apart from these (see CheckSent).
  enum class Wait { kNothing, kHead, kBody, kSlowBody, kNextRequest };

  // Until `deadline_`, the client may take for `wait_`. One timer serves all
  // the waits of the connection and the checks on what it was sent: moving
  // a deadline later (each request, each part of a body) only changes the
  // member, and the timer, once it fires, waits on to the earliest time
  // then due; only a time earlier than the timer's is set on the timer
  // itself.
  void Expect(Wait wait, std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return Expect(Wait::kNothing);
    ExpectBy(wait, Clock::now() + limit);
  }
  void ExpectBy(Wait wait, Clock::time_point deadline) {
    wait_ = wait;
    deadline_ = deadline;
    Arm(deadline_);
  }
  void Expect(Wait wait) { wait_ = wait; }

  void Arm(Clock::time_point at) {
    if (timer_waiting_ && timer_.expiry() <= at) return;
    timer_.expires_at(at);  // cancels a wait for a later expiry
    timer_waiting_ = true;
    WaitForTimer();
  }

  // The timer holds the session only weakly: what keeps a session is the
  // read, write or answer it waits for; only a session closing behind what
  // its client has still to take is kept by its timer.
  void WaitForTimer() {
    std::shared_ptr<Session> keep = closing_ ? shared_from_this() : nullptr;
    timer_.async_wait([weak = weak_from_this(), keep = std::move(keep),
                       generation = ++timer_generation_](beast::error_code ec) {
      if (auto self = weak.lock()) self->OnTimer(ec, generation);
    });
  }

  void OnTimer(beast::error_code ec, std::uint64_t generation) {
    if (generation != timer_generation_) return;  // a wait for an earlier expiry replaced this one
    timer_waiting_ = false;
    if (ec) return;
    const Clock::time_point now = Clock::now();
    if (pace_.Sending() && now >= pace_.NextLook() && !CheckSent(now)) return;  // ended
    if (wait_ == Wait::kNextRequest && pace_.Sending() && now >= deadline_) {
      // Idle only once the client has taken its answers: timed from then
      // (see CheckSent).
      deadline_ = Clock::time_point::max();
    } else if (wait_ != Wait::kNothing && now >= deadline_) {
      // What is being waited for ends with an error (operation_aborted); its
      // handler sees `late_` and answers for the time limit.
      late_ = wait_;
      wait_ = Wait::kNothing;
      beast::error_code ignored;
      socket_.cancel(ignored);
    }
    Clock::time_point due = Clock::time_point::max();
    if (wait_ != Wait::kNothing) due = deadline_;
    if (pace_.Sending()) due = std::min(due, pace_.NextLook());
    if (due != Clock::time_point::max()) Arm(due);
  }

  // What the client took of the answers is what its side acknowledged
  // (net::SendPace): writes only count what they hand over, and from the
  // first bytes handed after the kernel was last seen holding nothing, the
  // kernel is asked what it holds when the timer fires, every eighth of
  // send_timeout: a client that keeps up costs a look at most that often,
  // whatever it is sent. The connection is reset when its client took
  // nothing of what the kernel holds for send_timeout, or took slower than
  // send_min_rate (see CheckSent).
  void Handed(std::uint64_t handed) {
    if (pace_.Handed(handed, Clock::now())) Arm(pace_.NextLook());
  }

  // What the kernel holds for the client: bytes not yet acknowledged.
  std::uint64_t KernelHeld() {
    return socket_.is_open() ? net::SendPace::KernelHeld(socket_.native_handle()) : 0;
  }

  // Looks at what the kernel holds for the client; false when that ended
  // the connection.
  bool CheckSent(Clock::time_point now) {
    switch (pace_.Look(KernelHeld(), now)) {
      case net::SendPace::Verdict::kAllTaken:
        HeldUp(Clock::time_point::max());
        if (wait_ == Wait::kNextRequest && deadline_ == Clock::time_point::max())
          deadline_ = now + options_.idle_timeout;
        if (!closing_) return true;
        CloseSocket();
        return false;
      case net::SendPace::Verdict::kTookNothing:
        warnings_.SendTimedOut(options_.send_timeout);
        Cut();
        return false;
      case net::SendPace::Verdict::kTooSlow:
        warnings_.SendTooSlow(options_.send_min_rate, options_.send_timeout / 2);
        Cut();
        return false;
      case net::SendPace::Verdict::kTaking:
        break;
    }
    HeldUp(pace_.BehindSince(now));
    return true;
  }

  // The client is too slow at taking what it was sent: its connection is
  // reset, and the work on a request not answered yet is cancelled.
  void Cut() {
    peer_gone_ = true;
    if (cancel_ && !answered_) cancel_->Cancel();
    Reset();
  }

  // Tells the process's connection table since when the client is behind in
  // taking its answers (max: it is not), so that at the connection bound a
  // crawling reader is shed before idle connections.
  void HeldUp(Clock::time_point since) {
    const bool bursts = pace_.Bursty();
    if (since == held_up_since_ && bursts == bursts_) return;
    held_up_since_ = since;
    bursts_ = bursts;
    net::Connections().NoteHeldUp(socket_.native_handle(), since, bursts);
  }

  // A read finished with data: what it waited for came in time, even when
  // the timer fired meanwhile.
  void InTime() { late_ = Wait::kNothing; }

  // Tells the process's connection table whether the connection waits for
  // its client to send (a request's head or body begun), so that at the
  // connection bound one that brings no byte is shed before idle ones, and
  // one whose answer the server is working on is not.
  void AwaitingClient(bool awaiting) {
    if (awaiting_client_ == awaiting) return;
    awaiting_client_ = awaiting;
    net::Connections().NoteAwaitingClient(socket_.native_handle(), awaiting);
  }

  void ReadHeader() {
    AwaitingClient(true);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
    parser_->body_limit(options_.body_limit);
    head_ = false;
    Expect(Wait::kHead, options_.head_timeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    Expect(Wait::kNothing);
    if (ec) return Fail(ec);
    InTime();
    auto& req = parser_->get();
    head_ = req.method() == http::verb::head;
    // A body whose head finds the budget full is refused before any of it
    // is read (or a 100 Continue invites it).
    const auto length = parser_->content_length();
    if (((length && *length != 0) || parser_->chunked()) && !RoomForABody())
      return Fail(asio::error::no_buffer_space);
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      Send(asio::buffer(*cont), [this, cont] { StartBody(); });
      return;
    }
    StartBody();
  }

  void StartBody() {
    body_start_ = Clock::now();
    ReadBody();
  }

  // The body is read part by part, each taking from the budget what it
  // added to the body and moving the body's time limits on.
  void ReadBody() {
    if (parser_->is_done()) return OnRequest();
    AwaitingClient(true);
    ExpectBody();
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->OnBodyPart(ec);
                          });
  }

  void OnBodyPart(beast::error_code ec) {
    Expect(Wait::kNothing);
    if (ec) return Fail(ec);
    InTime();
    const std::uint64_t came = parser_->get().body().size();
    if (came > body_bytes_ && !TakeBodyBytes(came - body_bytes_)) return Fail(asio::error::no_buffer_space);
    ReadBody();
  }

  // A body's next bytes are due within body_timeout of the last ones (or of
  // its start). From body_timeout after its start on, it must also have
  // averaged body_min_rate since then: the bytes that have come keep that
  // true until start + bytes / rate.
  void ExpectBody() {
    const std::chrono::milliseconds limit = options_.body_timeout;
    if (limit.count() <= 0) return Expect(Wait::kNothing);
    const Clock::time_point idle = Clock::now() + limit;
    if (const std::uint64_t rate = options_.body_min_rate; rate != 0) {
      // A body's bytes over its rate, in whole seconds and the rest, capped
      // far beyond any idle deadline.
      const std::uint64_t came = parser_->get().body().size();
      const auto earned = std::chrono::seconds(std::min<std::uint64_t>(came / rate, kLongestEarned)) +
                          std::chrono::microseconds((came % rate) * 1000000 / rate);
      const Clock::time_point slow = body_start_ + std::max<Clock::duration>(limit, earned);
      if (slow < idle) return ExpectBy(Wait::kSlowBody, slow);
    }
    ExpectBy(Wait::kBody, idle);
  }

  // Between requests on a kept-alive connection: the next request's head is
  // timed from its first byte.
  void WaitForRequest() {
    if (buffer_.size() != 0) return ReadHeader();  // pipelined
    AwaitingClient(false);
    Expect(Wait::kNextRequest, options_.idle_timeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->Expect(Wait::kNothing);
      if (ec) return self->Close();  // the time limit, or the socket's end
      self->InTime();
      self->ReadHeader();
    });
  }

  // Whether the budget has room for a body's first byte.
  bool RoomForABody() {
    if (!options_.bodies) return true;
    if (!options_.bodies->TryTake(1)) {
      refused_ = true;
      warnings_.BodyRefused(*options_.bodies);
      return false;
    }
    options_.bodies->Give(1);
    return true;
  }

  bool TakeBodyBytes(std::uint64_t n) {
    if (!options_.bodies) return true;
    if (!options_.bodies->TryTake(n)) {
      refused_ = true;
      warnings_.BodyRefused(*options_.bodies);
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
    if (!socket_.is_open()) return;  // cut
    const Wait late = std::exchange(late_, Wait::kNothing);
    if (late == Wait::kHead && buffer_.size() == 0) {
      // Not a byte of a request: closed as an idle connection is.
      warnings_.HeadTimedOut(options_.head_timeout);
      return Close();
    }
    if (late == Wait::kHead || late == Wait::kBody || late == Wait::kSlowBody) {
      HttpResponse r;
      r.status = 408;
      r.headers.emplace_back("Content-Type", "text/plain");
      if (late == Wait::kHead) {
        warnings_.HeadTimedOut(options_.head_timeout);
        r.body = "request head not received in time";
      } else {
        if (late == Wait::kBody) {
          warnings_.BodyTimedOut(options_.body_timeout);
        } else {
          warnings_.BodyTooSlow(options_.body_min_rate, options_.body_timeout);
        }
        r.body = "request body not received in time";
      }
      keep_alive_ = false;
      return Write(std::move(r));
    }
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

  void OnRequest() {
    AwaitingClient(false);
    auto req = parser_->release();
    GiveBodyBytes();  // read: the body is its call's now
    keep_alive_ = req.keep_alive();
    version_ = req.version();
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
    if (!socket_.is_open()) return;  // cut
    if (!keep_alive_ || peer_gone_) return Close();
    WaitForRequest();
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
    // The answer to HEAD: its head alone.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(*head),
                                              head_ ? asio::const_buffer() : asio::buffer(*r.shared_body)};
    Send(buffers, [this, head, body = r.shared_body] { Written(); });
  }

  // Writes `buffers`, then calls `then`. Each part of the write counts
  // what it handed to the kernel (see Handed); a write that ends short (the
  // client has gone, or its connection was cut) ends the connection.
  template <class Buffers, class Then>
  void Send(const Buffers& buffers, Then then) {
    asio::async_write(
        socket_, buffers,
        [this, before = pace_.HandedTotal()](const beast::error_code& ec, std::size_t sent) {
          if (!ec) Handed(before + sent);
          return asio::transfer_all()(ec, sent);
        },
        // The last part is told here (the condition is not asked after it).
        [self = shared_from_this(), before = pace_.HandedTotal(), then = std::move(then)](beast::error_code ec,
                                                                              std::size_t sent) mutable {
          self->Handed(before + sent);
          if (ec) return self->Reset();
          then();
        });
  }

  void Written() {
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
    // A chunked body, with trailers after it, when the request accepts
    // them; an HTTP/1.0 client cannot be sent one and gets none.
    // HEAD is answered with a head alone, never chunked.
    const bool chunked = (r.send_trailers || !r.trailers.empty()) && version_ >= 11 && r.status >= 200 &&
                         r.status != 204 && r.status != 304 && !head_;
    if (chunked) return WriteChunked(std::move(r));
    if (r.shared_body) return WriteShared(std::move(r));
    auto out = std::make_shared<std::string>();
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.reason(StatusText(r.status));
    for (auto& [k, v] : r.headers) res.insert(k, v);
    res.keep_alive(keep_alive_);
    res.body() = std::move(r.body);
    res.prepare_payload();
    std::ostringstream os;
    if (head_) {
      os << res.base();  // the answer to HEAD: its head alone, with the body's length
    } else {
      os << res;
    }
    *out = os.str();
    Send(asio::buffer(*out), [this, out] { Written(); });
  }

  // The head announces the trailers' names; the body (a shared one as it
  // is) goes as one chunk, then the last chunk and the trailer fields.
  void WriteChunked(HttpResponse r) {
    auto valid = [](const std::string& k, const std::string& v) {
      return !k.empty() && k.find_first_of("\r\n:") == std::string::npos && v.find_first_of("\r\n") == std::string::npos;
    };
    auto head = std::make_shared<std::string>();
    std::string& h = *head;
    h = "HTTP/1.1 " + std::to_string(r.status) + " " + StatusText(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers)
      if (valid(k, v)) h += k + ": " + v + "\r\n";
    std::string names;
    for (const auto& [k, v] : r.trailers)
      if (valid(k, v)) names += (names.empty() ? "" : ", ") + k;
    if (!names.empty()) h += "Trailer: " + names + "\r\n";
    h += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive_) h += "Connection: close\r\n";
    h += "\r\n";
    std::shared_ptr<const std::string> body =
        r.shared_body ? std::move(r.shared_body) : std::make_shared<const std::string>(std::move(r.body));
    if (!body->empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body->size());
      h += size;
    }
    auto tail = std::make_shared<std::string>(body->empty() ? "0\r\n" : "\r\n0\r\n");
    for (const auto& [k, v] : r.trailers)
      if (valid(k, v)) *tail += k + ": " + v + "\r\n";
    *tail += "\r\n";
    std::array<asio::const_buffer, 3> buffers{asio::buffer(*head), asio::buffer(*body), asio::buffer(*tail)};
    Send(buffers, [this, head, body, tail] { Written(); });
  }

  // Ends the connection after what the kernel holds for the client, which
  // it is still given the time limits to take: the socket stays open,
  // its end sent, until the client has acknowledged all of it (or closes
  // its own side with nothing left to take), and is reset if the client
  // stops taking or takes too slowly. Without a send time limit, the
  // kernel is left to deliver it.
  void Close() {
    if (!socket_.is_open() || closing_) return;
    const bool held = options_.send_timeout.count() > 0 && KernelHeld() != 0;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (!held || ec) return CloseSocket();
    closing_ = true;
    Handed(pace_.HandedTotal() + 1);  // the end takes a place in the stream as a byte does
    // From now on the timer keeps the session.
    Expect(Wait::kNothing);
    timer_waiting_ = false;
    Arm(pace_.NextLook());
    buffer_.clear();
    Linger();
  }

  // Reads and drops what the client still sends while it takes the last
  // of what it was sent, so that its own end (or reset) is seen.
  void Linger() {
    socket_.async_read_some(buffer_.prepare(buffer_.max_size()), [self = shared_from_this()](
                                                                     beast::error_code ec, std::size_t) {
      if (!self->socket_.is_open()) return;
      if (!ec) return self->Linger();
      if (ec != asio::error::eof) return self->Reset();  // reset by the client
      if (self->KernelHeld() == 0) self->CloseSocket();  // all taken; otherwise the timer goes on
    });
  }

  void CloseSocket() {
    beast::error_code ec;
    socket_.close(ec);
    pace_.Stop();
  }

  // Closed with a reset: what the kernel holds to send is dropped at once,
  // rather than waiting behind a client that does not read.
  void Reset() {
    beast::error_code ec;
    if (socket_.is_open()) socket_.set_option(asio::socket_base::linger(true, 0), ec);
    CloseSocket();
  }

  tcp::socket socket_;
  std::shared_ptr<const HttpHandler> handler_;
  HttpServeOptions options_;
  HttpServeWarnings& warnings_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  bool timer_waiting_ = false;
  std::uint64_t timer_generation_ = 0;
  Wait wait_ = Wait::kNothing;
  Clock::time_point deadline_;
  Wait late_ = Wait::kNothing;  // what the timer found not done by its deadline
  // What the client was sent and took (see Handed).
  net::SendPace pace_;
  bool closing_ = false;  // its end sent: closed once the client has taken all
  Clock::time_point body_start_;  // of the body being read: after its head, or its 100 Continue
  unsigned version_ = 11;         // of the request being answered
  bool head_ = false;             // the request being answered is HEAD
  bool awaiting_client_ = false;  // as last told to the connection table
  Clock::time_point held_up_since_ = Clock::time_point::max();  // as well
  bool bursts_ = false;                                         // as well
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_ip_;
  bool keep_alive_ = true;
  std::shared_ptr<CancelSignal> cancel_;
  bool answered_ = false;
  bool watching_ = false;
  bool resume_after_watch_ = false;
  bool peer_gone_ = false;
  bool refused_ = false;             // by the body budget: answered 503
  std::uint64_t body_bytes_ = 0;     // taken from the body budget: the body's bytes that have come
};

}  // namespace

namespace {
double Seconds(std::chrono::milliseconds limit) { return static_cast<double>(limit.count()) / 1000.0; }
}  // namespace

void HttpServeWarnings::BodyRefused(const net::Budget& bodies) {
  std::uint64_t leftOut = 0;
  if (!refused_.Admit(std::chrono::steady_clock::now(), &leftOut)) return;
  SPDLOG_WARN("HTTP/1 requests refused with 503: {} since the last such line; request bodies being read "
              "hold {} of {} bytes",
              leftOut + 1, bodies.Held(), bodies.Bound());
}

void HttpServeWarnings::HeadTimedOut(std::chrono::milliseconds limit) {
  std::uint64_t leftOut = 0;
  if (!heads_.Admit(std::chrono::steady_clock::now(), &leftOut)) return;
  SPDLOG_WARN("HTTP/1 connections closed: {} since the last such line; their request head was not whole "
              "within {} s (answered 408 when some of it had come)",
              leftOut + 1, Seconds(limit));
}

void HttpServeWarnings::BodyTimedOut(std::chrono::milliseconds limit) {
  std::uint64_t leftOut = 0;
  if (!bodies_.Admit(std::chrono::steady_clock::now(), &leftOut)) return;
  SPDLOG_WARN("HTTP/1 requests answered 408 and closed: {} since the last such line; their body sent nothing "
              "for {} s",
              leftOut + 1, Seconds(limit));
}

void HttpServeWarnings::BodyTooSlow(std::uint64_t minRate, std::chrono::milliseconds after) {
  std::uint64_t leftOut = 0;
  if (!slowBodies_.Admit(std::chrono::steady_clock::now(), &leftOut)) return;
  SPDLOG_WARN("HTTP/1 requests answered 408 and closed: {} since the last such line; their body came slower "
              "than {} bytes/s on average for more than {} s",
              leftOut + 1, minRate, Seconds(after));
}

void HttpServeWarnings::SendTimedOut(std::chrono::milliseconds limit) {
  std::uint64_t leftOut = 0;
  if (!sends_.Admit(std::chrono::steady_clock::now(), &leftOut)) return;
  SPDLOG_WARN("HTTP/1 connections reset: {} since the last such line; their client read nothing of an answer "
              "for {} s",
              leftOut + 1, Seconds(limit));
}

void HttpServeWarnings::SendTooSlow(std::uint64_t minRate, std::chrono::milliseconds behind) {
  std::uint64_t leftOut = 0;
  if (!slowSends_.Admit(std::chrono::steady_clock::now(), &leftOut)) return;
  SPDLOG_WARN("HTTP/1 connections reset: {} since the last such line; their client took the answers slower "
              "than {} bytes/s, more than {} s behind",
              leftOut + 1, minRate, Seconds(behind));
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
