/*
 * Turns chained request settings into HTTP calls and decodes what comes back. A Request keeps the
 * first bad setting as its error, which Do and Watch return before anything is sent; otherwise
 * both wait on the client's rate limiter, if it has one, and send what Build assembles. Do yields
 * a Result that Into decodes. Watch starts a StreamWatcher, whose reader thread queues events for
 * the caller to take with Next; the two threads share the queue, the status code and the flags
 * under one mutex.
 */
#include "platform/kube/oskel_kube/rest.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/text/text.h"

namespace oskel::kube {

const char* EventTypeName(EventType t) {
  switch (t) {
    case EventType::Added: return "ADDED";
    case EventType::Modified: return "MODIFIED";
    case EventType::Deleted: return "DELETED";
    case EventType::Bookmark: return "BOOKMARK";
    case EventType::Error: return "ERROR";
  }
  return "";
}

namespace {

// A watch over one streamed HTTP answer: a reader thread splits the body
// into newline-delimited JSON events.
class StreamWatcher : public WatchInterface {
 public:
  StreamWatcher(Context ctx, ObjectFactory factory) : ctx_(std::move(ctx)), factory_(std::move(factory)) {}
  ~StreamWatcher() override {
    // Stop cancels the context before the join, which would otherwise last as long as the server
    // keeps the stream open. The reader uses this object's members, so it must have ended before
    // they are destroyed.
    Stop();
    if (reader_.joinable()) reader_.join();
  }

  void Start(std::shared_ptr<HTTPClient> http, HttpRequest req) {
    reader_ = std::thread([this, http = std::move(http), req = std::move(req)] {
      Error err = http->Stream(
          ctx_, req, &resp_, [this](std::string_view data) { return OnData(data); },
          [this](long code) {
            std::lock_guard<std::mutex> lock(mu_);
            code_ = code;
            cv_.notify_all();
          });
      std::lock_guard<std::mutex> lock(mu_);
      // AwaitStart reports any other status as an error, and after Stop nothing more may be
      // queued.
      const bool streaming = code_ >= 200 && code_ < 300 && !stopped_;
      // The last event may come without a closing newline and is then still in buffer_.
      if (!buffer_.empty() && streaming) Decode(buffer_);
      buffer_.clear();
      // A stream that one of the connection's bounds ended (silent past its
      // timeout, or a peer that stopped acknowledging) ends with an error
      // event that says so; a stream the server closed just ends.
      if (streaming && !decodeFailed_ && err && resp_.TimedOut) {
        Event ev;
        ev.Type = EventType::Error;
        ev.ErrorStatus.Status_ = "Failure";
        ev.ErrorStatus.Code = 504;
        ev.ErrorStatus.Reason = kReasonTimeout;
        ev.ErrorStatus.Message = err.Message();
        events_.push_back(std::move(ev));
      }
      transportErr_ = err;
      finished_ = true;
      cv_.notify_all();
    });
  }

  // Waits for the answer's headers; returns the error answer, if any.
  Error AwaitStart(const std::string& resource, const std::string& request) {
    std::unique_lock<std::mutex> lock(mu_);
    // When no answer comes at all, code_ stays 0 and finished_ ends the wait.
    cv_.wait(lock, [&] { return code_ != 0 || finished_; });
    if (code_ >= 200 && code_ < 300) return {};
    // The error below is built from the answer's body, which is complete only when the reader has
    // finished.
    cv_.wait(lock, [&] { return finished_; });
    if (code_ == 0) return transportErr_ ? transportErr_ : Error::New("watch ended before an answer");
    return ErrorFromResponse(code_, resp_.Body, "watch", resource, "").WithRequest(request);
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock that OnData holds while it queues events, so none slips in after the
    // queue is emptied.
    stopped_ = true;
    events_.clear();
    ctx_.Cancel();
    cv_.notify_all();
  }

  NextResult Next(Event* ev, Duration timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !events_.empty() || finished_ || stopped_; });
    // Tested ahead of finished_, which may be set while events are still queued.
    if (!events_.empty()) {
      *ev = std::move(events_.front());
      events_.pop_front();
      return NextResult::Event;
    }
    return finished_ || stopped_ ? NextResult::Closed : NextResult::Timeout;
  }

