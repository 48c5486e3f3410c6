// Connection settings from each source, used over HTTPS with a client certificate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/fakes/kube/fake_apiserver.h"
#include "platform/kube/oskel_kube/config.h"
#include "platform/kube/oskel_kube/rest.h"

namespace kube = oskel::kube;
namespace fake = oskel::fakes::kube;
namespace fs = std::filesystem;

namespace {

// Returns the file's bytes unchanged, or an empty string if it can't be opened.
std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Creates missing parent directories and replaces existing content. The temporary stream is closed
// at the end of its statement, so the text is on disk before the caller goes on.
void Write(const std::string& p, const std::string& s) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << s;
}
// Standard padded base64, used for the inline kubeconfig data and for the expected Basic header.
// For example "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
std::string B64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended into the
    // neighbouring bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += a[(v >> (6 * k)) & 63];
  }
  // One byte is left over: its 8 bits fill two characters, the second padded with zero bits. "M"
  // gives 19 and 16, so "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes are left over: 16 bits fill three characters. "Ma" gives 19, 22 and 4, so "TWE=".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Lists widgets once with the settings; returns the error.
kube::Error ListOnce(kube::Config c) {
  // The config is taken by value, so these changes don't reach the caller's copy. A new HTTP
  // client is made on each call, so one set of TLS settings can't ride on a connection opened with
  // another. Unreadable settings, a failed handshake and an HTTP error status all come back
  // through the same return value.
  c.APIPath = "/apis";
  c.GroupVersion_ = kube::GroupVersion{"test.io", "v1"};
  std::shared_ptr<kube::HTTPClient> http;
  if (auto err = kube::HTTPClient::New(c, &http)) return err;
  std::shared_ptr<kube::RESTClient> rest;
  if (auto err = kube::RESTClient::ForConfigAndClient(c, http, &rest)) return err;
  return rest->Get().Resource("widgets").Do(kube::Context::Background()).Err();
}

// Saves environment variables and puts them back on destruction, also when an ASSERT leaves the
// test early. The environment belongs to the whole process, so changes would otherwise reach later
// tests.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      // A variable that was unset is kept as nullopt, apart from one set to an empty value, so the
      // destructor knows whether to set or unset it.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else unsetenv(names_[i].c_str());
    }
  }

 private:
  std::vector<std::string> names_;
  // Runs parallel to names_: entry i is the earlier value of name i.
  std::vector<std::optional<std::string>> saved_;
};

// The certificates are made once and shared by the suite through static members. Tests also write
// their files below dir_, so each one uses its own subdirectories.
class Pki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs going on at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("oskel-kube-pki-" + std::to_string(getpid()));
    ok_ = fake::TestPki::Generate(dir_.string(), &pki_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  // Generation happens in the suite setup, which only records the outcome; checking it here makes
  // each test fail with the reason before its body runs.
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the test certificates"; }

  // Starts a TLS server with the suite's certificates. Widgets are registered with false here and
  // listed without a namespace, as ListOnce does.
  std::unique_ptr<fake::FakeApiServer> Server(bool requireCert, std::string token = "") {
    fake::FakeApiServer::Options o;
    o.TLS = true;
    o.Pki = pki_;
    o.RequireClientCert = requireCert;
    o.RequiredToken = std::move(token);
    auto s = std::make_unique<fake::FakeApiServer>(o);
    s->AddResource("test.io", "v1", "widgets", "Widget", false);
    return s;
  }

  static inline fs::path dir_;
  static inline fake::TestPki pki_;
  static inline bool ok_ = false;
};

}  // namespace

