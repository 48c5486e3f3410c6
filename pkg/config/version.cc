#include "pkg/config/version.h"

#include <cstdio>

#include "pkg/config/version_values.h"

namespace oskel::config {
namespace {

#define OSKEL_STR2(x) #x
#define OSKEL_STR(x) OSKEL_STR2(x)

#if defined(__clang__)
constexpr const char* kCompiler = "clang";
constexpr const char* kToolchain =
    "clang " OSKEL_STR(__clang_major__) "." OSKEL_STR(__clang_minor__) "." OSKEL_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc";
constexpr const char* kToolchain = "gcc " __VERSION__;
#else
constexpr const char* kCompiler = "unknown";
constexpr const char* kToolchain = "unknown";
#endif

#if defined(__linux__)
constexpr const char* kOs = "linux";
#elif defined(__APPLE__)
constexpr const char* kOs = "darwin";
#elif defined(__FreeBSD__)
constexpr const char* kOs = "freebsd";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr const char* kArch = "ppc64le";
#elif defined(__s390x__)
constexpr const char* kArch = "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#else
constexpr const char* kArch = "unknown";
#endif

// A double-quoted literal with quotes, backslashes and control bytes escaped.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string VersionInfo::String() const {
  return "service.VersionInfo{GitVersion:" + Quote(GitVersion) + ", GitCommit:" + Quote(GitCommit) +
         ", GitTreeState:" + Quote(GitTreeState) + ", BuildDate:" + Quote(BuildDate) +
         ", ToolchainVersion:" + Quote(ToolchainVersion) + ", Compiler:" + Quote(Compiler) +
         ", Platform:" + Quote(Platform) + "}";
}

VersionInfo NewVersionInfo() {
  VersionInfo v;
  v.GitVersion = OSKEL_GIT_VERSION;
  v.GitCommit = OSKEL_GIT_COMMIT;
  v.BuildDate = OSKEL_BUILD_DATE;
  v.ToolchainVersion = kToolchain;
  v.Compiler = kCompiler;
  v.Platform = std::string(kOs) + "/" + kArch;
  return v;
}

VersionInfo GetVersion() {
  VersionInfo v = NewVersionInfo();
  v.GitTreeState.clear();
  return v;
}

}  // namespace oskel::config
