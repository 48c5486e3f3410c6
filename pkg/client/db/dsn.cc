/*
 * Turns MySQL and PostgreSQL connection strings into config structs, renders those structs as the
 * connect strings of SOCI and libpq, and masks passwords in text meant for messages. The Build
 * functions compose a DSN from single values, the Parse functions split and check one, and
 * SociMySQLConnectString and LibpqConninfo write out the parsed result. A malformed DSN comes back
 * as a kParse error beside an empty config, not as an exception. The parsers and the maskers cut a
 * DSN at the same separators, so a change to one side must be carried over to the other. Nothing
 * is kept between calls except constant lookup sets built on first use.
 */
#include "pkg/client/db/dsn.h"

#include <libpq-fe.h>

#include <cctype>
#include <cmath>
#include <set>

#include <fmt/format.h>

namespace oskel::client::db {

namespace {

// MaskSecret steps over this text by its length of 5, so the two have to change together.
constexpr const char* kMask = "xxxxx";

// Accepts just the listed spellings: "True" passes, "tRUE" or "yes" does not. On failure `out`
// keeps its previous value, and the caller reports the error.
bool parseBool(const std::string& v, bool& out) {
  static const std::set<std::string> t{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> f{"0", "f", "F", "FALSE", "false", "False"};
  if (t.count(v)) { out = true; return true; }
  if (f.count(v)) { out = false; return true; }
  return false;
}

// Returns -1 for a character that is no hex digit, which queryUnescape takes as a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as of a URL query ('+' is a blank).
bool queryUnescape(const std::string& in, std::string& out, bool plusIsSpace) {
  // `out` is filled as the scan goes, so after a false return it may hold a partial result and
  // must not be used.
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// The keywords come from the linked libpq itself, so the split in addPgSetting follows what that
// library accepts. The set is built once, on first use, even when several threads arrive together.
const std::set<std::string>& libpqKeywords() {
  static const std::set<std::string> keywords = [] {
    std::set<std::string> k;
    PQconninfoOption* opts = PQconndefaults();
    if (opts) {
      // The list ends at an entry with a null keyword. Each name is copied into the set, because
      // the option array is freed right after.
      for (PQconninfoOption* o = opts; o->keyword; ++o) k.insert(o->keyword);
      PQconninfoFree(opts);
    }
    return k;
  }();
  return keywords;
}

// Files one setting under Conninfo if libpq knows the key, else under RuntimeParams: sslmode goes
// to the first, TimeZone to the second. A repeated key overwrites the earlier value in place, so
// the last one wins and neither list holds a key twice.
void addPgSetting(PostgresConfig& cfg, std::string key, std::string value) {
  // The alias is resolved before anything else, so that "database" and "dbname" count as the same
  // key and override each other.
  if (key == "database") key = "dbname";
  // These fields repeat what Conninfo holds, for callers that need the single value. They are
  // copied here, before `value` is moved away below.
  if (key == "dbname") cfg.DBName = value;
  if (key == "host") cfg.Host = value;
  if (key == "password") cfg.Password = value;
  if (libpqKeywords().count(key)) {
    for (auto& kv : cfg.Conninfo) {
      if (kv.first == key) { kv.second = std::move(value); return; }
    }
    cfg.Conninfo.emplace_back(std::move(key), std::move(value));
  } else {
    for (auto& kv : cfg.RuntimeParams) {
      if (kv.first == key) { kv.second = std::move(value); return; }
    }
    cfg.RuntimeParams.emplace_back(std::move(key), std::move(value));
  }
}

// The DSN is quoted in the message, so it passes through MaskPostgresDSN first.
Error pgParseError(const std::string& dsn, const std::string& reason) {
  return Error(fmt::format("cannot parse `{}`: {}", MaskPostgresDSN(dsn), reason), ErrorKind::kParse);
}

bool isURL(const std::string& dsn) {
  return dsn.rfind("postgres://", 0) == 0 || dsn.rfind("postgresql://", 0) == 0;
}

// Splits the keyword form into key/value pairs. Returns an empty string on
// success, else the reason.
std::string splitKeywords(const std::string& s, std::vector<std::pair<std::string, std::string>>& out) {
  size_t i = 0;
  const size_t n = s.size();
  auto skipWhite = [&] { while (i < n && std::isspace(static_cast<unsigned char>(s[i]))) ++i; };
  while (true) {
    skipWhite();
    // The end of input is accepted only here, between pairs, so an empty or blank string succeeds
    // with no pairs.
    if (i >= n) return "";
    size_t start = i;
    while (i < n && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::string key = s.substr(start, i - start);
    skipWhite();
    if (i >= n || s[i] != '=') return fmt::format("missing \"=\" after \"{}\"", key);
    ++i;
    // Blanks after '=' are skipped, so an unquoted empty value swallows the next pair: "password=
    // dbname=x" yields password "dbname=x". This is why BuildPostgresDSN writes an empty value as
    // ''.
    skipWhite();
    std::string value;
    if (i < n && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        // A backslash makes the next character literal, so \' does not close the value. A
        // backslash that is the last character of the input has nothing to escape and is kept as
        // it is.
        if (s[i] == '\\' && i + 1 < n) { value.push_back(s[i + 1]); i += 2; continue; }
        if (s[i] == '\'') { closed = true; ++i; break; }
        value.push_back(s[i++]);
      }
      if (!closed) return "unterminated quoted string in connection info string";
    } else {
      while (i < n && !std::isspace(static_cast<unsigned char>(s[i]))) {
        if (s[i] == '\\' && i + 1 < n) { value.push_back(s[i + 1]); i += 2; continue; }
        value.push_back(s[i++]);
      }
    }
    // Catches input such as "=x", where the key scan stops at once on the '='.
    if (key.empty()) return "empty key in connection info string";
    out.emplace_back(std::move(key), std::move(value));
  }
}

// Always adds the quotes, so an empty value becomes '' and a'b becomes 'a\'b'. splitKeywords
// undoes exactly this escaping.
std::string quoteConnectValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

// Reads a signed sequence of number and unit pairs and adds them up: "1h30m" is 3600000 + 1800000
// = 5400000 ms. A bare "0" is the one number allowed without a unit. `out` is written only on
// success.
bool ParseDuration(const std::string& text, std::chrono::milliseconds& out) {
  if (text == "0") { out = std::chrono::milliseconds(0); return true; }
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= text.size()) return false;
  double totalMs = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    // Every round has to start with a number, so a unit on its own, as in "ms", is refused.
    if (start == i) return false;
    double number = 0;
    try {
      number = std::stod(text.substr(start, i - start));
    } catch (...) {
      return false;
    }
    size_t ustart = i;
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])) && text[i] != '.') ++i;
    std::string unit = text.substr(ustart, i - ustart);
    double scale;
    if (unit == "ns") scale = 1e-6;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e-3;
    else if (unit == "ms") scale = 1;
    else if (unit == "s") scale = 1000;
    else if (unit == "m") scale = 60000;
    else if (unit == "h") scale = 3600000;
    else return false;
    totalMs += number * scale;
  }
  // Rounding happens once, on the sum, so fractions of a millisecond add up first: "1500us" gives
  // 2 ms, "400us" gives 0.
  out = std::chrono::milliseconds(static_cast<long long>(std::llround(negative ? -totalMs : totalMs)));
  return true;
}

