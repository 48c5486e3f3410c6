/*
 * Performs HTTP requests with libcurl, each on its own easy and multi handle. HTTPClient::New
 * checks the credentials and loads the certificates once; Do and Stream both end in Perform, which
 * sets up the transfer, drives it in a poll loop and maps the outcome to an Error. The callbacks
 * run inside that loop and share one Transfer, which links them to the response, the stream's
 * reader and the time of the last traffic. A request can end early through its Context, through
 * silence or through libcurl's own time limits.
 */
#include "platform/kube/oskel_kube/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/kube/oskel_kube/meta.h"
#include "platform/net/tcp_keepalive.h"
#include "platform/text/text.h"

namespace oskel::kube {

namespace {

std::once_flag gCurlInit;

// Line ends and blanks off the end, blanks off the front.
std::string Trim(std::string_view s) { return std::string(text::TrimLeft(text::TrimRight(s, "\r\n \t"))); }

// State of one Perform call. The callbacks get its address, so it must stay in place while the
// easy handle lives. onData and onHeaders are null for Do and point at the caller's functions for
// Stream.
struct Transfer {
  HttpResponse* resp;
  const std::function<bool(std::string_view)>* onData;
  const std::function<void(long)>* onHeaders;
  CURL* easy;
  bool stoppedByReader = false;
  Clock::time_point lastByte = Clock::now();  // of the answer (headers or body), or of the request's body sent
  curl_off_t sent = 0;
};

// Zero or less means no bound. A positive duration below a millisecond is raised to 1, because
// truncating it to 0 would make libcurl drop the limit or use its default.
long Millis(Duration d) {
  if (d.count() <= 0) return 0;
  return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Keepalive settings are whole seconds of at least 1, so 1.5 seconds becomes 2 and a zero interval
// becomes 1.
long WholeSeconds(Duration d) {
  return std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(d).count()));
}

// Called by libcurl for every socket it opens to the server: keepalive and
// the user timeout, which libcurl has only part of the settings for.
int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto* b = static_cast<const ConnectionBounds*>(user);
  net::TcpKeepalive keepalive;
  // Without an idle time the keepalive fields stay at their defaults; the user timeout is set
  // independently.
  if (b->KeepaliveIdle.count() > 0) {
    keepalive.idle = std::chrono::seconds(WholeSeconds(b->KeepaliveIdle));
    keepalive.interval = std::chrono::seconds(WholeSeconds(b->KeepaliveInterval));
    keepalive.count = std::max(0, b->KeepaliveCount);
  }
  if (b->UserTimeout.count() > 0) keepalive.userTimeout = std::chrono::milliseconds(Millis(b->UserTimeout));
  // A setting the socket refuses leaves it as the system made it.
  (void)net::SetTcpKeepalive(fd, keepalive);
  return CURL_SOCKOPT_OK;
}

// Takes a piece of the body. A stream's successful answer goes to the reader as it arrives, while
// any other body, including a stream's error answer, is collected in the response so that the
// caller can decode it.
size_t OnWrite(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  t->lastByte = Clock::now();
  if (t->onData) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code < 300) {
      if (!(*t->onData)(std::string_view(ptr, n))) {
        t->stoppedByReader = true;
        // Accepting fewer bytes than offered makes libcurl end with a write error; the flag lets
        // Perform tell this wanted stop from a real failure.
        return 0;
      }
      return n;
    }
  }
  t->resp->Body.append(ptr, n);
  return n;
}

// Progress of the request's body counts as traffic too.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl also calls this when nothing moves, so only a changed upload count renews lastByte.
  if (ulnow != t->sent) {
    t->sent = ulnow;
    t->lastByte = Clock::now();
  }
  return 0;
}

size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  t->lastByte = Clock::now();
  std::string line(ptr, n);
  // A blank line ends a header block. An interim 1xx answer has one too, so onHeaders is called
  // only for codes from 200 up.
  if ((line == "\r\n" || line == "\n") && t->onHeaders && *t->onHeaders) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) (*t->onHeaders)(code);
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    if (text::EqualsIgnoreCase(std::string_view(line).substr(0, colon), "content-type"))
      t->resp->ContentType = Trim(line.substr(colon + 1));
  }
  return n;
}