TEST_F(Pki, KubeconfigFileWithClientCertificateFiles) {
  auto server = Server(true);
  // copy_file doesn't create directories, so this one has to exist before the certificate is
  // copied in.
  fs::create_directories(dir_ / "cfg");
  fs::copy_file(pki_.ClientCert, dir_ / "cfg" / "c.crt", fs::copy_options::overwrite_existing);
  // The context "other" names a user that isn't defined. Loading "main" still succeeds, so a
  // dangling reference matters only when its context is chosen. The client certificate is given as
  // a relative path, the CA and key by the paths from pki_.
  std::string yaml = "apiVersion: v1\nkind: Config\ncurrent-context: main\n"
                     "contexts:\n- name: main\n  context: {cluster: c1, user: u1}\n"
                     "- name: other\n  context: {cluster: c1, user: nobody}\n"
                     "clusters:\n- name: c1\n  cluster:\n    server: " + server->URL() +
                     "\n    certificate-authority: " + pki_.CACert +
                     "\nusers:\n- name: u1\n  user:\n    client-certificate: c.crt\n    client-key: " + pki_.ClientKey +
                     "\n";
  Write((dir_ / "cfg" / "config").string(), yaml);
  kube::Config c;
  ASSERT_FALSE(kube::LoadKubeconfigFile((dir_ / "cfg" / "config").string(), &c));
  EXPECT_EQ(c.TLS.CertFile, (dir_ / "cfg" / "c.crt").string());  // relative to the file
  ASSERT_FALSE(ListOnce(c));
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The subject comes from the server's side of the handshake, so it shows that the certificate
  // was really presented.
  EXPECT_NE(reqs[0].ClientCertSubject.find("CN=test-user"), std::string::npos);

  kube::Config other;
  // The third argument picks a context in place of the file's current-context.
  EXPECT_TRUE(kube::LoadKubeconfigFile((dir_ / "cfg" / "config").string(), &other, "other"));  // unknown user

  // Without the client certificate the handshake is refused.
  c.TLS.CertFile.clear();
  c.TLS.KeyFile.clear();
  EXPECT_TRUE(ListOnce(c));
}

TEST_F(Pki, InlineDataTokenServerNameAndInsecure) {
  auto server = Server(false, "s3cr3t-token");
  std::string yaml = "current-context: x\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n"
                     "clusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:" + std::to_string(server->Port()) +
                     "\n    tls-server-name: kube.test\n    certificate-authority-data: " + B64(Read(pki_.CACert)) +
                     "\nusers:\n- name: u\n  user:\n    token: s3cr3t-token\n    client-certificate-data: " +
                     B64(Read(pki_.ClientCert)) + "\n    client-key-data: " + B64(Read(pki_.ClientKey)) + "\n";
  kube::Config c;
  ASSERT_FALSE(kube::LoadKubeconfig(yaml, "", &c));
  EXPECT_EQ(c.TLS.ServerName, "kube.test");
  ASSERT_FALSE(ListOnce(c));
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Authorization, "Bearer s3cr3t-token");
  EXPECT_NE(reqs[0].ClientCertSubject.find("CN=test-user"), std::string::npos);

  std::string printed = c.Redacted();
  // At this point the config holds both a token and a private key, and neither may show up in the
  // printable form. "PRIVATE KEY" is part of the header line of a PEM key.
  EXPECT_EQ(printed.find("s3cr3t-token"), std::string::npos);
  EXPECT_EQ(printed.find("PRIVATE KEY"), std::string::npos);

  kube::Config wrong = c;
  wrong.BearerToken = "other";
  auto err = ListOnce(wrong);
  // Only the token differs from the working config, so the handshake still succeeds and the
  // refusal arrives as an HTTP status.
  EXPECT_EQ(err.Code(), 401);

  kube::Config noCA = c;
  noCA.TLS.CAData.clear();
  EXPECT_TRUE(ListOnce(noCA));  // the fake CA is not trusted by default
  // The same config without a CA now connects, so the failure just before came from verifying the
  // server's certificate.
  noCA.TLS.Insecure = true;
  EXPECT_FALSE(ListOnce(noCA));
}