// Gives the host without port or brackets: "[::1]:3306" becomes "::1" and "db:3307" becomes "db".
// For a unix socket the address is the path and is returned whole.
std::string MySQLConfig::HostName() const {
  if (Net != "tcp") return Addr;
  if (!Addr.empty() && Addr.front() == '[') {
    auto close = Addr.find(']');
    return close == std::string::npos ? Addr : Addr.substr(1, close - 1);
  }
  auto colon = Addr.rfind(':');
  return colon == std::string::npos ? Addr : Addr.substr(0, colon);
}

int MySQLConfig::PortNumber() const {
  if (Net != "tcp") return 0;
  auto close = Addr.rfind(']');
  auto colon = Addr.rfind(':');
  // A colon before the closing bracket belongs to the IPv6 address, so "[::1]" has no port and
  // gets the default. ParseMySQLDSN always leaves a port on a tcp address; the fallbacks serve
  // configs filled in another way.
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) return 3306;
  try {
    return std::stoi(Addr.substr(colon + 1));
  } catch (...) {
    return 3306;
  }
}

// The values go in unescaped. ParseMySQLDSN cuts at the last slash, the last '@' before it and the
// first ':', so a password may contain any of these three, but a ':' in the user or a '/' in the
// database name would shift the cuts.
std::string BuildMySQLDSN(const std::string& user, const std::string& password, const std::string& host,
                          int port, const std::string& database) {
  return fmt::format(
      "{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=True&loc=Local&multiStatements=true&timeout=10s", user,
      password, host, port, database);
}