 private:
  // Chunks need not match lines: "ab" followed by "c\nd" decodes "abc" and leaves "d" in buffer_
  // for the next chunk. Returns false once the watch was stopped or an event failed to decode.
  bool OnData(std::string_view data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || decodeFailed_) return false;
    buffer_.append(data);
    size_t pos;
    while ((pos = buffer_.find('\n')) != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 1);
      if (!Decode(line)) return false;
    }
    return true;
  }

  // Decodes one event (mu_ held); a bad event ends the stream with an error event.
  bool Decode(const std::string& line) {
    // A blank line carries no event and does not end the stream.
    if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
    Event ev;
    try {
      Json j = Json::parse(line);
      // at() throws for a missing field, so an incomplete event ends in the catch below just as
      // malformed JSON does.
      std::string type = j.at("type").get<std::string>();
      const Json& obj = j.at("object");
      if (type == "ERROR") {
        ev.Type = EventType::Error;
        FromJson(obj, ev.ErrorStatus);
      } else {
        if (type == "ADDED") ev.Type = EventType::Added;
        else if (type == "MODIFIED") ev.Type = EventType::Modified;
        else if (type == "DELETED") ev.Type = EventType::Deleted;
        else if (type == "BOOKMARK") ev.Type = EventType::Bookmark;
        else throw DecodeError("got invalid watch event type: " + type);
        ev.Object_ = factory_();
        ev.Object_->FromJSON(obj);
      }
    } catch (const std::exception& e) {
      // Drops what the failed attempt had already filled in, such as a half-decoded object.
      ev = Event{};
      ev.Type = EventType::Error;
      ev.ErrorStatus.Status_ = "Failure";
      ev.ErrorStatus.Code = 500;
      ev.ErrorStatus.Reason = kReasonInternalError;
      ev.ErrorStatus.Message = std::string("unable to decode an event from the watch stream: ") + e.what();
      // Makes OnData refuse later data and keeps the reader from adding a timeout event after this
      // one.
      decodeFailed_ = true;
    }
    events_.push_back(std::move(ev));
    cv_.notify_all();
    return !decodeFailed_;
  }

  Context ctx_;
  ObjectFactory factory_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::string buffer_;
  HttpResponse resp_;
  Error transportErr_;
  // The HTTP status; 0 until the answer's headers arrive.
  long code_ = 0;
  bool finished_ = false;
  bool stopped_ = false;
  bool decodeFailed_ = false;
};

// Two reasons come out as "[may not contain '/' may not contain '%']", with a space as the only
// separator.
std::string JoinReasons(const std::vector<std::string>& msgs) {
  std::string out = "[";
  for (size_t i = 0; i < msgs.size(); ++i) out += (i ? " " : "") + msgs[i];
  return out + "]";
}

}  // namespace

// Returns the reasons why a name cannot be one segment of a URL path; an empty result means that
// it can. An empty name passes, so setters that need a value test for that themselves.
std::vector<std::string> IsValidPathSegmentName(const std::string& name) {
  if (name == ".") return {"may not be '.'"};
  if (name == "..") return {"may not be '..'"};
  std::vector<std::string> out;
  if (name.find('/') != std::string::npos) out.push_back("may not contain '/'");
  if (name.find('%') != std::string::npos) out.push_back("may not contain '%'");
  return out;
}

// The request's own error comes first, so a caller can chain Do and Into and check once.
// Exceptions from parsing or decoding are turned into an Error here.
Error Result::Into(Object& obj) const {
  if (err_) return err_;
  if (body_.empty()) return Error::New("0-length response with status code: " + std::to_string(code_));
  try {
    obj.FromJSON(Json::parse(body_));
  } catch (const std::exception& e) {
    return Error::New(std::string("unable to decode the answer: ") + e.what());
  }
  return {};
}

Request::Request(const RESTClient* client, std::string verb) : client_(client), verb_(std::move(verb)) {}

// A recorded error sticks: later calls of this and the other checking setters change nothing.
// Setting the namespace twice is an error even with the same value. An empty namespace counts as
// set, but URL leaves its segment out.
Request& Request::Namespace(const std::string& ns) {
  if (err_) return *this;
  if (namespaceSet_) {
    err_ = Error::New("namespace already set to " + Quote(namespace_) + ", cannot change to " + Quote(ns));
    return *this;
  }
  if (auto msgs = IsValidPathSegmentName(ns); !msgs.empty()) {
    err_ = Error::New("invalid namespace " + Quote(ns) + ": " + JoinReasons(msgs));
    return *this;
  }
  namespaceSet_ = true;
  namespace_ = ns;
  return *this;
}