TEST_F(Pki, InClusterTokenIsReadAgainAfterRotation) {
  EnvGuard env({"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT", "KUBECONFIG", "HOME"});
  auto server = Server(false);
  fs::path sa = dir_ / "sa";
  // The trailing newline must not end up in the header; the checks at the end expect "Bearer
  // token-one" without it.
  Write((sa / "token").string(), "token-one\n");
  fs::copy_file(pki_.CACert, sa / "ca.crt", fs::copy_options::overwrite_existing);
  // The tests may themselves run inside a cluster, where this variable is set. With the host
  // missing, the error names both variables, whatever the port is.
  unsetenv("KUBERNETES_SERVICE_HOST");
  kube::Config c;
  auto err = kube::InClusterConfig(&c, sa.string());
  EXPECT_EQ(err.Message(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", std::to_string(server->Port()).c_str(), 1);
  ASSERT_FALSE(kube::InClusterConfig(&c, sa.string()));
  EXPECT_EQ(c.Host, "https://127.0.0.1:" + std::to_string(server->Port()));
  c.APIPath = "/apis";
  c.GroupVersion_ = kube::GroupVersion{"test.io", "v1"};
  std::shared_ptr<kube::HTTPClient> http;
  ASSERT_FALSE(kube::HTTPClient::New(c, &http));
  std::shared_ptr<kube::RESTClient> rest;
  ASSERT_FALSE(kube::RESTClient::ForConfigAndClient(c, http, &rest));
  ASSERT_FALSE(rest->Get().Resource("widgets").Do(kube::Context::Background()).Err());
  // The clients built above stay in use, so the second request can carry the new token only if it
  // is taken from the file again after the client was made.
  Write((sa / "token").string(), "token-two\n");
  ASSERT_FALSE(rest->Get().Resource("widgets").Do(kube::Context::Background()).Err());
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Authorization, "Bearer token-one");
  EXPECT_EQ(reqs[1].Authorization, "Bearer token-two");
}

TEST_F(Pki, UsualSourcesInOrder) {
  EnvGuard env({"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT", "KUBECONFIG", "HOME"});
  fs::path sa = dir_ / "order-sa";
  // Only a token is written, no ca.crt: the in-cluster source loads without one.
  Write((sa / "token").string(), "t");
  // The kubeconfigs differ only in their server, so c.Host tells which source was used. Nothing
  // connects to these hosts.
  auto kc = [](const std::string& server) {
    return "current-context: x\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n"
           "clusters:\n- name: c\n  cluster: {server: '" + server + "'}\nusers:\n- name: u\n  user: {token: t}\n";
  };
  Write((dir_ / "named" / "kc").string(), kc("https://named:1"));
  Write((dir_ / "home" / ".kube" / "config").string(), kc("https://home:1"));
  setenv("HOME", (dir_ / "home").c_str(), 1);
  setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);

  kube::Config c;
  setenv("KUBECONFIG", (dir_ / "named" / "kc").c_str(), 1);
  // All three sources are available now, and the file named by KUBECONFIG comes first.
  ASSERT_FALSE(kube::LoadDefaultConfig(&c, sa.string()));
  EXPECT_EQ(c.Host, "https://named:1");

  setenv("KUBECONFIG", "", 1);
  // With KUBECONFIG out of the way, the service variables and the token win over the file under
  // HOME.
  ASSERT_FALSE(kube::LoadDefaultConfig(&c, sa.string()));
  EXPECT_EQ(c.Host, "https://10.0.0.1:443");

  unsetenv("KUBERNETES_SERVICE_HOST");
  // Removing the host alone switches the in-cluster source off, although the port and the token
  // are still there. The file under HOME is next.
  ASSERT_FALSE(kube::LoadDefaultConfig(&c, sa.string()));
  EXPECT_EQ(c.Host, "https://home:1");

  setenv("HOME", (dir_ / "nohome").c_str(), 1);
  // With no source left the call fails instead of falling back to a default host.
  EXPECT_TRUE(kube::LoadDefaultConfig(&c, sa.string()));
}