std::string BuildPostgresDSN(const std::string& host, const std::string& user, const std::string& password,
                             const std::string& database, int port) {
  // Plain values go in as they are; a value with a blank, a quote or a
  // backslash (or an empty one) is quoted so it cannot run into the next key.
  auto value = [](const std::string& v) {
    bool plain = !v.empty();
    for (char c : v) {
      if (std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '\\') plain = false;
    }
    return plain ? v : quoteConnectValue(v);
  };
  return fmt::format("host={} user={} password={} dbname={} port={} sslmode=disable TimeZone=Asia/Shanghai",
                     value(host), value(user), value(password), value(database), port);
}

Result<MySQLConfig> ParseMySQLDSN(const std::string& dsn) {
  MySQLConfig cfg;
  bool foundSlash = false;
  // The search runs from the end, because a socket path or a password may contain slashes too. The
  // first hit is the separator, and the loop body ends with a break. The test `ii-- > 0` keeps the
  // unsigned index from wrapping.
  for (size_t ii = dsn.size(); ii-- > 0;) {
    if (dsn[ii] != '/') continue;
    foundSlash = true;
    const size_t i = ii;
    size_t j = 0;
    if (i > 0) {
      // [user[:password]@][net[(addr)]]: the last '@' before the slash.
      bool foundAt = false;
      for (size_t jj = i; jj-- > 0;) {
        if (dsn[jj] == '@') {
          j = jj;
          foundAt = true;
          size_t k = 0;
          // The first ':' ends the user, so later ones belong to the password. Without a ':' k
          // stops at the '@', everything before it is the user, and the password stays unset.
          for (; k < j; ++k) {
            if (dsn[k] == ':') {
              cfg.Password = dsn.substr(k + 1, j - k - 1);
              break;
            }
          }
          cfg.User = dsn.substr(0, k);
          break;
        }
      }
      size_t netStart = foundAt ? j + 1 : 0;
      size_t k = netStart;
      for (; k < i; ++k) {
        if (dsn[k] == '(') {
          // The address must close right before the slash. With "tcp(h:3306)/db?loc=Asia/Shanghai"
          // the last slash lies inside the parameter, a ')' is found further left, and the message
          // points to the unescaped value.
          if (dsn[i - 1] != ')') {
            if (dsn.find(')', k + 1) != std::string::npos && dsn.find(')', k + 1) < i) {
              return {{}, Error("invalid DSN: did you forget to escape a param value?", ErrorKind::kParse)};
            }
            return {{}, Error("invalid DSN: network address not terminated (missing closing brace)",
                              ErrorKind::kParse)};
          }
          cfg.Addr = dsn.substr(k + 1, i - 1 - (k + 1));
          break;
        }
      }
      // k stands on the '(' or, if there is none, on the slash, so "tcp/db" gives the network
      // "tcp" with an empty address that is defaulted later.
      cfg.Net = dsn.substr(netStart, k - netStart);
    }
    // dbname[?params]
    size_t q = dsn.find('?', i + 1);
    cfg.DBName = dsn.substr(i + 1, (q == std::string::npos ? dsn.size() : q) - (i + 1));
    if (q != std::string::npos) {
      std::string params = dsn.substr(q + 1);
      size_t pos = 0;
      while (pos <= params.size()) {
        size_t amp = params.find('&', pos);
        std::string pair = params.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // One past the end marks the last pair and ends the loop, whose test is `<=`. Empty pairs,
        // as from "a=1&&b=2" or a trailing '&', are skipped.
        pos = amp == std::string::npos ? params.size() + 1 : amp + 1;
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        if (eq == std::string::npos) {
          return {{}, Error("invalid DSN: did you forget to escape a param value?", ErrorKind::kParse)};
        }
        std::string key = pair.substr(0, eq), raw = pair.substr(eq + 1), value;
        // Only the value is decoded, not the key, and a '+' stays a plus sign here, unlike in the
        // query of a PostgreSQL URL.
        if (!queryUnescape(raw, value, false)) {
          return {{}, Error(fmt::format("invalid DSN: invalid escape in value of parameter {}", key),
                            ErrorKind::kParse)};
        }
        if (key == "multiStatements") {
          if (!parseBool(value, cfg.MultiStatements)) {
            return {{}, Error(fmt::format("invalid bool value: {}", value), ErrorKind::kParse)};
          }
        } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
          std::chrono::milliseconds d{};
          if (!ParseDuration(value, d)) {
            return {{}, Error(fmt::format("invalid DSN: invalid duration \"{}\" for {}", value, key),
                              ErrorKind::kParse)};
          }
          (key == "timeout" ? cfg.Timeout : key == "readTimeout" ? cfg.ReadTimeout : cfg.WriteTimeout) = d;
        } else if (key == "charset") {
          // Of a list of charsets just the first is kept: "utf8mb4,utf8" gives "utf8mb4".
          cfg.Charset = value.substr(0, value.find(','));
        } else if (key == "parseTime" || key == "allowNativePasswords" || key == "interpolateParams" ||
                   key == "clientFoundRows" || key == "columnsWithAlias" || key == "rejectReadOnly") {
          // These options have no effect on the config, yet a value that is no boolean still fails
          // the parse.
          bool ignored = false;
          if (!parseBool(value, ignored)) {
            return {{}, Error(fmt::format("invalid bool value: {}", value), ErrorKind::kParse)};
          }
        }
        // loc, collation, tls and server variables are not used: row times
        // are kept in UTC by the store layer whatever the client zone.
      }
    }
    break;
  }
  if (!foundSlash && !dsn.empty()) {
    return {{}, Error("invalid DSN: missing the slash separating the database name", ErrorKind::kParse)};
  }
  // The defaults depend on each other: the network must be settled before the address, and the
  // address before the port check.
  if (cfg.Net.empty()) cfg.Net = "tcp";
  if (cfg.Net != "tcp" && cfg.Net != "unix") {
    return {{}, Error(fmt::format("invalid DSN: unknown network {}", cfg.Net), ErrorKind::kParse)};
  }
  if (cfg.Addr.empty()) cfg.Addr = cfg.Net == "tcp" ? "127.0.0.1:3306" : "/tmp/mysql.sock";
  if (cfg.Net == "tcp") {
    auto close = cfg.Addr.rfind(']');
    auto colon = cfg.Addr.rfind(':');
    // Completes an address without a port: "db" becomes "db:3306" and "[::1]" becomes
    // "[::1]:3306".
    if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
      bool v6 = cfg.Addr.find(':') != std::string::npos && cfg.Addr.front() != '[';
      cfg.Addr = v6 ? "[" + cfg.Addr + "]:3306" : cfg.Addr + ":3306";
    } else {
      const std::string port = cfg.Addr.substr(colon + 1);
      // Digits only and at most five of them, so std::stoi below can neither throw nor overflow.
      // The range test then refuses 0 and values such as 70000.
      bool ok = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
      if (ok) {
        const int p = std::stoi(port);
        ok = p >= 1 && p <= 65535;
      }
      if (!ok) return {{}, Error(fmt::format("invalid DSN: invalid port in address {}", cfg.Addr), ErrorKind::kParse)};
    }
  }
  return {std::move(cfg), {}};
}