struct Url {
  std::string scheme, host, port, rest;
};

bool SplitURL(const std::string& url, Url* u) {
  auto p = url.find("://");
  if (p == std::string::npos) return false;
  u->scheme = url.substr(0, p);
  size_t hs = p + 3;
  size_t pe = url.find('/', hs);
  std::string hostport = url.substr(hs, pe == std::string::npos ? std::string::npos : pe - hs);
  u->rest = pe == std::string::npos ? "" : url.substr(pe);
  size_t c;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t rb = hostport.find(']');
    if (rb == std::string::npos) return false;
    u->host = hostport.substr(0, rb + 1);
    // The search starts at the closing bracket, so the colons inside an IPv6 address are not taken
    // for the port separator. The host keeps its brackets.
    c = hostport.find(':', rb);
  } else {
    c = hostport.rfind(':');
    u->host = hostport.substr(0, c);
  }
  // The port is always filled in, because the connect-to entry and the Host header built from it
  // need one.
  u->port = c == std::string::npos ? (u->scheme == "https" ? "443" : "80") : hostport.substr(c + 1);
  return true;
}

}  // namespace

// Which bound ended a transfer, as the head of its error ("" for other failures).
std::string HTTPClient::CutBy(void* handle, int code, Duration limit, HttpResponse* resp) const {
  CURL* easy = static_cast<CURL*>(handle);
  const auto rc = static_cast<CURLcode>(code);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    resp->TimedOut = true;
    curl_off_t connected = 0, handshaken = 0;
    char* scheme = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme);
    const bool tls = scheme != nullptr && text::EqualsIgnoreCase(scheme, "https");
    // libcurl reports one timeout code for both limits, so the timings must tell which was hit. A
    // zero time means the step was not completed; for https the TLS handshake counts as part of
    // connecting.
    const bool up = connected > 0 && (!tls || handshaken > 0);
    // With a connect bound of 10 seconds and a limit of 30, an unfinished connection is blamed on
    // the bound; with a limit of 5, on the limit.
    const bool connectFirst = bounds_.Connect.count() > 0 && (limit.count() <= 0 || bounds_.Connect <= limit);
    if (!up && connectFirst) return "no connection within the connect bound of " + FormatDuration(bounds_.Connect) + ": ";
    return "no complete answer within the request time limit of " + FormatDuration(limit) + ": ";
  }
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  // The kernel reports a connection killed by keepalive probes or the user timeout as ETIMEDOUT on
  // the next read or write.
  if ((rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR) && osErrno == ETIMEDOUT) {
    resp->TimedOut = true;
    return "connection dropped by its keepalive or user timeout: ";
  }
  return "";
}

Error HTTPClient::New(const Config& config, std::shared_ptr<HTTPClient>* out) {
  // Global setup must happen once per process, before the first handle is created, however many
  // clients are built.
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<HTTPClient> c(new HTTPClient());
  c->tls_ = config.TLS;
  c->timeout_ = config.Timeout;
  c->bounds_ = config.Bounds;
  c->token_ = config.BearerToken;
  c->tokenFile_ = config.BearerTokenFile;
  c->username_ = config.Username;
  c->password_ = config.Password;
  if ((!c->username_.empty() || !c->password_.empty()) && (!c->token_.empty() || !c->tokenFile_.empty()))
    return Error::New("username/password or bearer token may be set, but not both");
  c->proxy_ = config.ProxyURL;
  // A SOCKS5 proxy resolves the server's name itself.
  if (c->proxy_.starts_with("socks5://")) c->proxy_ = "socks5h://" + c->proxy_.substr(9);
  // Inline data wins over a file, here and for the certificate and key below. These files are read
  // only now, so replacing one later takes a new client.
  if (!config.TLS.CAData.empty()) c->caPEM_ = config.TLS.CAData;
  else if (!config.TLS.CAFile.empty() && !text::ReadFile(config.TLS.CAFile, &c->caPEM_))
    return Error::New("unable to read certificate-authority " + config.TLS.CAFile);
  if (!config.TLS.CertData.empty()) c->certPEM_ = config.TLS.CertData;
  else if (!config.TLS.CertFile.empty() && !text::ReadFile(config.TLS.CertFile, &c->certPEM_))
    return Error::New("unable to read client-cert " + config.TLS.CertFile);
  if (!config.TLS.KeyData.empty()) c->keyPEM_ = config.TLS.KeyData;
  else if (!config.TLS.KeyFile.empty() && !text::ReadFile(config.TLS.KeyFile, &c->keyPEM_))
    return Error::New("unable to read client-key " + config.TLS.KeyFile);
  // Neither half of the pair is usable alone, so a lone certificate or key fails here instead of
  // at the handshake.
  if (c->certPEM_.empty() != c->keyPEM_.empty())
    return Error::New("client certificate and key must be given together");
  if (config.TLS.Insecure && !c->caPEM_.empty())
    return Error::New("specifying a root certificates file with the insecure flag is not allowed");
  // The token file is only probed; its content is read again per request. With a static token to
  // fall back on, an unreadable file is no error.
  if (!config.BearerTokenFile.empty() && config.BearerToken.empty()) {
    std::string t;
    if (!text::ReadFile(config.BearerTokenFile, &t)) return Error::New("unable to read token file " + config.BearerTokenFile);
  }
  *out = std::move(c);
  return {};
}

