// What the server needs to run with authentication on, for the benchmark:
// a Kubernetes API server (the in-process fake, list/watch JSON) holding the
// workspace SDK's custom resources with one user whose global role the
// server admits, a kubeconfig pointing at it, an RSA key whose public half
// the server verifies tokens with (auth.tokenKey), and an RS256 token of
// that user. Serves until it gets SIGINT or SIGTERM.
//
//   oskel_bench_auth --dir DIR [--user NAME] [--role ROLE]
//       writes DIR/kubeconfig, DIR/token.pub (PEM) and DIR/token (the
//       bearer token, valid for an hour), then prints "ready"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "test/fakes/kube/fake_apiserver.h"
#include "test/support/test_roles.h"
#include "platform/jwt/jwt.h"

namespace {

namespace fake = oskel::fakes::kube;

std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> f;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) == 0) f[k.substr(2)] = argv[i + 1];
  }
  return f;
}

std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// RS256: an RSASSA-PKCS1-v1_5 signature over SHA-256.
bool Sign(EVP_PKEY* key, const std::string& input, std::string* sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig->assign(len, '\0');
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig->data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig->resize(len);
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  auto f = Flags(argc, argv);
  const std::string dir = f["dir"];
  const std::string user = f.count("user") ? f["user"] : "bench";
  const std::string role = f.count("role") ? f["role"] : "Admin";
  if (dir.empty()) {
    std::cerr << "usage: oskel_bench_auth --dir DIR [--user NAME] [--role ROLE]\n";
    return 2;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the fake's threads start

  fake::FakeApiServer kube;
  oskel::pravix::wssdk::testing::ServeGlobalRoles(kube, {{user, {role}}});

  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) {
    std::cerr << "auth: cannot make an RSA key\n";
    return 1;
  }
  const long long exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  const std::string input = oskel::jwt::Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                            oskel::jwt::Base64UrlEncode(nlohmann::json{{"preferred_username", user}, {"exp", exp}}.dump());
  std::string sig;
  if (!Sign(key, input, &sig)) {
    std::cerr << "auth: cannot sign\n";
    return 1;
  }
  const std::string kubeconfig = "apiVersion: v1\nkind: Config\ncurrent-context: bench\nclusters:\n- name: bench\n"
                                 "  cluster:\n    server: " +
                                 kube.URL() +
                                 "\ncontexts:\n- name: bench\n  context:\n    cluster: bench\n    user: bench\n"
                                 "users:\n- name: bench\n  user: {}\n";
  if (!Write(dir + "/kubeconfig", kubeconfig) || !Write(dir + "/token.pub", PublicPem(key)) ||
      !Write(dir + "/token", input + "." + oskel::jwt::Base64UrlEncode(sig))) {
    std::cerr << "auth: cannot write to " << dir << "\n";
    return 1;
  }
  EVP_PKEY_free(key);
  std::cout << "ready " << kube.URL() << std::endl;

  int sig_no = 0;
  sigwait(&stop, &sig_no);
  return 0;
}