// Both forms end in addPgSetting, so aliases, repeated keys and the split between libpq keywords
// and runtime parameters work alike for URLs and keyword strings. Settings the DSN does not name
// are not added here.
Result<PostgresConfig> ParsePostgresDSN(const std::string& dsn) {
  PostgresConfig cfg;
  if (isURL(dsn)) {
    std::string rest = dsn.substr(dsn.find("://") + 3);
    std::string query;
    // The URL is taken apart from the right: query, then path, then user information. A '?' or '/'
    // inside a password therefore has to be percent-encoded, while a plain '@' is fine because the
    // last one is the separator.
    if (auto q = rest.find('?'); q != std::string::npos) {
      query = rest.substr(q + 1);
      rest.resize(q);
    }
    std::string path;
    if (auto slash = rest.find('/'); slash != std::string::npos) {
      path = rest.substr(slash + 1);
      rest.resize(slash);
    }
    if (auto at = rest.rfind('@'); at != std::string::npos) {
      std::string userinfo = rest.substr(0, at), user, password;
      rest = rest.substr(at + 1);
      auto colon = userinfo.find(':');
      // The split at ':' comes before the decoding, so an encoded %3A stays part of the user name.
      // With no colon, substr up to npos takes the whole text.
      if (!queryUnescape(userinfo.substr(0, colon), user, false) ||
          (colon != std::string::npos && !queryUnescape(userinfo.substr(colon + 1), password, false))) {
        return {{}, pgParseError(dsn, "invalid escape in user information")};
      }
      if (!user.empty()) addPgSetting(cfg, "user", user);
      // Tests for the colon and not for the text, so "user:@host" sets an empty password
      // explicitly while "user@host" sets none.
      if (colon != std::string::npos) addPgSetting(cfg, "password", password);
    }
    if (!rest.empty()) {
      // host[:port]; a bracketed IPv6 address keeps its colons.
      std::string host = rest, port;
      auto close = rest.rfind(']');
      auto colon = rest.rfind(':');
      if (colon != std::string::npos && (close == std::string::npos || colon > close) &&
          rest.find(',') == std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
      }
      if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      std::string decoded;
      // Decoding last lets a host carry characters that would otherwise split the URL: "%2Ftmp"
      // becomes "/tmp", which libpq takes as a socket directory.
      if (!queryUnescape(host, decoded, false)) return {{}, pgParseError(dsn, "invalid escape in host")};
      if (!decoded.empty()) addPgSetting(cfg, "host", decoded);
      if (!port.empty()) addPgSetting(cfg, "port", port);
    }
    if (!path.empty()) {
      std::string decoded;
      if (!queryUnescape(path, decoded, false)) return {{}, pgParseError(dsn, "invalid escape in database")};
      addPgSetting(cfg, "dbname", decoded);
    }
    size_t pos = 0;
    while (!query.empty() && pos <= query.size()) {
      size_t amp = query.find('&', pos);
      std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      pos = amp == std::string::npos ? query.size() + 1 : amp + 1;
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      std::string key, value;
      if (!queryUnescape(pair.substr(0, eq), key, true) ||
          !queryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1), value, true)) {
        return {{}, pgParseError(dsn, "invalid escape in query parameter")};
      }
      addPgSetting(cfg, key, value);
    }
  } else {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (std::string reason = splitKeywords(dsn, pairs); !reason.empty()) return {{}, pgParseError(dsn, reason)};
    for (auto& [k, v] : pairs) addPgSetting(cfg, k, v);
  }
  // Checked only now, when overrides are settled, so the port that will be used is the one tested.
  // A comma-separated list is left to libpq.
  for (const auto& [k, v] : cfg.Conninfo) {
    if (k == "port" && !v.empty() && v.find(',') == std::string::npos) {
      try {
        size_t used = 0;
        int p = std::stoi(v, &used);
        // stoi stops at the first non-digit, so "5432x" would pass as 5432 without the test of
        // `used`. The throw lands in the catch below, which gives all bad ports the same message.
        if (used != v.size() || p < 0 || p > 65535) throw std::out_of_range("port");
      } catch (...) {
        return {{}, pgParseError(dsn, fmt::format("invalid port: {}", v))};
      }
    }
  }
  return {std::move(cfg), {}};
}

