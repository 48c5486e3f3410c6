/*
 * Fills the version record from two sources: build macros for the release, commit and date, and
 * the compiler's predefined macros for toolchain and platform. The preprocessor picks one branch
 * per group, so everything is settled at compile time and describes the build target, not the
 * machine that runs it.
 */
#include "pkg/config/version.h"

#include <cstdio>

#include "pkg/config/version_values.h"
#include "platform/text/text.h"

namespace oskel::config {
namespace {

// Two steps are needed because # does not expand its argument: OSKEL_STR(__clang_major__) gives
// "17" when the macro is 17, while OSKEL_STR2 alone would give "__clang_major__".
#define OSKEL_STR2(x) #x
#define OSKEL_STR(x) OSKEL_STR2(x)

#if defined(__clang__)
// Clang is tested first because it defines __GNUC__ as well.
constexpr const char* kCompiler = "clang";
constexpr const char* kToolchain =
    "clang " OSKEL_STR(__clang_major__) "." OSKEL_STR(__clang_minor__) "." OSKEL_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc";
// __VERSION__ is already a string literal, so it joins its neighbour without OSKEL_STR.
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

}  // namespace

std::string VersionInfo::String() const {
  return "service.VersionInfo{GitVersion:" + text::Quote(GitVersion) + ", GitCommit:" + text::Quote(GitCommit) +
         ", GitTreeState:" + text::Quote(GitTreeState) + ", BuildDate:" + text::Quote(BuildDate) +
         ", ToolchainVersion:" + text::Quote(ToolchainVersion) + ", Compiler:" + text::Quote(Compiler) +
         ", Platform:" + text::Quote(Platform) + "}";
}

VersionInfo NewVersionInfo() {
  VersionInfo v;
  v.GitVersion = OSKEL_GIT_VERSION;
  v.GitCommit = OSKEL_GIT_COMMIT;
  v.BuildDate = OSKEL_BUILD_DATE;
  v.ToolchainVersion = kToolchain;
  v.Compiler = kCompiler;
  // The std::string makes + a concatenation; two plain char pointers cannot be added.
  v.Platform = std::string(kOs) + "/" + kArch;
  return v;
}

VersionInfo GetVersion() {
  VersionInfo v = NewVersionInfo();
  // NewVersionInfo leaves this field empty already; clearing it keeps the result so whatever that
  // function fills in.
  v.GitTreeState.clear();
  return v;
}

}  // namespace oskel::config
