#include "test/fakes/kube/fake_apiserver.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace oskel::fakes::kube {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Runs the openssl command line to make a CA and two certificates signed by it, one for the server
// and one for a client. *out is written only when the whole chain succeeds, so a false return
// leaves the caller's value as it was.
bool TestPki::Generate(const std::string& dir, TestPki* out) {
  std::filesystem::create_directories(dir);
  TestPki p;
  p.Dir = dir;
  p.CACert = dir + "/ca.crt";
  p.CAKey = dir + "/ca.key";
  p.ServerCert = dir + "/server.crt";
  p.ServerKey = dir + "/server.key";
  p.ClientCert = dir + "/client.crt";
  p.ClientKey = dir + "/client.key";
  std::string d = "'" + dir + "'";
  std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string cmd =
      "cd " + d + " && openssl req -x509" + key + " -keyout ca.key -out ca.crt -subj /CN=fake-kube-ca -days 2" +
      " && openssl req" + key + " -keyout server.key -out server.csr -subj /CN=kube.test" +
      " && printf 'subjectAltName=IP:127.0.0.1,DNS:kube.test\\nextendedKeyUsage=serverAuth\\n' > server.ext" +
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2"
      " -extfile server.ext" +
      " && openssl req" + key + " -keyout client.key -out client.csr -subj /CN=test-user/O=testers" +
      " && printf 'extendedKeyUsage=clientAuth\\n' > client.ext" +
      " && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2"
      " -extfile client.ext";
  // The parentheses make the redirection cover the whole chain, not just its last command.
  cmd = "(" + cmd + ") >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  *out = p;
  return true;
}

// The acceptor is built on io, so io must stay declared before it: members are destroyed in
// reverse order. ssl stays null when TLS is off.
struct FakeApiServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> ssl;
};

namespace {

// Undoes URL encoding: "a%2Fb+c" becomes "a/b c". A '%' with fewer than two characters after it is
// kept as it stands.
std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits first and decodes each segment afterwards, so an encoded slash stays inside its segment.
// Empty segments are dropped, which makes leading, doubled and trailing slashes harmless.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream ss(path);
  std::string seg;
  while (std::getline(ss, seg, '/'))
    if (!seg.empty()) out.push_back(Decode(seg));
  return out;
}

// The key objects are stored under: "ns1/web" for a namespaced object, plain "web" for one without
// a namespace. Handle and Delete build the same form from their arguments, so the formats must
// change together. The object must already have its metadata.
std::string Key(const Json& obj) {
  std::string ns = obj["metadata"].value("namespace", "");
  std::string name = obj["metadata"].value("name", "");
  return ns.empty() ? name : ns + "/" + name;
}

template <class Stream>
bool WriteAll(Stream& s, const std::string& data) {
  beast::error_code ec;
  asio::write(s, asio::buffer(data), ec);
  return !ec;
}

// Frames data as one HTTP chunk with its length in hex, so 26 bytes start with "1a". Data must not
// be empty: a chunk of length zero ends the body.
std::string Chunk(const std::string& data) {
  std::ostringstream ss;
  ss << std::hex << data.size() << "\r\n" << data << "\r\n";
  return ss.str();
}

}  // namespace

Json FakeApiServer::StatusJson(int code, const std::string& reason, const std::string& message) {
  return Json{{"kind", "Status"},     {"apiVersion", "v1"}, {"metadata", Json::object()},
              {"status", "Failure"},  {"message", message}, {"reason", reason},
              {"code", code}};
}

