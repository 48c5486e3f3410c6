/*
 * Builds a Config, the settings needed to reach a Kubernetes API server, from a kubeconfig or from
 * a pod's service account. LoadDefaultConfig picks the source: KUBECONFIG, then the in-cluster
 * environment, then the file under HOME. File sources pass through LoadKubeconfigFile to
 * LoadKubeconfig, which follows a context to its cluster and user entries and copies their keys.
 * The loaders fill a local Config and move it out only on success, so a failed load leaves the
 * caller's value as it was. Parse and type errors give a position instead of the text, which may
 * hold credentials.
 */
#include "platform/kube/oskel_kube/config.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "platform/text/text.h"

namespace oskel::kube {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRedacted = "--- REDACTED ---";

// An unset secret stays blank, so a log line still tells a missing credential from a present one.
std::string RedactIfSet(const std::string& s) { return s.empty() ? "" : kRedacted; }

// Kubeconfig paths are relative to the file that names them, not to the working directory. With
// base /etc/kube, "../pki/ca.crt" becomes /etc/pki/ca.crt. The path is normalized as text only,
// without touching the disk. An empty path stays empty, which keeps "not set" distinct from the
// base directory itself.
std::string Resolve(const std::string& p, const std::string& base) {
  if (p.empty() || base.empty() || fs::path(p).is_absolute()) return p;
  return (fs::path(base) / p).lexically_normal().string();
}

// Reads a scalar; a wrong type is reported with its position (never its value).
Error Scalar(const YAML::Node& n, const char* key, std::string* out) {
  YAML::Node v = n[key];
  // An absent or null key is a success that leaves *out untouched, so a caller reusing a variable
  // must clear it first.
  if (!v || v.IsNull()) return {};
  if (!v.IsScalar())
    return Error::New("kubeconfig: key " + std::string(key) + " at line " + std::to_string(v.Mark().line + 1) +
                      ", column " + std::to_string(v.Mark().column + 1) + " is not a text");
  *out = v.Scalar();
  return {};
}

// Takes the YAML spellings of a boolean that yaml-cpp converts, such as true or yes. An absent key
// keeps the value already in *out.
Error Flag(const YAML::Node& n, const char* key, bool* out) {
  YAML::Node v = n[key];
  if (!v || v.IsNull()) return {};
  try {
    *out = v.as<bool>();
  } catch (const YAML::Exception&) {
    return Error::New("kubeconfig: key " + std::string(key) + " at line " + std::to_string(v.Mark().line + 1) +
                      ", column " + std::to_string(v.Mark().column + 1) + " is not a flag");
  }
  return {};
}

// Searches a kubeconfig list, whose entries pair a name with a body under the inner key. The first
// entry with a matching name wins, so later duplicates are ignored. A list that is absent or not a
// sequence counts as no match, and malformed entries are passed over.
std::optional<YAML::Node> FindNamed(const YAML::Node& list, const std::string& name, const char* inner) {
  if (!list || !list.IsSequence()) return std::nullopt;
  for (const auto& e : list) {
    if (e.IsMap() && e["name"] && e["name"].IsScalar() && e["name"].Scalar() == name) return e[inner];
  }
  return std::nullopt;
}

Error DecodeData(const std::string& b64, const char* what, std::string* out) {
  // No data is not an error: the field stays empty and the matching file path, if given, is used
  // by the HTTP client instead.
  if (b64.empty()) return {};
  // Standard alphabet; the data may wrap its lines and pad freely.
  std::string decoded;
  if (!text::DecodeBase64(b64, {.padding = text::Base64Rules::Padding::kAny, .skip_line_breaks = true}, &decoded))
    return Error::New(std::string("kubeconfig: ") + what + " is not valid base64");
  *out = std::move(decoded);
  return {};
}

}  // namespace

// One line for logs. Masking is chosen field by field here, so a new secret field must be wrapped
// in RedactIfSet when it is added.
std::string Config::Redacted() const {
  std::ostringstream ss;
  ss << "Host:" << Host << " APIPath:" << APIPath << " BearerToken:" << RedactIfSet(BearerToken)
     << " BearerTokenFile:" << BearerTokenFile << " Username:" << Username << " Password:" << RedactIfSet(Password)
     << " ProxyURL:" << ProxyURL << " Insecure:" << (TLS.Insecure ? "true" : "false")
     << " ServerName:" << TLS.ServerName << " CertFile:" << TLS.CertFile << " KeyFile:" << TLS.KeyFile
     << " CAFile:" << TLS.CAFile << " CertData:" << RedactIfSet(TLS.CertData)
     << " KeyData:" << RedactIfSet(TLS.KeyData) << " CAData:" << (TLS.CAData.empty() ? "" : "<set>")
     << " UserAgent:" << UserAgent << " QPS:" << QPS << " Burst:" << Burst;
  return ss.str();
}

