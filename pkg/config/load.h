#pragma once

// Loading the option records from one YAML file and the environment.
//
// Every key that the file holds can be overridden by the variable OSKEL_
// followed by the key's path in upper case with dots turned into underscores
// (`database.host` -> OSKEL_DATABASE_HOST, `insecurePort` -> OSKEL_INSECUREPORT).
// OSKEL_DATABASE_DSN also applies when the file has no `database.dsn`. A
// variable for any other key the file lacks has no effect, and an empty
// variable counts as unset. Keys are matched without regard to case; values
// from the environment are converted to the field's type.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "pkg/config/options.h"
#include "pkg/config/result.h"

namespace oskel::config {

// Looks up an environment variable; nullopt when unset.
using Env = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
Env ProcessEnv();

// The server's options, thresholds included. Writes "Using config file: <path>"
// on `diag` once the file has been read.
Result<OskelServerOption> LoadOption(const std::string& path, const Env& env, std::ostream& diag);
Result<OskelServerOption> LoadOption(const std::string& path);

// The collector's options; tickerInterval must be positive.
Result<OskelCollectorOption> LoadCollectorOption(const std::string& path, const Env& env, std::ostream& diag);
Result<OskelCollectorOption> LoadCollectorOption(const std::string& path);

// The steps of loading, exposed for tests and tools.
//
// Reads and parses the file; the top level must be a map (an empty file is
// an empty map).
Result<YAML::Node> ReadConfigFile(const std::string& path);
// The variable name of a key path ("database.host" -> "OSKEL_DATABASE_HOST").
std::string EnvName(const std::string& keyPath);
// Replaces every leaf value the tree holds by its non-empty OSKEL_ variable
// and binds OSKEL_DATABASE_DSN.
void ApplyEnvOverrides(YAML::Node& root, const Env& env);
// Decodes a tree into a record (errors name the key and its line and column,
// or the variable the value came from).
Result<OskelServerOption> DecodeServerOption(const YAML::Node& root);
Result<OskelCollectorOption> DecodeCollectorOption(const YAML::Node& root);

}  // namespace oskel::config
