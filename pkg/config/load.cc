/*
 * Turns a configuration file and environment variables into typed option structs. ReadConfigFile
 * parses the file into a YAML tree, ApplyEnvOverrides edits that tree in place, and the Decode
 * functions copy it into fields, so values from variables pass the same type checks as those from
 * the file. A Decoder keeps its first error and ignores later work, which lets the decoding run
 * straight through and be tested once at the end. The server path then adds thresholds from the
 * environment, while the collector path checks its ticker interval.
 */
#include "pkg/config/load.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

#include "pkg/config/threshold.h"
#include "platform/text/text.h"

namespace oskel::config {
namespace {

// Builds the dotted paths used in error messages and variable names: "" and "log" give "log", then
// "level" gives "log.level".
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The value of `key` in a map, matched without regard to case; when several
// keys match, the last one wins. Undefined node when absent.
YAML::Node Child(const YAML::Node& map, std::string_view key) {
  YAML::Node found(YAML::NodeType::Undefined);
  if (!map.IsMap()) return found;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // reset points the handle at another node. A plain assignment would, on a second match, write
    // through to the first matching node and change the tree.
    if (it->first.IsScalar() && text::EqualsIgnoreCase(it->first.Scalar(), key)) found.reset(it->second);
  }
  return found;
}

// An empty variable counts as unset, so it cannot blank out a setting from the file.
std::optional<std::string> NonEmpty(const Env& env, const std::string& name) {
  std::optional<std::string> v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Replaces only keys the file already has, walking down through nested maps. A list counts as a
// leaf here and is replaced as a whole by the variable's text.
void OverrideLeaves(YAML::Node node, const std::string& path, const Env& env) {
  // Replacements are collected first and applied after the loop, so the map is not changed while
  // it is being iterated.
  std::vector<std::pair<YAML::Node, std::string>> replace;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    std::string keyPath = Join(path, text::ToLower(it->first.Scalar()));
    if (it->second.IsMap()) {
      // A nested map holds keys of its own; an empty one holds none.
      OverrideLeaves(it->second, keyPath, env);
      continue;
    }
    if (auto v = NonEmpty(env, EnvName(keyPath))) replace.emplace_back(it->first, *v);
  }
  // Indexing with the original key node hits the existing entry whatever its spelling. The new
  // value has no position in the file, and Where relies on that to name the variable instead.
  for (auto& [key, value] : replace) node[key] = YAML::Node(value);
}

std::string Where(const YAML::Node& node, const std::string& path) {
  YAML::Mark mark = node.Mark();
  if (mark.is_null() || mark.line < 0) return "(from " + EnvName(path) + ")";
  return "(line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ")";
}

std::string Got(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a map";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: return "\"" + node.Scalar() + "\"";
    default: return "nothing";
  }
}

// A whole number in any of the forms a YAML file or a variable may hold it
// (decimal, 0x, 0o, 0b, 017, 8080.0, 1e3).
struct WholeNumber {
  enum class Status { kOk, kNotInteger, kOutOfRange };
  Status status = Status::kNotInteger;
  long long value = 0;
};

WholeNumber IntegerOk(long long v) { return {WholeNumber::Status::kOk, v}; }
constexpr WholeNumber kNotInteger{WholeNumber::Status::kNotInteger, 0};
constexpr WholeNumber kOutOfRange{WholeNumber::Status::kOutOfRange, 0};

// Strips the sign, picks the base from the prefix, reads the digits, and tries a floating-point
// reading only if that fails in base 10. "0x1F" gives 31 and "-0b11" gives -3. "017" has no letter
// prefix, so it is read as decimal 17.
WholeNumber ParseInteger(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only when something follows it; a bare "0x" stays in base 10 and ends as not
  // an integer.
  if (s.size() > 2 && s[0] == '0') {
    const char p = text::ToLower(s[1]);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return kNotInteger;
  unsigned long long magnitude = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  const bool allDigits = res.ptr == s.data() + s.size();
  if (res.ec == std::errc() && allDigits) {
    if (negative) {
      // The negative side reaches one further than the positive, down to -2^63. Subtracting 1
      // before the negation and again after it reaches that value without overflow; zero is
      // handled apart because 0 - 1 would wrap.
      if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1) return kOutOfRange;
      return IntegerOk(magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1);
    }
    if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return kOutOfRange;
    return IntegerOk(static_cast<long long>(magnitude));
  }
  // With too many digits from_chars still consumes them all, which tells a number that is too
  // large from text that is no number.
  if (res.ec == std::errc::result_out_of_range && allDigits) return kOutOfRange;
  if (base != 10) return kNotInteger;
  // A number written with a fraction or exponent is taken when it is whole (8080.0).
  double d = 0;
  auto fres = std::from_chars(s.data(), s.data() + s.size(), d);
  if (fres.ec == std::errc::result_out_of_range && fres.ptr == s.data() + s.size()) return kOutOfRange;
  // "1e3" passes as 1000, while "8080.5" fails the floor test, and "inf" and "nan" fail the finite
  // test.
  if (fres.ec != std::errc() || fres.ptr != s.data() + s.size() || !std::isfinite(d) || std::floor(d) != d) {
    return kNotInteger;
  }
  // A double holds every whole number exactly up to 2^53, about 9.007e15, so this limit keeps the
  // conversion exact and well inside long long.
  if (std::fabs(d) > 9.0e15) return kOutOfRange;
  return IntegerOk(static_cast<long long>(negative ? -d : d));
}

