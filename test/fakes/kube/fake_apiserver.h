#pragma once
// In-process fake Kubernetes API server for tests: list/watch JSON over HTTP
// or HTTPS on 127.0.0.1, objects kept in memory with resource versions.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace oskel::fakes::kube {

using Json = nlohmann::json;

// A CA with a server certificate (127.0.0.1, "kube.test") and a client
// certificate, made with the openssl command in a private directory.
struct TestPki {
  std::string Dir, CACert, CAKey, ServerCert, ServerKey, ClientCert, ClientKey;
  // Returns false when openssl fails.
  static bool Generate(const std::string& dir, TestPki* out);
};

struct RecordedRequest {
  std::string Method;
  // A request sent to the server as to a proxy names the server it is for
  // (absolute form, "http://host:port/path"): its scheme and authority are
  // kept in ProxiedFor, and Path is the path alone.
  std::string ProxiedFor;
  std::string Path;
  std::chrono::steady_clock::time_point At;  // when it was read
  std::multimap<std::string, std::string> Query;
  std::string Body;
  std::string ContentType;
  std::string Authorization;
  std::string UserAgent;
  std::string ClientCertSubject;  // TLS with a client certificate only
  bool HasQuery(const std::string& k) const { return Query.count(k) > 0; }
  std::string Param(const std::string& k) const {
    auto it = Query.find(k);
    return it == Query.end() ? "" : it->second;
  }
};

class FakeApiServer {
 public:
  struct Options {
    bool TLS = false;
    TestPki Pki;                     // for TLS
    bool RequireClientCert = false;  // TLS: refuse handshakes without one
    std::string RequiredToken;       // when set, other callers get 401
  };

  explicit FakeApiServer(Options opts);
  FakeApiServer() : FakeApiServer(Options{}) {}
  ~FakeApiServer();

  std::string URL() const;
  int Port() const { return port_; }

  void AddResource(const std::string& group, const std::string& version, const std::string& plural,
                   const std::string& kind, bool namespaced);

  // Object changes as the API server would make them; each takes a new
  // resource version and is seen by open watches. Return the stored object.
  Json Add(const std::string& plural, Json obj);
  Json Modify(const std::string& plural, Json obj);
  void Delete(const std::string& plural, const std::string& ns, const std::string& name);
  std::vector<Json> Objects(const std::string& plural) const;
  std::string CurrentResourceVersion() const;

  // Forgets history: a watch from an older resource version gets 410 Gone
  // (as an ERROR event when asEvent, else as the HTTP answer).
  void ExpireHistory(bool asEvent = true);
  // Ends every open watch cleanly (final chunk).
  void EndWatches();
  // Cuts every open watch connection without ending the stream.
  void DropWatches();
  // Sends an ERROR event with this status on every open watch.
  void SendWatchError(int code, const std::string& reason, const std::string& message);
  // Sends a BOOKMARK with the current resource version on every open watch.
  void SendBookmark(const std::string& plural);
  // The next `count` requests whose method matches (or any method for "")
  // and whose path (followed by "?watch=<watch parameter>") contains
  // `pathPart` are answered with this status.
  void FailNext(const std::string& method, const std::string& pathPart, int count, int code,
                const std::string& reason, const std::string& message);

  // While silent the server behaves as one that accepts and then says
  // nothing: every request that arrives is read and never answered, its
  // connection held open until the client closes it. Requests that arrived
  // while silent stay unanswered after SetSilent(false); new ones are served.
  void SetSilent(bool silent);
  // Requests held unanswered now.
  int HeldRequests() const;
  // Every open watch goes silent: nothing more is sent on it (changes are
  // kept for the watches that come after) until its client closes it.
  void StallWatches();
  // While set, every watch is answered 200 and ended at once, with no event.
  void SetWatchesEndAtOnce(bool atOnce);
  // While pieces > 1, every answer but a watch is written in that many
  // pieces with `gap` between them: an answer that is slow but arriving.
  void SetTrickle(int pieces, std::chrono::milliseconds gap);

  // Lists honour `limit` and `continue` (objects in key order); a continue
  // token from before ExpireHistory gets 410 Expired.

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  int OpenWatches() const;
  int WatchesStarted() const;

 private:
  struct Resource {
    std::string group, version, plural, kind;
    bool namespaced;
  };
  struct HistoryEvent {
    int64_t rv;
    std::string type, plural, ns;
    Json obj;
  };
  struct Failure {
    std::string method, pathPart;
    int count, code;
    std::string reason, message;
  };
  struct Answer {
    int code = 200;
    std::string body;
    bool watch = false;
  };

  void AcceptLoop();
  // Waits until the client closes the connection or the server stops.
  void HoldUntilClosed(int fd);
  template <class Stream>
  void Serve(Stream& s, const std::string& clientSubject, int fd);
  template <class Stream>
  void ServeWatch(Stream& s, const RecordedRequest& req, const Resource& res, const std::string& ns, int fd);
  Answer Handle(const RecordedRequest& req, const Resource** watchRes, std::string* watchNs);
  Json Record(const std::string& type, const std::string& plural, Json obj);  // mu_ held
  static Json StatusJson(int code, const std::string& reason, const std::string& message);

  Options opts_;
  int port_ = 0;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Resource> resources_;
  std::map<std::string, std::map<std::string, Json>> objects_;  // plural -> key -> object
  std::vector<HistoryEvent> history_;
  int64_t rv_ = 1;
  int64_t compactedBelow_ = 0;
  bool goneAsEvent_ = true;
  uint64_t endGeneration_ = 0, dropGeneration_ = 0;
  std::vector<Json> pendingErrors_;
  uint64_t errorGeneration_ = 0;
  std::vector<Failure> failures_;
  std::vector<RecordedRequest> requests_;
  int openWatches_ = 0, watchesStarted_ = 0;
  bool silent_ = false;
  bool watchesEndAtOnce_ = false;
  int tricklePieces_ = 0;
  std::chrono::milliseconds trickleGap_{0};
  int held_ = 0;
  uint64_t stallGeneration_ = 0;
  std::set<int> fds_;
  std::vector<std::thread> conns_;
};

}  // namespace oskel::fakes::kube
