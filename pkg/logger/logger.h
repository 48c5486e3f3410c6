#pragma once

// The process logger: one levelled, key-value logger writing console lines to
// standard output,
//
//   2024-10-21T11:48:09.123+0800	INFO	collector/cycle.cc:42	finish collect	{"cycle":3}
//
// (local time with milliseconds and zone offset, capital level, short caller,
// message, tab-separated, then the entry's fields as one JSON object when it
// has any). Once installed it is also spdlog's default logger, so code that
// logs through spdlog writes the same line; it names its caller only when the
// call carries its place, so log with the SPDLOG_INFO(...) family of macros,
// never with the plain `spdlog::info(...)` functions (those show "undefined").
//
// Two call families, on a Logger and as free functions on the installed one:
//   Infow("finish collect", "cluster", name, "count", n);   // message + key-value pairs
//   Infof("failed to start pravix sdk client: %v", err);    // printf-style
// The printf-style calls take the usual conversions (%s %d %f %x ... with
// flags, width and precision); `%v` and `%s` print any value fmt can format.
// A format that does not match its arguments is logged as it stands and the
// mismatch is reported on standard error.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>
#include <spdlog/common.h>

namespace spdlog {
class logger;
}

namespace oskel::logger {

// Levels in increasing severity. DPanic only logs; Panic logs and then throws
// std::runtime_error with the message; Fatal logs and ends the process with
// status 1.
enum class Level : int { Debug = -1, Info = 0, Warn, Error, DPanic, Panic, Fatal };

// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL".
std::string_view LevelName(Level level);

// Parses a level word in any case ("debug", "Info", "WARN", "dpanic", ...);
// the empty word is info. Anything else gives nullopt.
std::optional<Level> ParseLevel(std::string_view word);

// A message together with the place in the code that logged it.
struct Msg {
  template <class S, class = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  Msg(const S& s, std::source_location loc = std::source_location::current())  // NOLINT: implicit on purpose
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

// One key-value pair of a log line; `json` is the value already encoded.
struct Field {
  std::string key;
  std::string json;
};

namespace detail {
std::string QuoteJson(std::string_view text);
std::string EncodeFloat(double value);
std::string EncodeJson(const nlohmann::json& value);
std::string FormatPrintf(std::string_view format, fmt::format_args args);

template <class T>
inline constexpr bool kIsStringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
std::string Encode(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return "null";
  } else if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
    return QuoteJson(std::string_view(value));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return value == nullptr ? std::string("null") : QuoteJson(value);
  } else if constexpr (kIsStringLike<D>) {
    return QuoteJson(std::string_view(value));
  } else if constexpr (std::is_same_v<D, char>) {
    return QuoteJson(std::string_view(&value, 1));
  } else if constexpr (std::is_enum_v<D>) {
    return std::to_string(static_cast<std::underlying_type_t<D>>(value));
  } else if constexpr (std::is_integral_v<D>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<D>) {
    return EncodeFloat(static_cast<double>(value));
  } else if constexpr (IsDuration<D>::value) {
    // Durations are written as seconds.
    return EncodeFloat(std::chrono::duration<double>(value).count());
  } else if constexpr (IsOptional<D>::value) {
    return value ? Encode(*value) : std::string("null");
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    return QuoteJson(value.what());
  } else if constexpr (std::is_same_v<D, std::error_code>) {
    return QuoteJson(value.message());
  } else if constexpr (std::is_same_v<D, nlohmann::json>) {
    return EncodeJson(value);
  } else {
    static_assert(sizeof(D) == 0, "no log encoding for this value type; pass a string, number, bool or nlohmann::json");
  }
}

template <class K, class V, class... Rest>
void CollectPairs(std::vector<Field>& out, const K& key, const V& value, const Rest&... rest) {
  static_assert(kIsStringLike<K>, "log keys must be strings");
  out.push_back(Field{std::string(std::string_view(key)), Encode(value)});
  if constexpr (sizeof...(Rest) > 0) CollectPairs(out, rest...);
}

template <class... KV>
std::vector<Field> Pairs(const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "key-value log calls take pairs: key, value, key, value, ...");
  std::vector<Field> out;
  if constexpr (sizeof...(KV) > 0) {
    out.reserve(sizeof...(KV) / 2);
    CollectPairs(out, kv...);
  }
  return out;
}
}  // namespace detail

// Builds a field from any value the logger can encode.
template <class T>
Field F(std::string key, const T& value) {
  return Field{std::move(key), detail::Encode(value)};
}

class Logger {
 public:
  // Writes through `sink` (a stdout sink for the process logger, any sink in tests).
  Logger(Level level, spdlog::sink_ptr sink);

  Level GetLevel() const { return level_; }
  bool Enabled(Level level) const { return level >= level_; }

  // The spdlog logger behind this one, formatting plain spdlog calls the same way.
  const std::shared_ptr<spdlog::logger>& Spdlog() const { return spd_; }