// Case does not matter, but other YAML spellings such as "yes" or "on" are refused.
std::optional<bool> ParseBool(const std::string& text) {
  std::string l = text::ToLower(text);
  if (l == "true" || l == "t" || l == "1") return true;
  if (l == "false" || l == "f" || l == "0") return false;
  return std::nullopt;
}

// Decodes nodes into fields, keeping the first error.
class Decoder {
 public:
  bool failed() const { return error_.has_value(); }
  // Call only when failed() is true; the optional is read without a check.
  const std::string& error() const { return *error_; }

  // True when `node` is a map to decode; null or absent means all zero values.
  bool Map(const YAML::Node& node, const std::string& path) {
    // False also covers an earlier failure, so callers can simply return without telling the cases
    // apart.
    if (failed() || !node.IsDefined() || node.IsNull()) return false;
    if (node.IsMap()) return true;
    Fail(path, node, "expected a map");
    return false;
  }

  // An absent or null key leaves `out` as it was, so the struct's own default stands; Integer and
  // Bool do the same. Any scalar is taken as its text, so an unquoted 123 becomes "123".
  void String(const YAML::Node& map, std::string_view key, const std::string& path, std::string& out) {
    YAML::Node node = Child(map, key);
    std::string p = Join(path, key);
    if (failed() || !node.IsDefined() || node.IsNull()) return;
    if (!node.IsScalar()) return Fail(p, node, "expected a string");
    out = node.Scalar();
  }

  void Integer(const YAML::Node& map, std::string_view key, const std::string& path, int& out) {
    YAML::Node node = Child(map, key);
    std::string p = Join(path, key);
    if (failed() || !node.IsDefined() || node.IsNull()) return;
    if (!node.IsScalar()) return Fail(p, node, "expected an integer");
    WholeNumber v = ParseInteger(node.Scalar());
    if (v.status == WholeNumber::Status::kNotInteger) return Fail(p, node, "expected an integer");
    // ParseInteger works in 64 bits, so 3000000000 parses well and is only turned away here,
    // before the narrowing cast.
    if (v.status == WholeNumber::Status::kOutOfRange || v.value < std::numeric_limits<int>::min() ||
        v.value > std::numeric_limits<int>::max()) {
      return Fail(p, node,
                  "out of range: expected an integer from " + std::to_string(std::numeric_limits<int>::min()) +
                      " to " + std::to_string(std::numeric_limits<int>::max()));
    }
    out = static_cast<int>(v.value);
  }

  void Bool(const YAML::Node& map, std::string_view key, const std::string& path, bool& out) {
    YAML::Node node = Child(map, key);
    std::string p = Join(path, key);
    if (failed() || !node.IsDefined() || node.IsNull()) return;
    if (!node.IsScalar()) return Fail(p, node, "expected true or false");
    std::optional<bool> v = ParseBool(node.Scalar());
    if (!v) return Fail(p, node, "expected true or false");
    out = *v;
  }

  void Fail(const std::string& path, const YAML::Node& node, const std::string& what) {
    if (failed()) return;
    error_ = "cannot decode '" + path + "': " + what + ", got " + Got(node) + " " + Where(node, path);
  }

 private:
  std::optional<std::string> error_;
};