// The file comes first, so rotated tokens take effect without a new client. Line ends must be
// trimmed, because they would break the Authorization header.
std::string HTTPClient::CurrentToken() const {
  if (!tokenFile_.empty()) {
    std::string t;
    if (text::ReadFile(tokenFile_, &t)) {
      t = Trim(t);
      if (!t.empty()) return t;
    }
  }
  return Trim(token_);
}

Error HTTPClient::Do(const Context& ctx, const HttpRequest& req, HttpResponse* resp) const {
  return Perform(ctx, req, resp, nullptr, nullptr);
}

Error HTTPClient::Stream(const Context& ctx, const HttpRequest& req, HttpResponse* resp,
                         const std::function<bool(std::string_view)>& onData,
                         const std::function<void(long)>& onHeaders) const {
  return Perform(ctx, req, resp, &onData, &onHeaders);
}

Error HTTPClient::Perform(const Context& ctx, const HttpRequest& req, HttpResponse* resp,
                          const std::function<bool(std::string_view)>* onData,
                          const std::function<void(long)>* onHeaders) const {
  // A context that has already ended costs no connection.
  if (auto err = ctx.Err()) return err;
  CURL* easy = curl_easy_init();
  if (!easy) return Error::New("cannot create an HTTP transfer");
  CURLM* multi = curl_multi_init();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t{resp, onData, onHeaders, easy};
  struct curl_slist* headers = nullptr;
  struct curl_slist* connectTo = nullptr;

  std::string url = req.URL;
  Url u;
  if (!tls_.ServerName.empty() && SplitURL(url, &u)) {
    // Verify the server's certificate against ServerName while connecting to
    // the configured host.
    url = u.scheme + "://" + tls_.ServerName + ":" + u.port + u.rest;
    // The entry has the form name:port:host:port. It sends connections meant for the certificate
    // name to the configured host, while libcurl takes SNI and verification from the URL.
    std::string entry = tls_.ServerName + ":" + u.port + ":" + u.host + ":" + u.port;
    connectTo = curl_slist_append(connectTo, entry.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
    // The URL now holds the certificate name, so the real host has to be restored for the server
    // explicitly.
    headers = curl_slist_append(headers, ("Host: " + u.host + ":" + u.port).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its 3xx code is returned like any other answer.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  // Naming the method alone would leave libcurl waiting for a body that a HEAD answer does not
  // have.
  if (req.Method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  if (req.HasBody) {
    // libcurl keeps this pointer without copying, so req.Body must not change until the transfer
    // ends. The explicit size allows zero bytes in the body.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  if (tls_.Insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // NOCOPY blobs point straight into the client's strings, so the client must outlive the call.
  // The casts only satisfy the C struct.
  struct curl_blob caBlob {const_cast<char*>(caPEM_.data()), caPEM_.size(), CURL_BLOB_NOCOPY};
  struct curl_blob certBlob {const_cast<char*>(certPEM_.data()), certPEM_.size(), CURL_BLOB_NOCOPY};
  struct curl_blob keyBlob {const_cast<char*>(keyPEM_.data()), keyPEM_.size(), CURL_BLOB_NOCOPY};
  if (!caPEM_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &caBlob);
  if (!certPEM_.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &certBlob);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &keyBlob);
  }
  bool hasAuth = false;
  for (const auto& [k, v] : req.Headers) {
    // An Authorization header given by the caller replaces both the client's token and its
    // username and password.
    if (text::EqualsIgnoreCase(k, "Authorization")) hasAuth = true;
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  std::string token = CurrentToken();
  if (!hasAuth && !token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  if (!hasAuth && (!username_.empty() || !password_.empty())) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, username_.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, password_.c_str());
  }
  if (!proxy_.empty()) curl_easy_setopt(easy, CURLOPT_PROXY, proxy_.c_str());
  // An empty Expect header stops libcurl from asking for "100 Continue" and waiting for it before
  // larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Bounds of the connection: connecting (with the TLS handshake), keepalive
  // on an idle socket, and the user timeout on unacknowledged data.
  if (bounds_.Connect.count() > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(bounds_.Connect));
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, const_cast<ConnectionBounds*>(&bounds_));
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  // The settings' timeout, when set, limits every request but a stream as a
  // whole. Every request is also bounded by its silence: a stream by its own
  // timeout plus the margin, any other request by the stall bound, so that a
  // request that stopped moving ends while one that keeps moving goes on.
  const Duration limit = onData ? Duration{0} : timeout_;
  if (limit.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(limit));
  // A stream timeout of 300 seconds with a margin of 30 allows 330 seconds of silence. A stream
  // without a timeout has no silence limit and runs until its context, the reader or the
  // connection ends it.
  const Duration idle = onData ? (req.StreamTimeout.count() > 0 ? req.StreamTimeout + bounds_.WatchIdleMargin
                                                                : Duration{0})
                               : bounds_.Stall;

  curl_multi_add_handle(multi, easy);
  Error error;
  int running = 1;
  // Silence is counted from here, so time spent on setup is not charged to the server. Connecting
  // does count.
  t.lastByte = Clock::now();
  while (running) {
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      error = Error::New(std::string("http transfer failed: ") + curl_multi_strerror(mc));
      break;
    }
    // Completion is checked before the context, so a finished answer is not thrown away because of
    // a late cancellation.
    if (!running) break;
    if (auto err = ctx.Err()) {
      error = err;
      break;
    }
    if (idle.count() > 0 && Clock::now() - t.lastByte > idle) {
      resp->TimedOut = true;
      if (onData)
        error = Error::New(req.Method + " " + req.URL + ": nothing received for " + FormatDuration(idle) +
                           " (the stream's timeout of " + FormatDuration(req.StreamTimeout) + " plus " +
                           FormatDuration(bounds_.WatchIdleMargin) + "); stream ended");
      else
        error = Error::New(req.Method + " " + req.URL + ": nothing sent or received for " + FormatDuration(idle) +
                           " (the stall bound); request ended");
      break;
    }
    int numfds = 0;
    // Waits at most 100 ms even when no data comes, which bounds how late a cancellation or a
    // silence limit is noticed.
    curl_multi_poll(multi, nullptr, 0, 100, &numfds);
  }
  if (!error) {
    int msgs = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &msgs)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURLcode rc = m->data.result;
      // A reader that asked to stop got what it wanted, so its write error is a success. Other
      // failures keep the details from errbuf, or the generic text when libcurl left it empty.
      if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stoppedByReader)) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        error = Error::New(req.Method + " " + req.URL + ": " + CutBy(easy, rc, limit, resp) + detail);
      }
    }
  }
  // Must be read before the handle is freed. It stays 0 when no answer arrived.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp->Code);
  // The easy handle leaves the multi before either is destroyed. The header lists go last, since
  // libcurl uses them without copying.
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  return error;
}

// Percent-encodes a single path segment or query value byte by byte, leaving the unreserved URL
// characters alone. A slash is encoded too: 0x2F splits into 2 and 15 and becomes "%2F". A whole
// path must therefore not be passed in one piece.
std::string URLEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be out of range for isalnum and as an index
  // into hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace oskel::kube