// Renders the config as key='value' pairs for SOCI's MySQL backend. Database, user and password
// are left out when empty. The result holds the password in clear text, so it must not be logged.
std::string SociMySQLConnectString(const MySQLConfig& cfg) {
  std::string s;
  auto add = [&](const char* key, const std::string& value) {
    if (!s.empty()) s.push_back(' ');
    s += key;
    s.push_back('=');
    s += quoteConnectValue(value);
  };
  if (!cfg.DBName.empty()) add("db", cfg.DBName);
  if (!cfg.User.empty()) add("user", cfg.User);
  if (!cfg.Password.empty()) add("password", cfg.Password);
  if (cfg.Net == "unix") {
    add("unix_socket", cfg.Addr);
  } else {
    add("host", cfg.HostName());
    add("port", std::to_string(cfg.PortNumber()));
  }
  add("charset", cfg.Charset.empty() ? "utf8mb4" : cfg.Charset);
  // Rounds up to whole seconds, so a short timeout does not shrink to 0: 200 ms gives 1, 1500 ms
  // gives 2 and 10000 ms stays 10. Timeouts of zero or below are not passed on at all.
  auto seconds = [](std::chrono::milliseconds d) {
    return std::to_string(std::max<long long>(1, (d.count() + 999) / 1000));
  };
  if (cfg.Timeout.count() > 0) add("connect_timeout", seconds(cfg.Timeout));
  if (cfg.ReadTimeout.count() > 0) add("read_timeout", seconds(cfg.ReadTimeout));
  if (cfg.WriteTimeout.count() > 0) add("write_timeout", seconds(cfg.WriteTimeout));
  return s;
}