TEST(Kubeconfig, CommandsAreRefusedAndSecretsStayOutOfErrors) {
  // Ends inside the user's block, so each case appends one field, indented by four spaces to
  // belong to that user.
  std::string head = "current-context: x\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n"
                     "clusters:\n- name: c\n  cluster: {server: 'https://h:1'}\nusers:\n- name: u\n  user:\n";
  kube::Config c;
  auto err = kube::LoadKubeconfig(head + "    exec: {command: /bin/touch, args: [/tmp/oskel-pwned]}\n", "", &c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("exec credential plugin"), std::string::npos);
  // Checks that the command wasn't run in spite of the refusal. The file must not exist before the
  // test.
  EXPECT_FALSE(fs::exists("/tmp/oskel-pwned"));
  err = kube::LoadKubeconfig(head + "    auth-provider: {name: gcp}\n", "", &c);
  EXPECT_NE(err.Message().find("auth-provider"), std::string::npos);

  // An exclamation mark isn't in the base64 alphabet, so decoding fails, and the error must not
  // quote the value.
  err = kube::LoadKubeconfig(head + "    client-key-data: TOPSECRETKEY!!\n", "", &c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("TOPSECRETKEY"), std::string::npos);
  // The bracket is never closed, so this fails as YAML syntax, where a parser's message could
  // easily repeat the offending text.
  err = kube::LoadKubeconfig(head + "    token: [TOPSECRETTOKEN\n", "", &c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("TOPSECRETTOKEN"), std::string::npos);

  kube::Config files;
  files.Host = "https://h:1";
  files.TLS.CertFile = "/nonexistent/cert.pem";
  files.TLS.KeyFile = "/nonexistent/key.pem";
  std::shared_ptr<kube::HTTPClient> http;
  // Both files are missing and the certificate is the one reported. The paths are read when the
  // HTTP client is made, not when they are set.
  EXPECT_EQ(kube::HTTPClient::New(files, &http).Message(), "unable to read client-cert /nonexistent/cert.pem");
}

namespace {

// A kubeconfig of one context: the cluster's and the user's fields as given
// (YAML flow-map entries).
std::string OneContext(const std::string& cluster, const std::string& user) {
  // The arguments are pasted in as they are, so a caller has to quote values that YAML would read
  // differently, such as URLs.
  return "current-context: x\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n"
         "clusters:\n- name: c\n  cluster: {" + cluster + "}\nusers:\n- name: u\n  user: {" + user + "}\n";
}

}  // namespace