FakeApiServer::FakeApiServer(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  if (opts_.TLS) {
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(opts_.Pki.ServerCert);
    impl_->ssl->use_private_key_file(opts_.Pki.ServerKey, asio::ssl::context::pem);
    impl_->ssl->load_verify_file(opts_.Pki.CACert);
    // With verify_peer alone, a client may connect without a certificate, but one that it does
    // present must chain to the CA. The extra flag makes a missing certificate fail the handshake
    // too.
    auto mode = asio::ssl::verify_peer;
    if (opts_.RequireClientCert) mode |= asio::ssl::verify_fail_if_no_peer_cert;
    impl_->ssl->set_verify_mode(mode);
  }
  // Port 0 lets the system pick a free port, so several servers can run side by side. The real
  // number is known only after bind, hence the read of local_endpoint below.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last, because the thread uses the acceptor and the TLS context at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Stops in a fixed order: raise the flag, wake the blocked connection threads, stop accepting,
// then join. The acceptor thread is joined before conns_ is taken, so no connection can be added
// after the swap.
FakeApiServer::~FakeApiServer() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting down the sockets makes blocked reads return; the notify wakes watches waiting on
    // cv_.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  beast::error_code ec;
  impl_->acceptor.cancel(ec);
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor.close(ec);
  if (acceptor_.joinable()) acceptor_.join();
  // The threads are moved out and joined without the lock, since each one takes mu_ at its end to
  // remove its descriptor. Joining under the lock would deadlock.
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns)
    if (t.joinable()) t.join();
}

std::string FakeApiServer::URL() const {
  return std::string(opts_.TLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Accepts with blocking calls until the destructor shuts the listening socket down. Finished
// threads stay in conns_ until then and are joined there.
void FakeApiServer::AcceptLoop() {
  while (!stopping_) {
    tcp::socket sock(impl_->io);
    beast::error_code ec;
    impl_->acceptor.accept(sock, ec);
    if (ec || stopping_) return;
    // The descriptor is read before the socket moves into the thread. It is kept in fds_ so that
    // the destructor can reach the connection, and passed on so that a held request or a watch can
    // poll it.
    int fd = sock.native_handle();
    std::lock_guard<std::mutex> lock(mu_);
    fds_.insert(fd);
    conns_.emplace_back([this, s = std::move(sock), fd]() mutable {
      if (opts_.TLS) {
        asio::ssl::stream<tcp::socket> tls(std::move(s), *impl_->ssl);
        beast::error_code hec;
        tls.handshake(asio::ssl::stream_base::server, hec);
        if (!hec) {
          std::string subject;
          // Returns a reference of our own, which must be freed, or null when the client sent no
          // certificate; the subject then stays empty. The text has the form
          // "/CN=test-user/O=testers".
          if (X509* cert = SSL_get1_peer_certificate(tls.native_handle())) {
            char buf[512];
            X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
            subject = buf;
            X509_free(cert);
          }
          Serve(tls, subject, fd);
        }
        beast::error_code cec;
        tls.lowest_layer().close(cec);
      } else {
        Serve(s, "", fd);
        beast::error_code cec;
        s.close(cec);
      }
      std::lock_guard<std::mutex> l(mu_);
      fds_.erase(fd);
    });
  }
}

// Keeps a connection open without answering. Polling in steps of 100 ms lets the loop notice
// stopping_; a result other than a timeout, an error included, ends the hold.
void FakeApiServer::HoldUntilClosed(int fd) {
  // Whatever arrives next (the client's close, or bytes it should not send
  // on a request it has not had answered) ends the hold.
  while (!stopping_) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, 100);
    if (n != 0) return;
  }
}

