#pragma once
// Connection settings of a Kubernetes API client and where they come from:
// a kubeconfig file, the in-cluster service account, or the usual order.

#include <memory>
#include <optional>
#include <string>

#include "platform/kube/oskel_kube/context.h"
#include "platform/kube/oskel_kube/meta.h"
#include "platform/kube/oskel_kube/ratelimit.h"

namespace oskel::kube {

struct TLSClientConfig {
  bool Insecure = false;      // skip verification of the server's certificate
  std::string ServerName;     // name to verify the server's certificate against
  std::string CertFile;       // client certificate (PEM) file
  std::string KeyFile;        // client key (PEM) file
  std::string CAFile;         // trusted CA bundle (PEM) file
  std::string CertData;       // client certificate PEM, takes precedence over CertFile
  std::string KeyData;        // client key PEM, takes precedence over KeyFile
  std::string CAData;         // CA bundle PEM, takes precedence over CAFile
};

// Bounds of every connection to the API server and of the requests on it,
// so that a server that accepts and then says nothing, or a peer that went
// away without a word, costs a bounded wait. A zero duration turns that
// bound off.
struct ConnectionBounds {
  Duration Connect = std::chrono::seconds(10);            // TCP connect and TLS handshake
  Duration KeepaliveIdle = std::chrono::seconds(30);      // first keepalive probe after this much silence
  Duration KeepaliveInterval = std::chrono::seconds(10);  // between probes
  int KeepaliveCount = 3;                                 // unanswered probes that drop the connection
  Duration UserTimeout = std::chrono::seconds(30);        // data unacknowledged this long drops it
  // Every request but a watch that brings no byte (sent or received) for
  // this long is ended: a server that accepted and went silent, or an answer
  // that stopped arriving. A slow answer that keeps arriving is never cut.
  // The API server itself ends such requests after 60 s by default, so no
  // answer it still means to give waits this long before its first byte.
  Duration Stall = std::chrono::seconds(60);
  // A watch that receives nothing for its own timeout (timeoutSeconds) plus
  // this much is ended.
  Duration WatchIdleMargin = std::chrono::seconds(30);
};

struct Config {
  // "https://host:port"; a bare host:port means https when TLS settings are
  // given (a CA, a client certificate, or Insecure), else http.
  std::string Host;
  std::string APIPath;
  std::optional<GroupVersion> GroupVersion_;
  std::string ContentType;  // "application/json" when empty
  std::string BearerToken;
  // When set, the token is read from this file on every request, so a
  // rotated token is picked up; BearerToken is used while the file is unreadable.
  std::string BearerTokenFile;
  // HTTP basic authentication; never together with a bearer token.
  std::string Username;
  std::string Password;
  TLSClientConfig TLS;
  // Every request goes through this proxy ("http://", "https://" or
  // "socks5://", names resolved by the proxy); empty: none set here.
  std::string ProxyURL;
  std::string UserAgent;
  float QPS = 0;
  int Burst = 0;
  std::shared_ptr<RateLimiter> RateLimiter_;
  Duration Timeout{0};  // whole-request timeout of every request but a watch; 0: none (Bounds.Stall still applies)
  ConnectionBounds Bounds;

  // A printable form for logs: every credential is replaced by "--- REDACTED ---".
  std::string Redacted() const;
};

// The default user agent: "<executable>/<version> (<os>/<arch>) kubernetes/<commit>".
std::string DefaultKubernetesUserAgent();

// Settings from a kubeconfig file, for its current context (or `context`).
// Relative file paths are taken relative to the file's directory. Entries
// that would run a command (exec, auth-provider) are refused, and so is a
// user with both a token and a username or password, or a proxy-url of
// another scheme than http, https and socks5.
Error LoadKubeconfigFile(const std::string& path, Config* out, const std::string& context = "");
// The same, from the text of a kubeconfig; relative paths against `baseDir`.
Error LoadKubeconfig(const std::string& yamlText, const std::string& baseDir, Config* out,
                     const std::string& context = "");

// Settings of a process running in a pod: host and port from
// KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT, the service account's
// token file (re-read as it rotates) and CA from `accountDir`.
inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
Error InClusterConfig(Config* out, const std::string& accountDir = kServiceAccountDir);

// The usual sources, in order: the file(s) named by KUBECONFIG; when that is
// empty, the in-cluster settings, then $HOME/.kube/config.
Error LoadDefaultConfig(Config* out, const std::string& accountDir = kServiceAccountDir);

}  // namespace oskel::kube
