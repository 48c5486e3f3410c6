#pragma once

// The option records of both programs. A key that the configuration file
// lacks leaves its field at the zero value: there are no built-in defaults.

#include <memory>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "pkg/config/result.h"
#include "pkg/logger/logger.h"

namespace oskel::config {

// Database options (key `database`).
struct Options {
  std::string Type;      // type: "mysql", "postgres" or "kingbase", any case
  std::string Host;      // host
  int Port = 0;          // port
  std::string User;      // user
  std::string DSN;       // dsn: a complete connection string, in place of the five settings
  std::string Password;  // password
  std::string Database;  // database: the database name
  // advanced: the database layer's own settings, handed on unchanged; absent
  // when the file has no (or an empty) `advanced` key.
  std::optional<YAML::Node> Advanced;
};

// Logger settings (key `log`).
struct Log {
  std::string Level;  // level: the logger's level word

  // Builds the process logger from Level (see logger::New).
  Result<std::shared_ptr<logger::Logger>> New() const;
};

struct TraceConfig {
  bool Enabled = false;  // enabled
  std::string Host;      // host: the trace collector's endpoint URL
};

// Trace export settings (key `openTelemetry`).
struct OpenTelemetryConfig {
  TraceConfig Trace;  // trace
};

// Thresholds read by the server's handlers; taken from the environment only.
struct ThresholdOpt {
  float ResourceThreshold = 0;
  float UsageHealthyThreshold = 0;
  float UsageSubHealthyThreshold = 0;
};

// The server's sibling address (key `externalSource`).
struct serverExternalSource {
  std::string PravixServer;  // pravixServer: gRPC address of the global-management service
};

// The collector's sibling addresses (key `externalSource`).
struct ExternalSource {
  std::string TrevikServer;   // trevikApiserver: container-management service
  std::string LumarchServer;  // lumarchServer: observability service
  std::string PravixServer;   // pravixServer: global-management service
};

// How the server verifies bearer tokens (key `auth`). One of the two: a PEM
// public key (RSA: RS256, EC P-256: ES256), as text or the path of a file; or
// the path of a file holding an HS256 secret. The environment variable
// OSKEL_TOKEN_SECRET may hold that secret instead.
struct AuthOption {
  std::string TokenKey;         // tokenKey
  std::string TokenSecretFile;  // tokenSecretFile
};

struct OskelServerOption {
  int InsecurePort = 0;                                     // insecurePort
  Options DB;                                               // database
  std::string FixturePath;                                  // fixturePath (the server does not migrate)
  ::oskel::config::Log Log;                                 // log
  OpenTelemetryConfig OpenTelemetry;                        // openTelemetry
  ThresholdOpt Threshold;                                   // from RESOURCE_THRESHOLD and USAGE_THRESHOLD
  ::oskel::config::serverExternalSource ExternalSource;     // externalSource
  bool SkipAuth = false;                                    // skipAuth
  AuthOption Auth;                                          // auth
};

struct OskelCollectorOption {
  int TickerInterval = 0;                            // tickerInterval: seconds between cycles, positive
  std::string FixturePath;                           // fixturePath: holds db/<kind>
  Options DB;                                        // database
  ::oskel::config::ExternalSource ExternalSource;    // externalSource
  ::oskel::config::Log Log;                          // log
  OpenTelemetryConfig OpenTelemetry;                 // openTelemetry
};

}  // namespace oskel::config