void Decode(Decoder& d, const YAML::Node& node, const std::string& path, Options& out) {
  if (!d.Map(node, path)) return;
  d.String(node, "type", path, out.Type);
  d.String(node, "host", path, out.Host);
  d.Integer(node, "port", path, out.Port);
  d.String(node, "user", path, out.User);
  d.String(node, "dsn", path, out.DSN);
  d.String(node, "password", path, out.Password);
  d.String(node, "database", path, out.Database);
  YAML::Node advanced = Child(node, "advanced");
  if (d.failed() || !advanced.IsDefined() || advanced.IsNull()) return;
  if (!advanced.IsMap()) return d.Fail(Join(path, "advanced"), advanced, "expected a map");
  // A YAML node is a handle to shared data; the clone keeps the option independent of later
  // changes to the tree.
  out.Advanced = YAML::Clone(advanced);
}

void Decode(Decoder& d, const YAML::Node& node, const std::string& path, Log& out) {
  if (!d.Map(node, path)) return;
  d.String(node, "level", path, out.Level);
}

void Decode(Decoder& d, const YAML::Node& node, const std::string& path, OpenTelemetryConfig& out) {
  if (!d.Map(node, path)) return;
  YAML::Node trace = Child(node, "trace");
  std::string tracePath = Join(path, "trace");
  if (!d.Map(trace, tracePath)) return;
  d.Bool(trace, "enabled", tracePath, out.Trace.Enabled);
  d.String(trace, "host", tracePath, out.Trace.Host);
}

void Decode(Decoder& d, const YAML::Node& node, const std::string& path, serverExternalSource& out) {
  if (!d.Map(node, path)) return;
  d.String(node, "pravixServer", path, out.PravixServer);
}

void Decode(Decoder& d, const YAML::Node& node, const std::string& path, ExternalSource& out) {
  if (!d.Map(node, path)) return;
  d.String(node, "trevikApiserver", path, out.TrevikServer);
  d.String(node, "lumarchServer", path, out.LumarchServer);
  d.String(node, "pravixServer", path, out.PravixServer);
}

}  // namespace

Env ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// "externalSource.lumarchServer" becomes OSKEL_EXTERNALSOURCE_LUMARCHSERVER. Dots and underscores
// end up the same, so "a.b" and "a_b" share one variable.
std::string EnvName(const std::string& keyPath) {
  std::string name = "OSKEL_" + text::ToUpper(keyPath);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

Result<YAML::Node> ReadConfigFile(const std::string& path) {
  if (path.empty()) return Error{"no config file given"};
  // The file name is split off first, so that a dot in a directory is not taken for the extension:
  // "/etc/app.d/config" has none and is refused.
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  std::size_t dot = base.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : text::ToLower(base.substr(dot + 1));
  if (ext != "yaml" && ext != "yml" && ext != "json") {
    // The format follows the extension: say which ones are read.
    return Error{"Unsupported Config Type \"" + ext + "\": the file " + path +
                 " needs the extension .yaml, .yml or .json"};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error{"open " + path + ": " + std::strerror(errno)};
  // A directory can often be opened like a file and only fails when read, so it is turned away
  // beforehand with a clear message.
  if (S_ISDIR(st.st_mode)) return Error{"read " + path + ": " + std::strerror(EISDIR)};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"open " + path + ": " + std::strerror(errno)};
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error{"read " + path + ": " + std::strerror(errno)};
  YAML::Node root;
  try {
    // .json files go through the YAML parser too, since it reads JSON's syntax as well.
    root = YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    // Said before "Using config file:" would name the file: name it here.
    return Error{"While parsing config: " + path + ": line " + std::to_string(e.mark.line + 1) + ", column " +
                 std::to_string(e.mark.column + 1) + ": " + e.msg};
  }
  // An empty file parses to null. It becomes an empty map so that the overrides can still add a
  // database dsn to it.
  if (!root.IsDefined() || root.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) return Error{"While parsing config: " + path + ": the top level is not a map"};
  return root;
}

// Works in two steps: existing leaves are replaced first, then the dsn gets special care, as it is
// the one setting a variable can add when the file lacks it.
void ApplyEnvOverrides(YAML::Node& root, const Env& env) {
  if (!root.IsMap()) return;
  OverrideLeaves(root, "", env);
  std::optional<std::string> dsn = NonEmpty(env, "OSKEL_DATABASE_DSN");
  if (!dsn) return;
  YAML::Node database;
  bool found = false;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (it->first.IsScalar() && text::EqualsIgnoreCase(it->first.Scalar(), "database")) {
      // Keeps the key node itself, so that root[database] below finds the entry even if the file
      // spells it "Database". With several matches the last one wins, as in Child.
      database.reset(it->first);
      found = true;
    }
  }
  if (!found) {
    YAML::Node map(YAML::NodeType::Map);
    map["dsn"] = *dsn;
    root["database"] = map;
    return;
  }
  YAML::Node value = root[database];
  if (value.IsNull()) {
    YAML::Node map(YAML::NodeType::Map);
    map["dsn"] = *dsn;
    root[database] = map;
  } else if (value.IsMap() && !Child(value, "dsn").IsDefined()) {
    value["dsn"] = *dsn;
  }
  // Any other value cannot hold a dsn; decoding reports it.
}

