#pragma once

// The build's version record.

#include <string>

namespace oskel::config {

struct VersionInfo {
  std::string GitVersion;        // release tag of the build
  std::string GitCommit;         // commit identifier
  std::string GitTreeState;      // stays empty
  std::string BuildDate;         // UTC time stamp, e.g. 2024-10-21T03:48:09Z
  std::string ToolchainVersion;  // version of the toolchain that built the executable
  std::string Compiler;          // short name of the compiler
  std::string Platform;          // "<os>/<arch>", e.g. linux/amd64

  // The record as one line: service.VersionInfo{GitVersion:"...", GitCommit:"...", ...}
  std::string String() const;
};

// The record printed by the `version` commands.
VersionInfo NewVersionInfo();

// The same values without the tree state.
VersionInfo GetVersion();

}  // namespace oskel::config