// Writes only the libpq keywords; RuntimeParams are not part of the result and have to be applied
// to the session separately. The text contains the password in clear.
std::string LibpqConninfo(const PostgresConfig& cfg) {
  std::string s;
  bool hasEncoding = false;
  for (const auto& [k, v] : cfg.Conninfo) {
    if (k == "client_encoding") hasEncoding = true;
    if (!s.empty()) s.push_back(' ');
    s += k + "=" + quoteConnectValue(v);
  }
  // Asks for UTF-8 unless the DSN names an encoding itself, which then stands.
  if (!hasEncoding) s += std::string(s.empty() ? "" : " ") + "client_encoding='UTF8'";
  return s;
}

// Turns "u:pw@tcp(h:3306)/db" into "u:xxxxx@tcp(h:3306)/db", using the cuts of ParseMySQLDSN: last
// slash, last '@' before it, first ':'.
std::string MaskMySQLDSN(const std::string& dsn) {
  auto slash = dsn.rfind('/');
  if (slash == std::string::npos) return dsn;
  auto at = dsn.rfind('@', slash);
  if (at == std::string::npos) return dsn;
  auto colon = dsn.find(':');
  // A first colon behind the '@' belongs to the address, as in "u@tcp(h:3306)/db", so there is no
  // password to replace.
  if (colon == std::string::npos || colon > at) return dsn;
  return dsn.substr(0, colon + 1) + kMask + dsn.substr(at);
}

std::string MaskPostgresDSN(const std::string& dsn) {
  if (isURL(dsn)) {
    size_t start = dsn.find("://") + 3;
    // Limits the search to the part before path and query, so an '@' further right is not taken
    // for the end of the password.
    size_t end = dsn.find_first_of("/?", start);
    if (end == std::string::npos) end = dsn.size();
    auto at = dsn.rfind('@', end);
    if (at == std::string::npos || at < start) return dsn;
    auto colon = dsn.find(':', start);
    if (colon == std::string::npos || colon > at) return dsn;
    return dsn.substr(0, colon + 1) + kMask + dsn.substr(at);
  }
  // Keyword form: replace the value after each "password" key, quoted or not.
  std::string out;
  size_t i = 0;
  const size_t n = dsn.size();
  while (i < n) {
    // The word counts as a key only at the start or after a blank, and only with an '=' following;
    // otherwise its characters are copied like the rest.
    if ((i == 0 || std::isspace(static_cast<unsigned char>(dsn[i - 1]))) && dsn.compare(i, 8, "password") == 0) {
      size_t j = i + 8;
      while (j < n && std::isspace(static_cast<unsigned char>(dsn[j]))) ++j;
      if (j < n && dsn[j] == '=') {
        ++j;
        while (j < n && std::isspace(static_cast<unsigned char>(dsn[j]))) ++j;
        out += "password=";
        out += kMask;
        if (j < n && dsn[j] == '\'') {
          // Skips escaped characters in pairs, so \' does not end the value early. If the closing
          // quote is missing, j runs to the end and the whole remainder is masked, which matters
          // because such a DSN is reported through pgParseError.
          ++j;
          while (j < n && dsn[j] != '\'') j += (dsn[j] == '\\' && j + 1 < n) ? 2 : 1;
          if (j < n) ++j;
        } else {
          while (j < n && !std::isspace(static_cast<unsigned char>(dsn[j]))) j += (dsn[j] == '\\' && j + 1 < n) ? 2 : 1;
        }
        i = j;
        continue;
      }
    }
    out.push_back(dsn[i++]);
  }
  return out;
}

// Replaces every occurrence of the secret in free text, such as a driver's message. Secrets under
// three characters are left alone, as they would match inside ordinary words.
std::string MaskSecret(std::string text, const std::string& secret) {
  if (secret.size() < 3) return text;
  // The search resumes behind the inserted mask. Starting again at `pos` would never end for a
  // secret like "xxx", which occurs in the mask itself.
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 5)) {
    text.replace(pos, secret.size(), kMask);
  }
  return text;
}

}  // namespace oskel::client::db