Result<OskelServerOption> DecodeServerOption(const YAML::Node& root) {
  Decoder d;
  OskelServerOption out;
  if (d.Map(root, "")) {
    d.Integer(root, "insecurePort", "", out.InsecurePort);
    Decode(d, Child(root, "database"), "database", out.DB);
    d.String(root, "fixturePath", "", out.FixturePath);
    Decode(d, Child(root, "log"), "log", out.Log);
    Decode(d, Child(root, "openTelemetry"), "openTelemetry", out.OpenTelemetry);
    Decode(d, Child(root, "externalSource"), "externalSource", out.ExternalSource);
    d.Bool(root, "skipAuth", "", out.SkipAuth);
    YAML::Node auth = Child(root, "auth");
    if (auth.IsDefined() && !auth.IsNull() && d.Map(auth, "auth")) {
      d.String(auth, "tokenKey", "auth", out.Auth.TokenKey);
      d.String(auth, "tokenSecretFile", "auth", out.Auth.TokenSecretFile);
    }
  }
  if (d.failed()) return Error{d.error()};
  return out;
}

Result<OskelCollectorOption> DecodeCollectorOption(const YAML::Node& root) {
  Decoder d;
  OskelCollectorOption out;
  if (d.Map(root, "")) {
    d.Integer(root, "tickerInterval", "", out.TickerInterval);
    d.String(root, "fixturePath", "", out.FixturePath);
    Decode(d, Child(root, "database"), "database", out.DB);
    Decode(d, Child(root, "externalSource"), "externalSource", out.ExternalSource);
    Decode(d, Child(root, "log"), "log", out.Log);
    Decode(d, Child(root, "openTelemetry"), "openTelemetry", out.OpenTelemetry);
  }
  if (d.failed()) return Error{d.error()};
  return out;
}

// The overrides have to come between reading and decoding, since decoding copies values out of the
// tree. The "Using config file" line appears once the file has parsed, even if decoding then
// fails. Thresholds are read from the environment alone.
Result<OskelServerOption> LoadOption(const std::string& path, const Env& env, std::ostream& diag) {
  Result<YAML::Node> root = ReadConfigFile(path);
  if (!root) return Error{"failed to load configuration from disk: " + root.error()};
  diag << "Using config file: " << path << std::endl;
  ApplyEnvOverrides(root.value(), env);
  Result<OskelServerOption> option = DecodeServerOption(root.value());
  if (!option) return Error{"failed to unmarshal configuration from disk: " + option.error()};
  Result<ThresholdOpt> threshold = LoadThresholds(env);
  if (!threshold) return Error{threshold.error()};
  option->Threshold = threshold.value();
  return option;
}

Result<OskelServerOption> LoadOption(const std::string& path) { return LoadOption(path, ProcessEnv(), std::cerr); }

Result<OskelCollectorOption> LoadCollectorOption(const std::string& path, const Env& env, std::ostream& diag) {
  Result<YAML::Node> root = ReadConfigFile(path);
  if (!root) return Error{"Failed to load configuration from disk:" + root.error()};
  diag << "Using config file: " << path << std::endl;
  ApplyEnvOverrides(root.value(), env);
  Result<OskelCollectorOption> option = DecodeCollectorOption(root.value());
  if (!option) return Error{"Failed to unmarshal configuration from disk:" + option.error()};
  // A ticker needs a positive period; refuse the others before anything starts.
  if (option->TickerInterval <= 0) {
    return Error{"invalid tickerInterval " + std::to_string(option->TickerInterval) +
                 ": must be a positive number of seconds"};
  }
  return option;
}

Result<OskelCollectorOption> LoadCollectorOption(const std::string& path) {
  return LoadCollectorOption(path, ProcessEnv(), std::cerr);
}

// Turns an exception from the logger's construction into an Error, so callers handle a bad level
// like other configuration failures.
Result<std::shared_ptr<logger::Logger>> Log::New() const {
  try {
    return logger::New(Level);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace oskel::config