// For an executable named agent on x86_64 this gives "agent/v0.0.0 (linux/amd64)
// kubernetes/unknown". Whatever cannot be found out stays "unknown", so the function does not
// fail.
std::string DefaultKubernetesUserAgent() {
  std::string exe = "unknown";
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the string is built from the returned length.
  if (n > 0) exe = fs::path(std::string(buf, static_cast<size_t>(n))).filename().string();
  std::string arch = "unknown";
  struct utsname u;
  if (uname(&u) == 0) {
    arch = u.machine;
    // The kernel's machine names are turned into the ones Go and Kubernetes use; other names pass
    // unchanged.
    if (arch == "x86_64") arch = "amd64";
    else if (arch == "aarch64") arch = "arm64";
  }
  return exe + "/v0.0.0 (linux/" + arch + ") kubernetes/unknown";
}

Error LoadKubeconfigFile(const std::string& path, Config* out, const std::string& context) {
  std::string text, why;
  if (!text::ReadFile(path, &text, &why)) return Error::New("kubeconfig: cannot read " + path + ": " + why);
  // The file's directory becomes the base for relative paths inside it. For a bare file name it is
  // empty, and Resolve then leaves those paths relative to the working directory.
  auto err = LoadKubeconfig(text, fs::path(path).parent_path().string(), out, context);
  return err ? err.Wrap("kubeconfig " + path + ": ") : err;
}

Error LoadKubeconfig(const std::string& yamlText, const std::string& baseDir, Config* out,
                     const std::string& contextName) {
  YAML::Node root;
  try {
    root = YAML::Load(yamlText);
  } catch (const YAML::ParserException& e) {
    // The position only: the text may hold credentials.
    return Error::New("invalid kubeconfig at line " + std::to_string(e.mark.line + 1) + ", column " +
                      std::to_string(e.mark.column + 1));
  }
  if (!root.IsMap()) return Error::New("invalid kubeconfig: not a mapping");
  // A context named by the caller overrides the file's current-context, which is then not even
  // read.
  std::string current = contextName;
  if (current.empty()) {
    if (auto err = Scalar(root, "current-context", &current)) return err;
  }
  if (current.empty()) return Error::New("invalid configuration: no current context is set");
  auto ctxEntry = FindNamed(root["contexts"], current, "context");
  YAML::Node ctx = ctxEntry ? *ctxEntry : YAML::Node();
  if (!ctxEntry || !ctx.IsMap()) return Error::New("invalid configuration: context \"" + current + "\" not found");
  std::string clusterName, userName;
  if (auto err = Scalar(ctx, "cluster", &clusterName)) return err;
  if (auto err = Scalar(ctx, "user", &userName)) return err;
  auto clusterEntry = FindNamed(root["clusters"], clusterName, "cluster");
  YAML::Node cluster = clusterEntry ? *clusterEntry : YAML::Node();
  if (!clusterEntry || !cluster.IsMap())
    return Error::New("invalid configuration: cluster \"" + clusterName + "\" not found");

  Config c;
  if (auto err = Scalar(cluster, "server", &c.Host)) return err;
  if (c.Host.empty()) return Error::New("invalid configuration: cluster \"" + clusterName + "\" has no server");
  std::string s;
  if (auto err = Scalar(cluster, "certificate-authority", &s)) return err;
  c.TLS.CAFile = Resolve(s, baseDir);
  // Scalar does not write when the key is absent, so without this reset the certificate path just
  // read would be decoded as base64 data.
  s.clear();
  if (auto err = Scalar(cluster, "certificate-authority-data", &s)) return err;
  if (auto err = DecodeData(s, "certificate-authority-data", &c.TLS.CAData)) return err;
  if (auto err = Flag(cluster, "insecure-skip-tls-verify", &c.TLS.Insecure)) return err;
  if (auto err = Scalar(cluster, "tls-server-name", &c.TLS.ServerName)) return err;
  if (auto err = Scalar(cluster, "proxy-url", &c.ProxyURL)) return err;
  if (!c.ProxyURL.empty()) {
    const auto sep = c.ProxyURL.find("://");
    // A proxy without a scheme, such as "proxy:3128", yields an empty scheme and is refused. The
    // comparison is case-sensitive.
    const std::string scheme = sep == std::string::npos ? "" : c.ProxyURL.substr(0, sep);
    if (scheme != "http" && scheme != "https" && scheme != "socks5")
      return Error::New("invalid configuration: cluster \"" + clusterName +
                        "\" has a proxy-url whose scheme is not http, https or socks5");
  }

  // A context may name no user; the result then carries no credentials. A user that is named must
  // exist.
  if (!userName.empty()) {
    auto userEntry = FindNamed(root["users"], userName, "user");
    YAML::Node user = userEntry ? *userEntry : YAML::Node();
    if (!userEntry) return Error::New("invalid configuration: user \"" + userName + "\" not found");
    if (user.IsMap()) {
      // External credential sources are refused outright; ignoring them would produce a Config
      // that connects without the intended identity.
      if (user["exec"] && !user["exec"].IsNull())
        return Error::New("kubeconfig user \"" + userName +
                          "\" uses an exec credential plugin; running external commands for credentials is not supported");
      if (user["auth-provider"] && !user["auth-provider"].IsNull())
        return Error::New("kubeconfig user \"" + userName +
                          "\" uses an auth-provider; running external credential providers is not supported");
      if (auto err = Scalar(user, "token", &c.BearerToken)) return err;
      s.clear();
      if (auto err = Scalar(user, "tokenFile", &s)) return err;
      c.BearerTokenFile = Resolve(s, baseDir);
      s.clear();
      if (auto err = Scalar(user, "client-certificate", &s)) return err;
      c.TLS.CertFile = Resolve(s, baseDir);
      s.clear();
      if (auto err = Scalar(user, "client-key", &s)) return err;
      c.TLS.KeyFile = Resolve(s, baseDir);
      s.clear();
      if (auto err = Scalar(user, "client-certificate-data", &s)) return err;
      if (auto err = DecodeData(s, "client-certificate-data", &c.TLS.CertData)) return err;
      s.clear();
      if (auto err = Scalar(user, "client-key-data", &s)) return err;
      if (auto err = DecodeData(s, "client-key-data", &c.TLS.KeyData)) return err;
      if (auto err = Scalar(user, "username", &c.Username)) return err;
      if (auto err = Scalar(user, "password", &c.Password)) return err;
      // A token and basic authentication would compete for the same Authorization header. A client
      // certificate works at the TLS level and may accompany either. HTTPClient::New applies the
      // same rule to configs built by other means.
      if ((!c.Username.empty() || !c.Password.empty()) && (!c.BearerToken.empty() || !c.BearerTokenFile.empty()))
        return Error::New("invalid configuration: user \"" + userName +
                          "\" has both a token and a username/password; only one may be set");
    }
  }
  *out = std::move(c);
  return {};
}

