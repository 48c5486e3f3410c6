#pragma once
// Database options (configuration key "database").

#include <map>
#include <optional>
#include <string>

namespace oskel::client::db {

// Settings of the statement layer, passed through from "database.advanced".
// Known keys:
//   logLevel       silent | error | warn | info, any case (default warn):
//                  error logs failed statements, warn adds slow ones, info
//                  every one
//   slowThreshold  a duration such as "100ms" or "1s", or milliseconds
//                  (default 100ms)
// Another value of either stops the connect with an error naming the key.
// Unknown keys are ignored.
using AdvancedSettings = std::map<std::string, std::string>;

struct Options {
  std::string Type;      // "mysql", "postgres" or "kingbase", any case
  std::string Host;
  int Port = 0;
  std::string User;
  std::string DSN;       // a complete connection string; replaces the five settings above
  std::string Password;
  std::string Database;  // database name
  std::optional<AdvancedSettings> Advanced;
};

}  // namespace oskel::client::db