  // Writes one entry when its level is enabled; Panic then throws and Fatal
  // exits, whether or not the entry was written.
  void Write(Level level, const std::source_location& where, std::string_view message,
             const std::vector<Field>& fields) const;
  void Log(Level level, Msg msg, const std::vector<Field>& fields) const {
    if (Enabled(level) || level >= Level::Panic) Write(level, msg.where, msg.text, fields);
  }

  // Key-value calls: a message, then key, value, key, value, ...
  template <class... KV>
  void Debugw(Msg m, const KV&... kv) const { logw(Level::Debug, m, kv...); }
  template <class... KV>
  void Infow(Msg m, const KV&... kv) const { logw(Level::Info, m, kv...); }
  template <class... KV>
  void Warnw(Msg m, const KV&... kv) const { logw(Level::Warn, m, kv...); }
  template <class... KV>
  void Errorw(Msg m, const KV&... kv) const { logw(Level::Error, m, kv...); }
  template <class... KV>
  void DPanicw(Msg m, const KV&... kv) const { logw(Level::DPanic, m, kv...); }
  template <class... KV>
  void Panicw(Msg m, const KV&... kv) const { logw(Level::Panic, m, kv...); }
  template <class... KV>
  [[noreturn]] void Fatalw(Msg m, const KV&... kv) const { logw(Level::Fatal, m, kv...); fatalEnd(); }

  // printf-style calls.
  template <class... A>
  void Debugf(Msg f, const A&... a) const { logf(Level::Debug, f, a...); }
  template <class... A>
  void Infof(Msg f, const A&... a) const { logf(Level::Info, f, a...); }
  template <class... A>
  void Warnf(Msg f, const A&... a) const { logf(Level::Warn, f, a...); }
  template <class... A>
  void Errorf(Msg f, const A&... a) const { logf(Level::Error, f, a...); }
  template <class... A>
  void DPanicf(Msg f, const A&... a) const { logf(Level::DPanic, f, a...); }
  template <class... A>
  void Panicf(Msg f, const A&... a) const { logf(Level::Panic, f, a...); }
  template <class... A>
  [[noreturn]] void Fatalf(Msg f, const A&... a) const { logf(Level::Fatal, f, a...); fatalEnd(); }

 private:
  template <class... KV>
  void logw(Level level, const Msg& m, const KV&... kv) const {
    if (!Enabled(level) && level < Level::Panic) return;
    Write(level, m.where, m.text, detail::Pairs(kv...));
  }
  template <class... A>
  void logf(Level level, const Msg& f, const A&... a) const {
    if (!Enabled(level) && level < Level::Panic) return;
    Write(level, f.where, detail::FormatPrintf(f.text, fmt::make_format_args(a...)), {});
  }
  [[noreturn]] static void fatalEnd();

  Level level_;
  std::shared_ptr<spdlog::logger> spd_;
};

// Builds a process logger on standard output from a level word. A word that
// is not a level writes "unsupported level flag." on standard output and gives
// info. Throws std::runtime_error if the logger cannot be built.
std::shared_ptr<Logger> New(std::string_view levelWord);

// Makes `logger` the process logger and spdlog's default logger. Loggers once
// installed stay alive until the process ends.
void Install(std::shared_ptr<Logger> logger);

// The process logger: the installed one, or an info-level one on standard
// output before anything was installed.
const Logger& L();

// Flushes whatever the process logger buffers.
void Flush();

// Free functions on the process logger.
template <class... KV>
void Debugw(Msg m, const KV&... kv) { L().Debugw(m, kv...); }
template <class... KV>
void Infow(Msg m, const KV&... kv) { L().Infow(m, kv...); }
template <class... KV>
void Warnw(Msg m, const KV&... kv) { L().Warnw(m, kv...); }
template <class... KV>
void Errorw(Msg m, const KV&... kv) { L().Errorw(m, kv...); }
template <class... KV>
void DPanicw(Msg m, const KV&... kv) { L().DPanicw(m, kv...); }
template <class... KV>
void Panicw(Msg m, const KV&... kv) { L().Panicw(m, kv...); }
template <class... KV>
[[noreturn]] void Fatalw(Msg m, const KV&... kv) { L().Fatalw(m, kv...); }

template <class... A>
void Debugf(Msg f, const A&... a) { L().Debugf(f, a...); }
template <class... A>
void Infof(Msg f, const A&... a) { L().Infof(f, a...); }
template <class... A>
void Warnf(Msg f, const A&... a) { L().Warnf(f, a...); }
template <class... A>
void Errorf(Msg f, const A&... a) { L().Errorf(f, a...); }
template <class... A>
void DPanicf(Msg f, const A&... a) { L().DPanicf(f, a...); }
template <class... A>
void Panicf(Msg f, const A&... a) { L().Panicf(f, a...); }
template <class... A>
[[noreturn]] void Fatalf(Msg f, const A&... a) { L().Fatalf(f, a...); }

// Exposed for tests: the time column for a point in time, in local time.
std::string FormatTime(std::chrono::system_clock::time_point when);
// Exposed for tests: the caller column for a file path and line.
std::string ShortCaller(std::string_view file, int line);

}  // namespace oskel::logger