// Serves requests on one connection until the client closes it, a write fails, keep-alive is off
// or the server stops. A held request or a watch is the last one on its connection, as both return
// afterwards.
template <class Stream>
void FakeApiServer::Serve(Stream& s, const std::string& clientSubject, int fd) {
  // Lives across requests, because a read may take in bytes of the next one.
  beast::flat_buffer buf;
  while (!stopping_) {
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    RecordedRequest r;
    r.Method = std::string(req.method_string());
    r.At = std::chrono::steady_clock::now();
    std::string target(req.target());
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      const auto slash = target.find('/', target.find("://") + 3);
      r.ProxiedFor = target.substr(0, slash);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    auto q = target.find('?');
    r.Path = target.substr(0, q);
    if (q != std::string::npos) {
      std::stringstream ss(target.substr(q + 1));
      std::string kv;
      // "a=1&b" yields a with "1" and b with an empty value. Splitting comes before decoding, so
      // an encoded '&' or '=' stays part of its value.
      while (std::getline(ss, kv, '&')) {
        auto eq = kv.find('=');
        r.Query.emplace(Decode(kv.substr(0, eq)), eq == std::string::npos ? "" : Decode(kv.substr(eq + 1)));
      }
    }
    r.Body = req.body();
    r.ContentType = std::string(req[http::field::content_type]);
    r.Authorization = std::string(req[http::field::authorization]);
    r.UserAgent = std::string(req[http::field::user_agent]);
    r.ClientCertSubject = clientSubject;
    bool silent;
    {
      // Recording and counting happen under one lock, so a caller that sees the request in
      // Requests() also finds it in HeldRequests() while it is held.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(r);
      silent = silent_;
      if (silent) ++held_;
    }
    if (silent) {
      HoldUntilClosed(fd);
      std::lock_guard<std::mutex> lock(mu_);
      --held_;
      return;
    }
    const Resource* watchRes = nullptr;
    std::string watchNs;
    Answer a = Handle(r, &watchRes, &watchNs);
    if (a.watch) {
      ServeWatch(s, r, *watchRes, watchNs, fd);
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.code) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(a.body.size()) + "\r\n\r\n";
    int pieces;
    std::chrono::milliseconds gap;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pieces = tricklePieces_;
      gap = trickleGap_;
    }
    if (pieces > 1) {
      // The head first, then the body in pieces, a pause before each.
      const std::string all = head + a.body;
      // Rounds up, so there are never more pieces than asked for: 10 bytes in 3 pieces gives a
      // step of 4 and writes of 4, 4 and 2.
      const size_t step = (all.size() + pieces - 1) / pieces;
      bool ok = true;
      for (size_t at = 0; ok && at < all.size(); at += step) {
        if (at > 0) std::this_thread::sleep_for(gap);
        ok = !stopping_ && WriteAll(s, all.substr(at, step));
      }
      if (!ok) return;
    } else if (!WriteAll(s, head + a.body)) {
      return;
    }
    if (!req.keep_alive()) return;
  }
}

