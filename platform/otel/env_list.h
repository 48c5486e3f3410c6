#pragma once

// The comma-separated "key=value" lists of the OTEL_* environment variables
// (resource attributes, exporter headers), split one way for all of them.

#include <optional>
#include <string_view>
#include <vector>

namespace oskel::otel {

struct EnvListEntry {
  std::string_view entry;                 // the entry without the `blanks` around it
  std::string_view name;                  // what precedes the first '=', as written (all of it without one)
  std::string_view key;                   // `name` without the `blanks` around it
  std::optional<std::string_view> value;  // what follows the '=', trimmed; none without one
};

// The entries of `list` in their order; empty entries are skipped. The views
// point into `list`; percent-decoding is the caller's.
std::vector<EnvListEntry> SplitEnvList(std::string_view list, std::string_view blanks);

}  // namespace oskel::otel