Request& Request::Resource(const std::string& resource) {
  if (err_) return *this;
  if (!resource_.empty()) {
    err_ = Error::New("resource already set to " + Quote(resource_) + ", cannot change to " + Quote(resource));
    return *this;
  }
  if (auto msgs = IsValidPathSegmentName(resource); !msgs.empty()) {
    err_ = Error::New("invalid resource " + Quote(resource) + ": " + JoinReasons(msgs));
    return *this;
  }
  resource_ = resource;
  return *this;
}

Request& Request::Name(const std::string& name) {
  if (err_) return *this;
  // URL leaves an empty name out, so without this check a request for one object would address the
  // whole collection.
  if (name.empty()) {
    err_ = Error::New("resource name may not be empty");
    return *this;
  }
  if (!name_.empty()) {
    err_ = Error::New("resource name already set to " + Quote(name_) + ", cannot change to " + Quote(name));
    return *this;
  }
  if (auto msgs = IsValidPathSegmentName(name); !msgs.empty()) {
    err_ = Error::New("invalid resource name " + Quote(name) + ": " + JoinReasons(msgs));
    return *this;
  }
  name_ = name;
  return *this;
}

Request& Request::SubResource(const std::vector<std::string>& subresources) {
  if (err_) return *this;
  for (const auto& s : subresources) {
    // The name check lets an empty string pass, which would put "//" into the path.
    if (auto msgs = IsValidPathSegmentName(s); !msgs.empty() || s.empty()) {
      err_ = Error::New("invalid subresource " + Quote(s) + ": " +
                        (msgs.empty() ? std::string("[may not be empty]") : JoinReasons(msgs)));
      return *this;
    }
  }
  // Appended only after every part has passed, so a refused call adds none of them.
  subresources_.insert(subresources_.end(), subresources.begin(), subresources.end());
  return *this;
}

// Appends without replacing: a key given twice appears twice in the query, in the order of the
// calls.
Request& Request::Param(const std::string& key, const std::string& value) {
  params_.emplace_back(key, value);
  return *this;
}

Request& Request::Params(const QueryParams& params) {
  params_.insert(params_.end(), params.begin(), params.end());
  return *this;
}

// A positive value is sent as the "timeout" query parameter and, in Do, also limits the call's
// context. Watch sends only the parameter.
Request& Request::Timeout(Duration d) {
  timeout_ = d;
  return *this;
}

Request& Request::SetHeader(const std::string& key, const std::string& value) {
  headers_.emplace_back(key, value);
  return *this;
}

// The object is serialized here, so later changes to it do not reach the request.
Request& Request::Body(const Object& obj) {
  body_ = obj.ToJSON().dump();
  return *this;
}

Request& Request::Body(const Json& json) {
  body_ = json.dump();
  return *this;
}

Request& Request::BodyBytes(std::string bytes) {
  body_ = std::move(bytes);
  return *this;
}

// With the API path "/apis/apps/v1", namespace "ns", resource "deployments", name "a" and a
// parameter limit=5 this gives "/apis/apps/v1/namespaces/ns/deployments/a?limit=5". The host is
// not part of it; Build puts that in front.
std::string Request::URL() const {
  std::string p = client_->VersionedAPIPath();
  if (namespaceSet_ && !namespace_.empty()) p += "/namespaces/" + URLEscape(namespace_);
  if (!resource_.empty()) p += "/" + URLEscape(resource_);
  if (!name_.empty()) p += "/" + URLEscape(name_);
  for (const auto& s : subresources_) p += "/" + URLEscape(s);
  QueryParams q = params_;
  if (timeout_.count() > 0) q.emplace_back("timeout", FormatDuration(timeout_));
  for (size_t i = 0; i < q.size(); ++i)
    p += (i ? "&" : "?") + URLEscape(q[i].first) + "=" + URLEscape(q[i].second);
  return p;
}

HttpRequest Request::Build() const {
  HttpRequest r;
  r.Method = verb_;
  r.URL = client_->Host() + URL();
  r.Headers.emplace_back("Accept", "application/json, */*");
  if (!client_->UserAgent().empty()) r.Headers.emplace_back("User-Agent", client_->UserAgent());
  // A Content-Type set by the caller, in whatever letter case, wins over the client's default;
  // Patch relies on this to send its patch type.
  bool hasContentType = false;
  for (const auto& h : headers_) {
    if (text::EqualsIgnoreCase(h.first, "Content-Type")) hasContentType = true;
    r.Headers.push_back(h);
  }
  if (body_) {
    r.Body = *body_;
    r.HasBody = true;
    if (!hasContentType) r.Headers.emplace_back("Content-Type", client_->ContentType());
  }
  return r;
}