// Streams events as chunks, one JSON line each. It first sends what the client has missed since
// its resource version, then waits for changes until the watch is ended, dropped or stalled, or
// the client leaves. The lock is held except while writing or holding.
template <class Stream>
void FakeApiServer::ServeWatch(Stream& s, const RecordedRequest& req, const Resource& res, const std::string& ns,
                               int fd) {
  int64_t from = 0;
  std::string rvText = req.Param("resourceVersion");
  if (!rvText.empty()) from = std::stoll(rvText);
  std::unique_lock<std::mutex> lock(mu_);
  // An expired version is refused in one of two ways, chosen by ExpireHistory: here as a plain 410
  // answer, or further down as an ERROR event inside a 200 stream. Version 0 or none never
  // expires.
  if (from != 0 && from < compactedBelow_ && !goneAsEvent_) {
    std::string body = StatusJson(410, "Expired", "too old resource version: " + rvText).dump();
    lock.unlock();
    WriteAll(s, "HTTP/1.1 410 Gone\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    return;
  }
  const bool atOnce = watchesEndAtOnce_;
  lock.unlock();
  if (!WriteAll(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  // An empty but complete stream. It returns before the counters, so such a watch shows in neither
  // OpenWatches() nor WatchesStarted().
  if (atOnce) {
    WriteAll(s, std::string("0\r\n\r\n"));
    return;
  }
  lock.lock();
  ++openWatches_;
  ++watchesStarted_;
  if (from != 0 && from < compactedBelow_) {
    Json ev{{"type", "ERROR"}, {"object", StatusJson(410, "Expired", "too old resource version: " + rvText)}};
    --openWatches_;
    lock.unlock();
    WriteAll(s, Chunk(ev.dump() + "\n"));
    WriteAll(s, std::string("0\r\n\r\n"));
    return;
  }
  // The watch compares these copies with the live counters, so EndWatches and its siblings reach
  // the watches open at that moment and not later ones, with no flag to reset. Starting at the
  // current size likewise skips errors queued earlier.
  uint64_t endGen = endGeneration_, dropGen = dropGeneration_, stallGen = stallGeneration_;
  size_t sentErrors = pendingErrors_.size();
  // With no resource version the watch starts with the current objects.
  std::vector<std::string> out;
  if (from == 0) {
    for (const auto& [k, o] : objects_[res.plural])
      if (ns.empty() || o["metadata"].value("namespace", "") == ns)
        out.push_back(Json{{"type", "ADDED"}, {"object", o}}.dump() + "\n");
    // The current objects already reflect the history up to rv_, so only later changes may follow.
    // The lock is held from the listing to here, so none is lost or sent twice.
    from = rv_;
  }
  // The history is in rising rv order. With from at 5 and entries 3, 5 and 6, next stops at 6.
  size_t next = 0;
  while (next < history_.size() && history_[next].rv <= from) ++next;
  bool clean = true;
  while (true) {
    // Checked before anything is collected, so a stalled watch sends nothing more. It still counts
    // as open until the client closes.
    if (stallGen != stallGeneration_) {
      lock.unlock();
      HoldUntilClosed(fd);
      lock.lock();
      clean = false;
      break;
    }
    // next also moves past entries for other resources or namespaces, so they are not looked at
    // again.
    for (; next < history_.size(); ++next) {
      const auto& h = history_[next];
      if (h.plural != res.plural || (!ns.empty() && h.ns != ns)) continue;
      out.push_back(Json{{"type", h.type}, {"object", h.obj}}.dump() + "\n");
    }
    // Comes after the history, so a bookmark never overtakes the events up to the version it
    // names. An empty plural addresses all watches.
    for (; sentErrors < pendingErrors_.size(); ++sentErrors) {
      const Json& e = pendingErrors_[sentErrors];
      if (e.value("plural", "") != "" && e["plural"] != res.plural) continue;
      out.push_back(e["event"].dump() + "\n");
    }
    if (!out.empty()) {
      lock.unlock();
      bool ok = true;
      for (const auto& line : out) ok = ok && WriteAll(s, Chunk(line));
      out.clear();
      lock.lock();
      if (!ok) break;
    }
    // No final chunk is sent on a stop or drop, so the client sees its stream cut off in the
    // middle. EndWatches leaves clean set and ends the body properly.
    if (stopping_ || dropGen != dropGeneration_) {
      clean = false;
      break;
    }
    if (endGen != endGeneration_) break;
    // The condition variable cannot see the socket, so the wait is limited to 200 ms and followed
    // by a poll that does not block. This is how an idle watch notices that its client has left.
    cv_.wait_for(lock, std::chrono::milliseconds(200));
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 0) {  // the client closed (or sent what a watch never sends)
      clean = false;
      break;
    }
  }
  --openWatches_;
  lock.unlock();
  if (clean) WriteAll(s, std::string("0\r\n\r\n"));
}

// Picks the answer for one request while holding mu_ throughout, as Record needs. For a watch it
// only fills in *watchRes and *watchNs and sets the watch flag; Serve then does the streaming. The
// token is checked first, so a refused request does not use up a planned failure.
FakeApiServer::Answer FakeApiServer::Handle(const RecordedRequest& req, const Resource** watchRes,
                                            std::string* watchNs) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!opts_.RequiredToken.empty() && req.Authorization != "Bearer " + opts_.RequiredToken)
    return {401, StatusJson(401, "Unauthorized", "Unauthorized").dump()};
  // The watch parameter is appended so that a planned failure can tell watches from lists: a path
  // part of "pods?watch=true" matches only the watch.
  std::string target = req.Path + "?watch=" + req.Param("watch");
  // The first matching entry with uses left wins, so failures planned for the same request are
  // used in the order they were added.
  for (auto& f : failures_) {
    if (f.count > 0 && (f.method.empty() || f.method == req.Method) && target.find(f.pathPart) != std::string::npos) {
      --f.count;
      return {f.code, StatusJson(f.code, f.reason, f.message).dump()};
    }
  }
  auto segs = Split(req.Path);
  if (segs.size() == 1 && segs[0] == "version") return {200, Json{{"major", "1"}, {"minor", "28"}}.dump()};
  if (segs.size() == 1 && segs[0] == "api") return {200, Json{{"kind", "APIVersions"}, {"versions", {"v1"}}}.dump()};
  if (segs.size() == 1 && segs[0] == "apis") return {200, Json{{"kind", "APIGroupList"}, {"groups", Json::array()}}.dump()};
  // Resource paths have at least the form /apis/group/version/plural.
  if (segs.size() < 4 || segs[0] != "apis") return {404, StatusJson(404, "NotFound", "the server could not find the requested resource").dump()};
  std::string group = segs[1], version = segs[2];
  size_t i = 3;
  std::string ns;
  // "/apis/g/v1/namespaces/ns1/pods" has six segments, so ns becomes "ns1" and i moves to "pods".
  // "/apis/g/v1/namespaces/ns1" has five and is read as the object "ns1" of the resource
  // "namespaces".
  if (segs[i] == "namespaces" && segs.size() > i + 2) {
    ns = segs[i + 1];
    i += 2;
  }
  const Resource* res = nullptr;
  for (const auto& r : resources_)
    if (r.group == group && r.version == version && r.plural == segs[i]) res = &r;
  if (!res) return {404, StatusJson(404, "NotFound", "the server could not find the requested resource").dump()};
  ++i;
  std::string name = i < segs.size() ? segs[i] : "";
  std::string sub = i + 1 < segs.size() ? segs[i + 1] : "";
  // Objects are filed by plural alone, so resources that share a plural in different groups or
  // versions also share their objects.
  auto& objs = objects_[res->plural];
  std::string key = ns.empty() ? name : ns + "/" + name;
  std::string singular = res->plural;
  auto notFound = [&] {
    return Answer{404, StatusJson(404, "NotFound", res->plural + "." + group + " \"" + name + "\" not found").dump()};
  };
  if (req.Method == "GET" && name.empty()) {
    if (req.Param("watch") == "true" || req.Param("watch") == "1") {
      *watchRes = res;
      *watchNs = ns;
      return {200, "", true};
    }
    // A page: the objects after the continue token's key, up to the limit.
    // The token is "<list resource version>/<last key sent>".
    int64_t limit = 0;
    if (!req.Param("limit").empty()) limit = std::stoll(req.Param("limit"));
    std::string after, listRV = std::to_string(rv_);
    const std::string cont = req.Param("continue");
    if (!cont.empty()) {
      // Only the first slash separates, since keys hold slashes too: "12/ns1/b" gives version 12
      // and the last key "ns1/b". Later pages repeat the version of the first one.
      const auto slash = cont.find('/');
      listRV = cont.substr(0, slash);
      after = slash == std::string::npos ? "" : cont.substr(slash + 1);
      if (std::stoll(listRV) < compactedBelow_)
        return {410, StatusJson(410, "Expired",
                                "The provided continue parameter is too old to display a consistent list result.")
                         .dump()};
    }
    Json items = Json::array();
    std::string next;
    // upper_bound starts strictly after the last key sent, which works even if that object has
    // been deleted in the meantime.
    for (auto it = after.empty() ? objs.begin() : objs.upper_bound(after); it != objs.end(); ++it) {
      const Json& o = it->second;
      if (!ns.empty() && o["metadata"].value("namespace", "") != ns) continue;
      // Tested only once a further matching object turns up, so a token always means there is
      // more. With a limit of 2, two objects give no token and three give one after the second.
      if (limit > 0 && static_cast<int64_t>(items.size()) == limit) {
        next = listRV + "/" + Key(items.back());
        break;
      }
      items.push_back(o);
    }
    Json meta{{"resourceVersion", listRV}};
    if (!next.empty()) meta["continue"] = next;
    Json list{{"apiVersion", group + "/" + version}, {"kind", res->kind + "List"}, {"metadata", meta}, {"items", items}};
    return {200, list.dump()};
  }
  if (req.Method == "GET") {
    auto it = objs.find(key);
    if (it == objs.end()) return notFound();
    return {200, it->second.dump()};
  }
  if (req.Method == "POST") {
    // The false turns off exceptions; unreadable text comes back as a discarded value instead and
    // is answered with 400.
    Json obj = Json::parse(req.Body, nullptr, false);
    if (obj.is_discarded()) return {400, StatusJson(400, "BadRequest", "invalid body").dump()};
    // The namespace of the path wins over the one in the body, so the object is stored where the
    // request addressed it.
    if (!ns.empty()) obj["metadata"]["namespace"] = ns;
    if (objs.count(Key(obj))) return {409, StatusJson(409, "AlreadyExists", "already exists").dump()};
    return {201, Record("ADDED", res->plural, obj).dump()};
  }
  if (req.Method == "PUT") {
    Json obj = Json::parse(req.Body, nullptr, false);
    if (obj.is_discarded()) return {400, StatusJson(400, "BadRequest", "invalid body").dump()};
    if (!ns.empty()) obj["metadata"]["namespace"] = ns;
    obj["metadata"]["name"] = name;
    if (!objs.count(key)) return notFound();
    // A write to the status subresource takes only the status from the body and keeps the rest as
    // stored. Other PUTs replace the whole object.
    if (sub == "status") {
      Json cur = objs[key];
      cur["status"] = obj["status"];
      obj = cur;
    }
    return {200, Record("MODIFIED", res->plural, obj).dump()};
  }
  if (req.Method == "PATCH") {
    auto it = objs.find(key);
    if (it == objs.end()) return notFound();
    Json patch = Json::parse(req.Body, nullptr, false);
    Json obj = it->second;
    // Applied as a JSON merge patch, whatever the content type: a null removes its key and an
    // array replaces the old one whole.
    if (!patch.is_discarded() && patch.is_object()) obj.merge_patch(patch);
    return {200, Record("MODIFIED", res->plural, obj).dump()};
  }
  if (req.Method == "DELETE") {
    if (name.empty()) {
      // The objects are copied first, because Record erases from the map this loop walks.
      std::vector<Json> gone;
      for (const auto& [k, o] : objs)
        if (ns.empty() || o["metadata"].value("namespace", "") == ns) gone.push_back(o);
      for (auto& o : gone) Record("DELETED", res->plural, o);
      return {200, StatusJson(200, "", "").dump()};
    }
    auto it = objs.find(key);
    if (it == objs.end()) return notFound();
    Record("DELETED", res->plural, it->second);
    return {200, Json{{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Success"}}.dump()};
  }
  return {405, StatusJson(405, "MethodNotAllowed", "method not allowed").dump()};
}

// The one place where objects change; the caller must hold mu_. Raising rv_ first gives each
// change its own version, which replaces the one the object carried. It does not check for
// existence: ADDED and MODIFIED both store the object. A DELETED entry keeps the last state under
// the new version.
Json FakeApiServer::Record(const std::string& type, const std::string& plural, Json obj) {
  ++rv_;
  obj["metadata"]["resourceVersion"] = std::to_string(rv_);
  std::string key = Key(obj);
  if (type == "DELETED") objects_[plural].erase(key);
  else objects_[plural][key] = obj;
  history_.push_back({rv_, type, plural, obj["metadata"].value("namespace", ""), obj});
  cv_.notify_all();
  return obj;
}

// Requests for a resource that is not registered get 404, even if Add has stored objects under its
// plural.
void FakeApiServer::AddResource(const std::string& group, const std::string& version, const std::string& plural,
                                const std::string& kind, bool namespaced) {
  std::lock_guard<std::mutex> lock(mu_);
  resources_.push_back({group, version, plural, kind, namespaced});
}

Json FakeApiServer::Add(const std::string& plural, Json obj) {
  std::lock_guard<std::mutex> lock(mu_);
  return Record("ADDED", plural, std::move(obj));
}

Json FakeApiServer::Modify(const std::string& plural, Json obj) {
  std::lock_guard<std::mutex> lock(mu_);
  return Record("MODIFIED", plural, std::move(obj));
}

// Deleting an object that is not there records no event and leaves the version unchanged.
void FakeApiServer::Delete(const std::string& plural, const std::string& ns, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_[plural].find(ns.empty() ? name : ns + "/" + name);
  if (it != objects_[plural].end()) Record("DELETED", plural, it->second);
}

std::vector<Json> FakeApiServer::Objects(const std::string& plural) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Json> out;
  auto it = objects_.find(plural);
  if (it != objects_.end())
    for (const auto& [k, o] : it->second) out.push_back(o);
  return out;
}

std::string FakeApiServer::CurrentResourceVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::to_string(rv_);
}

// With rv_ at 10, versions up to 9 are expired and 10 still works. Open watches carry on, as the
// version is tested only when a watch starts or a list continues. An expired continue token gets a
// 410 answer whatever asEvent says.
void FakeApiServer::ExpireHistory(bool asEvent) {
  std::lock_guard<std::mutex> lock(mu_);
  compactedBelow_ = rv_;
  goneAsEvent_ = asEvent;
}

void FakeApiServer::EndWatches() {
  std::lock_guard<std::mutex> lock(mu_);
  ++endGeneration_;
  cv_.notify_all();
}

void FakeApiServer::DropWatches() {
  std::lock_guard<std::mutex> lock(mu_);
  ++dropGeneration_;
  cv_.notify_all();
}

// Queues an ERROR event for the watches open now. The event does not itself end their streams.
void FakeApiServer::SendWatchError(int code, const std::string& reason, const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  pendingErrors_.push_back(Json{{"plural", ""}, {"event", {{"type", "ERROR"}, {"object", StatusJson(code, reason, message)}}}});
  cv_.notify_all();
}

// Tells open watches of this resource the current version without a change to an object. It
// travels in the same queue as the errors; an unregistered plural is ignored.
void FakeApiServer::SendBookmark(const std::string& plural) {
  std::lock_guard<std::mutex> lock(mu_);
  const Resource* res = nullptr;
  for (const auto& r : resources_)
    if (r.plural == plural) res = &r;
  if (!res) return;
  Json obj{{"apiVersion", res->group + "/" + res->version},
           {"kind", res->kind},
           {"metadata", {{"resourceVersion", std::to_string(rv_)}}}};
  pendingErrors_.push_back(Json{{"plural", plural}, {"event", {{"type", "BOOKMARK"}, {"object", obj}}}});
  cv_.notify_all();
}

// An empty method or path part matches any request. The failure is answered before the objects are
// touched, so a failed write changes nothing.
void FakeApiServer::FailNext(const std::string& method, const std::string& pathPart, int count, int code,
                             const std::string& reason, const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.push_back({method, pathPart, count, code, reason, message});
}

// Affects requests read from now on. Turning it off does not release those already held; they wait
// until their client closes or the server stops.
void FakeApiServer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = silent;
}

int FakeApiServer::HeldRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

void FakeApiServer::SetWatchesEndAtOnce(bool atOnce) {
  std::lock_guard<std::mutex> lock(mu_);
  watchesEndAtOnce_ = atOnce;
}

// Applies to ordinary answers, not watches. One piece or fewer means a single write without a
// pause.
void FakeApiServer::SetTrickle(int pieces, std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> lock(mu_);
  tricklePieces_ = pieces;
  trickleGap_ = gap;
}

void FakeApiServer::StallWatches() {
  std::lock_guard<std::mutex> lock(mu_);
  ++stallGeneration_;
  cv_.notify_all();
}

// Returns a copy, so the caller can inspect it while requests keep coming. Held and refused
// requests are in it too.
std::vector<RecordedRequest> FakeApiServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeApiServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

int FakeApiServer::OpenWatches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return openWatches_;
}

// Never falls, unlike OpenWatches(), so a test can tell a reconnect from a watch that stayed open.
// Watches refused with a plain 410 are not counted.
int FakeApiServer::WatchesStarted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return watchesStarted_;
}

}  // namespace oskel::fakes::kube