Error InClusterConfig(Config* out, const std::string& accountDir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  // An empty variable counts as undefined.
  if (!host || !*host || !port || !*port)
    return Error::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  std::string tokenFile = (fs::path(accountDir) / "token").string();
  std::string token;
  if (!text::ReadFile(tokenFile, &token)) return Error::New("open " + tokenFile + ": no such file or readable token");
  Config c;
  std::string h = host;
  // A colon in the host means a bare IPv6 address, which a URL needs in brackets to tell it from
  // the port.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  c.Host = "https://" + h + ":" + port;
  c.BearerToken = token;
  // Both forms are set on purpose: the HTTP client rereads the file for each request, so a rotated
  // token is picked up, and falls back to the value read here when the file is unreadable or
  // blank.
  c.BearerTokenFile = tokenFile;
  std::string caFile = (fs::path(accountDir) / "ca.crt").string();
  std::string ca;
  // The CA is optional, unlike the token. Its path is recorded only when readable, because
  // HTTPClient::New fails on a CA file it cannot read.
  if (text::ReadFile(caFile, &ca)) {
    c.TLS.CAFile = caFile;
  }
  *out = std::move(c);
  return {};
}

Error LoadDefaultConfig(Config* out, const std::string& accountDir) {
  const char* env = std::getenv("KUBECONFIG");
  // A set KUBECONFIG is final: the in-cluster and HOME sources are not tried, even if its files
  // fail to load.
  if (env && *env) {
    std::string list = env;
    std::string firstMissing;
    size_t pos = 0;
    // Walks the colon-separated list. For "a:b" the pieces start at 0 and 2, and pos ends at 4,
    // past the size of 3. Empty pieces are skipped. The first existing file is used alone, with no
    // merging of later ones.
    while (pos <= list.size()) {
      size_t end = list.find(':', pos);
      if (end == std::string::npos) end = list.size();
      std::string p = list.substr(pos, end - pos);
      pos = end + 1;
      if (p.empty()) continue;
      if (fs::exists(p)) return LoadKubeconfigFile(p, out);
      if (firstMissing.empty()) firstMissing = p;
    }
    // Reading it says why it cannot be read.
    return LoadKubeconfigFile(firstMissing, out);
  }
  Error inClusterErr = InClusterConfig(out, accountDir);
  if (!inClusterErr) return {};
  const char* home = std::getenv("HOME");
  if (home && *home) {
    std::string p = (fs::path(home) / ".kube" / "config").string();
    if (fs::exists(p)) return LoadKubeconfigFile(p, out);
  }
  // The in-cluster failure is kept in the message, since it is the only source that reported a
  // reason.
  return Error::New("invalid configuration: no configuration has been provided (" + inClusterErr.Message() + ")");
}

}  // namespace oskel::kube
