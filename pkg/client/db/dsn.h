#pragma once
// Connection strings of the two database kinds: building them from the
// separate settings, parsing them, turning them into what the client
// libraries take, and masking their passwords for messages.
//
// MySQL form:      [user[:password]@][net[(addr)]]/dbname[?param=value&...]
// PostgreSQL form: key=value pairs separated by blanks (values may be quoted
//                  with '...' and use backslash escapes), or a
//                  postgres://user:password@host:port/dbname?param=value URL.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pkg/client/db/error.h"

namespace oskel::client::db {

struct MySQLConfig {
  std::string User;
  std::string Password;
  std::string Net = "tcp";  // "tcp" or "unix"
  std::string Addr;         // host:port, or a socket path for "unix"
  std::string DBName;
  std::string Charset;      // first of a comma list; empty: the client default
  bool MultiStatements = false;
  std::chrono::milliseconds Timeout{0};       // connect timeout, 0: none
  std::chrono::milliseconds ReadTimeout{0};
  std::chrono::milliseconds WriteTimeout{0};

  // The host part of Addr (without port) and the port (3306 when absent).
  std::string HostName() const;
  int PortNumber() const;
};

struct PostgresConfig {
  // Connection keywords libpq understands, in the order given.
  std::vector<std::pair<std::string, std::string>> Conninfo;
  // Other settings (TimeZone, search_path, ...): server run-time parameters,
  // applied to every session after it connects.
  std::vector<std::pair<std::string, std::string>> RuntimeParams;
  std::string Host;
  std::string DBName;
  std::string Password;
};

std::string BuildMySQLDSN(const std::string& user, const std::string& password,
                          const std::string& host, int port, const std::string& database);
std::string BuildPostgresDSN(const std::string& host, const std::string& user,
                             const std::string& password, const std::string& database, int port);

// Parse errors never repeat the password.
Result<MySQLConfig> ParseMySQLDSN(const std::string& dsn);
Result<PostgresConfig> ParsePostgresDSN(const std::string& dsn);

// The connect string of the SOCI MySQL backend.
std::string SociMySQLConnectString(const MySQLConfig& cfg);
// A libpq conninfo string (keyword form, every value quoted).
std::string LibpqConninfo(const PostgresConfig& cfg);

// The connection string with its password replaced by "xxxxx".
std::string MaskMySQLDSN(const std::string& dsn);
std::string MaskPostgresDSN(const std::string& dsn);
// Every occurrence of the secret in the text replaced by "xxxxx" (secrets
// shorter than three characters are left alone: masking them would garble
// every message without hiding anything).
std::string MaskSecret(std::string text, const std::string& secret);

// Go-style durations: "10s", "1m30s", "250ms", "1.5h", "0"; a number without a unit fails.
bool ParseDuration(const std::string& text, std::chrono::milliseconds& out);

}  // namespace oskel::client::db