Result Request::Do(const Context& ctx) const {
  if (err_) return Result(err_, 0, "");
  // The time limit starts before the wait for a token, so time spent on the rate limiter counts
  // against it.
  Context c = timeout_.count() > 0 ? ctx.WithTimeout(timeout_) : ctx;
  if (const auto& lim = client_->GetRateLimiter()) {
    if (auto err = lim->Wait(c)) return Result(err, 0, "");
  }
  HttpResponse resp;
  if (auto err = client_->Http()->Do(c, Build(), &resp)) return Result(err, resp.Code, "");
  if (resp.Code < 200 || resp.Code > 299)
    return Result(ErrorFromResponse(resp.Code, resp.Body, verb_, resource_, name_).WithRequest(verb_ + " " + client_->Host() + URL()),
                  resp.Code, resp.Body);
  return Result(Error(), resp.Code, std::move(resp.Body));
}

// Returns only after the server has answered, so a refused watch is this call's error and not an
// event. On failure *out stays as it was, and the local watcher's destructor ends the reader.
Error Request::Watch(const Context& ctx, ObjectFactory factory, std::unique_ptr<WatchInterface>* out) const {
  if (err_) return err_;
  if (const auto& lim = client_->GetRateLimiter()) {
    if (auto err = lim->Wait(ctx)) return err;
  }
  auto w = std::make_unique<StreamWatcher>(ctx.WithCancel(), std::move(factory));
  HttpRequest req = Build();
  // The watch's own time limit bounds how long its stream may stay silent.
  for (const auto& [k, v] : params_) {
    if (k != "timeoutSeconds") continue;
    // Only a whole positive number counts: "30" allows 30 s of silence, while "30s", "0" and "-5"
    // leave the stream's timeout unset.
    long long seconds = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    // (a century at most, which the clock's range holds with the margin)
    if (ec == std::errc() && end == v.data() + v.size() && seconds > 0)
      req.StreamTimeout = std::chrono::seconds(std::min(seconds, 100LL * 365 * 24 * 3600));
  }
  // Composed now because req is moved into the reader on the next line.
  const std::string request = req.Method + " " + req.URL;
  w->Start(client_->Http(), std::move(req));
  if (auto err = w->AwaitStart(resource_, request)) return err;
  *out = std::move(w);
  return {};
}

RESTClient::RESTClient(std::string host, std::string versionedAPIPath, std::string contentType, std::string userAgent,
                       std::shared_ptr<HTTPClient> http, std::shared_ptr<RateLimiter> limiter)
    : host_(std::move(host)),
      path_(std::move(versionedAPIPath)),
      contentType_(contentType.empty() ? "application/json" : std::move(contentType)),
      userAgent_(std::move(userAgent)),
      http_(std::move(http)),
      limiter_(std::move(limiter)) {}

Error RESTClient::ForConfigAndClient(const Config& config, std::shared_ptr<HTTPClient> http,
                                     std::shared_ptr<RESTClient>* out) {
  if (config.Host.empty()) return Error::New("host must be a URL or a host:port pair");
  std::string host = config.Host;
  if (host.find("://") == std::string::npos) {
    // Without a scheme: https when there are TLS settings to use, else http.
    const TLSClientConfig& t = config.TLS;
    const bool tls = !t.CAFile.empty() || !t.CAData.empty() || !t.CertFile.empty() || !t.CertData.empty() || t.Insecure;
    host = (tls ? "https://" : "http://") + host;
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  std::string path = config.APIPath;
  if (!path.empty() && path.front() != '/') path = "/" + path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (config.GroupVersion_) path += "/" + config.GroupVersion_->String();
  std::shared_ptr<RateLimiter> limiter = config.RateLimiter_;
  // A limiter given in the config wins. Otherwise a QPS of 0 means 5 and a burst of 0 means 10,
  // while a negative QPS leaves the client without a limiter, and requests then go out without
  // waiting.
  if (!limiter && config.QPS >= 0) {
    double qps = config.QPS == 0 ? 5 : config.QPS;
    int burst = config.Burst == 0 ? 10 : config.Burst;
    limiter = std::make_shared<TokenBucketRateLimiter>(qps, burst);
  }
  *out = std::make_shared<RESTClient>(host, path, config.ContentType, config.UserAgent, std::move(http),
                                      std::move(limiter));
  return {};
}

Request RESTClient::Patch(const std::string& patchType) const {
  Request r(this, "PATCH");
  r.SetHeader("Content-Type", patchType);
  return r;
}

}  // namespace oskel::kube