TEST(Kubeconfig, AFileThatCannotBeReadSaysWhy) {
  EnvGuard env({"KUBECONFIG"});
  const fs::path dir = fs::temp_directory_path() / ("oskel-kube-unread-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A directory can be opened for reading on Linux and fails only at the read, so the two cases
  // fail at different steps. The reasons are the system's own error texts.
  struct Case {
    std::string path, reason;
  } cases[] = {{(dir / "missing").string(), "No such file or directory"}, {dir.string(), "Is a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    kube::Config cfg;
    EXPECT_EQ(kube::LoadKubeconfigFile(c.path, &cfg).Message(), "kubeconfig: cannot read " + c.path + ": " + c.reason);
  }
  // KUBECONFIG naming only files that are not there.
  setenv("KUBECONFIG", ((dir / "missing").string() + ":" + (dir / "also-missing").string()).c_str(), 1);
  kube::Config cfg;
  // KUBECONFIG holds a colon-separated list. When none of its files exists, the error names the
  // first, and the lookup doesn't move on to the other sources.
  EXPECT_EQ(kube::LoadDefaultConfig(&cfg, (dir / "no-account").string()).Message(),
            "kubeconfig: cannot read " + (dir / "missing").string() + ": No such file or directory");
  fs::remove_all(dir);
}

TEST(Kubeconfig, ProxyAndBasicAuthentication) {
  fake::FakeApiServer server;
  server.AddResource("test.io", "v1", "widgets", "Widget", false);
  // The password contains a colon on purpose: in Basic authentication the first colon ends the
  // user name, so "alice:pa:ss" still means the password "pa:ss".
  struct Case {
    const char* name;
    std::string cluster, user;
    std::string proxiedFor, authorization;
  } cases[] = {
      // The server's name resolves nowhere: only the proxy (the fake
      // itself, which takes requests in proxy form) can reach it.
      {"through the proxy", "server: 'http://kube.invalid:8080', proxy-url: '" + server.URL() + "'", "token: t",
       "http://kube.invalid:8080", "Bearer t"},
      {"basic authentication", "server: '" + server.URL() + "'", "username: alice, password: 'pa:ss'", "",
       "Basic " + B64("alice:pa:ss")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one server, so the log is emptied to make the count of one request hold for
    // each.
    server.ClearRequests();
    kube::Config cfg;
    ASSERT_FALSE(kube::LoadKubeconfig(OneContext(c.cluster, c.user), "", &cfg));
    auto err = ListOnce(cfg);
    ASSERT_FALSE(err) << err.Message();
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // A proxied request names its target server, which the fake records here; a direct one leaves
    // the field empty. The path is the same either way.
    EXPECT_EQ(reqs[0].ProxiedFor, c.proxiedFor);
    EXPECT_EQ(reqs[0].Path, "/apis/test.io/v1/widgets");
    EXPECT_EQ(reqs[0].Authorization, c.authorization);
    EXPECT_EQ(cfg.Redacted().find("pa:ss"), std::string::npos);
  }
}

TEST(Kubeconfig, FieldsThatCannotBeHonouredAreRefusedAtLoad) {
  // "p:3128" has no scheme and is refused like ftp, not taken as http. A tokenFile counts as a
  // token, and a username alone is enough to clash with it. The names "c" and "u" in the messages
  // come from OneContext.
  struct Case {
    std::string cluster, user, message;
  } cases[] = {
      {"server: 'https://h:1', proxy-url: 'ftp://p:21'", "token: t",
       "invalid configuration: cluster \"c\" has a proxy-url whose scheme is not http, https or socks5"},
      {"server: 'https://h:1', proxy-url: 'p:3128'", "token: t",
       "invalid configuration: cluster \"c\" has a proxy-url whose scheme is not http, https or socks5"},
      {"server: 'https://h:1'", "token: t, username: alice, password: x",
       "invalid configuration: user \"u\" has both a token and a username/password; only one may be set"},
      {"server: 'https://h:1'", "tokenFile: /t, username: alice",
       "invalid configuration: user \"u\" has both a token and a username/password; only one may be set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster + " / " + c.user);
    kube::Config cfg;
    // The error comes from loading alone; no client is made, so none of these hosts is contacted.
    EXPECT_EQ(kube::LoadKubeconfig(OneContext(c.cluster, c.user), "", &cfg).Message(), c.message);
  }
}

// A bare host:port is https with TLS settings to use, plain http without.
TEST_F(Pki, AServerWithoutSchemeIsHttpsOnlyWithTlsSettings) {
  auto tls = Server(false);
  fake::FakeApiServer plain;
  plain.AddResource("test.io", "v1", "widgets", "Widget", false);
  // The server pointers don't own anything; both servers are declared earlier and outlive the
  // table. Skipping verification counts as a TLS setting even without a CA, so that case must
  // reach the TLS server too.
  struct Case {
    const char* name;
    std::string cluster;
    const fake::FakeApiServer* server;
  } cases[] = {
      {"a CA", "server: '127.0.0.1:" + std::to_string(tls->Port()) + "', certificate-authority: '" + pki_.CACert + "'",
       tls.get()},
      {"insecure", "server: '127.0.0.1:" + std::to_string(tls->Port()) + "', insecure-skip-tls-verify: true", tls.get()},
      {"no TLS settings", "server: '127.0.0.1:" + std::to_string(plain.Port()) + "'", &plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Config cfg;
    ASSERT_FALSE(kube::LoadKubeconfig(OneContext(c.cluster, "token: t"), "", &cfg));
    // The TLS server serves two of the cases and its log isn't cleared, so the check is for one
    // more request than before. That also shows the call reached the intended server.
    const size_t before = c.server->Requests().size();
    auto err = ListOnce(cfg);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(c.server->Requests().size(), before + 1);
  }
}
