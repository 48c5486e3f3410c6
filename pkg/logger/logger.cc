/*
 * Turns log calls into tab-separated console lines by putting a custom formatter behind an spdlog
 * logger. Logger::Write joins the message and its encoded fields into one payload, leaves the
 * exact level name in a thread-local and hands the payload to spdlog, which calls LineFormatter on
 * the same thread to put time, level and caller in front. Plain spdlog calls bypass Write and
 * still get the same line. A process-wide registry owns the installed loggers and publishes the
 * current one through an atomic pointer, which L() reads without a lock once it is set.
 */
#include "pkg/logger/logger.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/text/text.h"

namespace oskel::logger {
namespace {

// spdlog has one level above error; the three fatal-class levels all map to it
// and the writing call names the exact one here for the formatter.
thread_local const char* tlsLevelName = nullptr;

// Used both for entries and for the threshold of the spdlog logger. As DPanic, Panic and Fatal
// share one result, spdlog cannot filter between them; Logger::Write does that with Enabled before
// it calls spdlog.
spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::DPanic:
    case Level::Panic:
    case Level::Fatal: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

std::string_view SpdlogLevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err: return "ERROR";
    // A plain spdlog::critical() logs and goes on, as a DPANIC entry does.
    case spdlog::level::critical: return "DPANIC";
    default: return "INFO";
  }
}

// Goes straight to stderr, since reporting a logging failure through the logger could fail again
// and recurse. The `%.*s` form is needed because a string_view need not end in a NUL.
void ReportOwnError(std::string_view what) {
  std::fprintf(stderr, "logger error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
}

// Formats spdlog messages as the console line; the payload is the message,
// already followed by the fields when the entry has any.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string time = FormatTime(msg.time);
    dest.append(time.data(), time.data() + time.size());
    dest.push_back('\t');
    // Write sets the thread-local for entries of any level, but only critical is ambiguous, so the
    // other levels take their name from spdlog's own. A null pointer at critical means the call
    // did not come through Write.
    std::string_view level = tlsLevelName != nullptr && msg.level == spdlog::level::critical
                                 ? std::string_view(tlsLevelName)
                                 : SpdlogLevelName(msg.level);
    dest.append(level.data(), level.data() + level.size());
    dest.push_back('\t');
    // Calls that carry no source place leave the file name null, and ShortCaller would build a
    // string_view from it.
    std::string caller = msg.source.filename == nullptr || *msg.source.filename == '\0'
                             ? std::string("undefined")
                             : ShortCaller(msg.source.filename, msg.source.line);
    dest.append(caller.data(), caller.data() + caller.size());
    dest.push_back('\t');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  // spdlog clones the formatter when it has to give it to several sinks. There is no state to
  // copy, so a new instance is equivalent.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// `mu` guards `keep` and the writes to `current`; readers load `current` without it. Entries are
// never removed from `keep`, which is what keeps the raw pointer, and the references L() has
// handed out, valid.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Logger>> keep;  // installed loggers live until exit
  std::atomic<const Logger*> current{nullptr};
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: logging may happen during exit
  return *r;
}

// The loggers that New and L() build share this one sink. It is leaked like the registry, so it
// can still be written to while static destructors run.
spdlog::sink_ptr StdoutSink() {
  static spdlog::sink_ptr* sink = new spdlog::sink_ptr(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  return *sink;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}

// The word is lowercased but not trimmed, so " info" gives nullopt, and so do near misses such as
// "warning" and "trace".
std::optional<Level> ParseLevel(std::string_view word) {
  const std::string lower = text::ToLower(word);
  if (lower.empty() || lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "dpanic") return Level::DPanic;
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  return std::nullopt;
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch());
  // floor rather than a truncating cast keeps the milliseconds in 0..999 for times before 1970
  // too: -1 ms becomes second -1 plus 999 ms, where truncation would give second 0 and -1 ms.
  auto secs = floor<seconds>(sinceEpoch);
  int millis = static_cast<int>((sinceEpoch - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char head[32];
  char zone[8];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d%s", head, millis, zone);
  return out;
}

std::string ShortCaller(std::string_view file, int line) {
  std::size_t last = file.rfind('/');
  // "/work/pkg/collector/cycle.cc" is cut after the second slash from the end, giving
  // "collector/cycle.cc". The `last > 0` test matters for "/cycle.cc": there `last - 1` would wrap
  // to npos, the search would find the same slash again and strip it.
  if (last != std::string_view::npos && last > 0) {
    std::size_t before = file.rfind('/', last - 1);
    if (before != std::string_view::npos) file.remove_prefix(before + 1);
  }
  std::string out(file);
  out += ':';
  out += std::to_string(line);
  return out;
}

namespace detail {

// Escaping turns newlines and tabs into \n and \t, so a value cannot split the entry or its
// columns. With the `replace` handler, invalid UTF-8 becomes U+FFFD; the default handler would
// throw out of the log call.
std::string QuoteJson(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EncodeFloat(double value) {
  // JSON has no literal for NaN or the infinities, so they are written as quoted strings to keep
  // the object parseable.
  if (std::isnan(value)) return "\"NaN\"";
  if (std::isinf(value)) return value > 0 ? "\"+Inf\"" : "\"-Inf\"";
  char buf[64];
  // Gives the shortest text that reads back as the same double, independent of the locale, so 0.5
  // stays "0.5". No NUL is written; `res.ptr` marks the end.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string EncodeJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Rewrites one printf conversion (without its '%') as an fmt replacement field
// for argument `index`; returns false for a conversion we do not know.
bool ConvertSpec(std::string_view flags, std::string_view width, std::string_view precision, char conv,
                 int index, std::string& out) {
  bool left = flags.find('-') != std::string_view::npos;
  bool zero = flags.find('0') != std::string_view::npos;
  std::string spec;
  // The parts must be appended in the order fmt expects: alignment, sign, '#', '0', width,
  // precision, type. '>' is written out because fmt aligns text to the left by default while
  // printf aligns it to the right. It is left out with the zero flag, as fmt ignores '0' once an
  // alignment is given. So "%5v" becomes {0:>5}, "%-5s" {0:<5} and "%05d" {0:05}.
  if (!width.empty() && left) spec += '<';
  if (!width.empty() && !left && !zero) spec += '>';
  if (flags.find('+') != std::string_view::npos) spec += '+';
  else if (flags.find(' ') != std::string_view::npos) spec += ' ';
  if (flags.find('#') != std::string_view::npos) spec += '#';
  if (!width.empty() && zero && !left) spec += '0';
  spec += width;
  if (!precision.empty()) {
    spec += '.';
    spec += precision;
  }
  switch (conv) {
    // These add no type letter, so fmt picks the default form for the argument: `%d` accepts a
    // string and `%s` a number. The letters below are passed on, and fmt throws when the argument
    // does not suit them.
    case 'v': case 's': case 'd': case 'i': case 'u': break;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
    case 'x': case 'X': case 'o': case 'b': case 'c': spec += conv; break;
    default: return false;
  }
  out += '{';
  out += std::to_string(index);
  if (!spec.empty()) {
    out += ':';
    out += spec;
  }
  out += '}';
  return true;
}

}  // namespace

std::string FormatPrintf(std::string_view format, fmt::format_args args) {
  // Translate the printf conversions into an fmt format string with explicit
  // argument indexes; literal braces are doubled.
  std::string translated;
  translated.reserve(format.size() + 8);
  int next = 0;
  bool ok = true;
  for (std::size_t i = 0; i < format.size() && ok; ++i) {
    char c = format[i];
    if (c == '{' || c == '}') {
      translated.append(2, c);
      continue;
    }
    if (c != '%') {
      translated.push_back(c);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      translated.push_back('%');
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t flagsAt = j;
    while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string_view::npos) ++j;
    std::string_view flags = format.substr(flagsAt, j - flagsAt);
    std::size_t widthAt = j;
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
    std::string_view width = format.substr(widthAt, j - widthAt);
    std::string_view precision;
    if (j < format.size() && format[j] == '.') {
      std::size_t precisionAt = ++j;
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
      precision = format.substr(precisionAt, j - precisionAt);
      // In printf a bare "%.f" means precision zero, whereas fmt rejects a dot without digits.
      if (precision.empty()) precision = "0";
    }
    // A format that ends inside a conversion stops at the first test, before an argument index is
    // used up. Length modifiers and '*' are not parsed, so "%ld" meets 'l' as its conversion and
    // counts as unknown.
    ok = j < format.size() && ConvertSpec(flags, width, precision, format[j], next++, translated);
    i = j;
  }
  try {
    // Thrown inside the try so that an unknown conversion and an fmt failure share one way out:
    // report on stderr, then return the format text unchanged.
    if (!ok) throw fmt::format_error("unknown conversion");
    return fmt::vformat(fmt::string_view(translated), args);
  } catch (const std::exception& e) {
    ReportOwnError(std::string("bad format \"") + std::string(format) + "\": " + e.what());
    return std::string(format);
  }
}

}  // namespace detail

Logger::Logger(Level level, spdlog::sink_ptr sink)
    : level_(level), spd_(std::make_shared<spdlog::logger>("", std::move(sink))) {
  // The sink, not the logger, holds the formatter, so a new logger on a shared sink replaces the
  // one already there. That changes nothing, since LineFormatter has no state.
  spd_->set_formatter(std::make_unique<LineFormatter>());
  spd_->set_level(ToSpdlog(level));
  spd_->set_error_handler([](const std::string& what) { ReportOwnError(what); });
}

void Logger::Write(Level level, const std::source_location& where, std::string_view message,
                   const std::vector<Field>& fields) const {
  if (Enabled(level)) {
    std::string payload(message);
    if (!fields.empty()) {
      payload += "\t{";
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) payload += ',';
        payload += detail::QuoteJson(fields[i].key);
        payload += ':';
        payload += fields[i].json;
      }
      payload += '}';
    }
    spdlog::source_loc loc{where.file_name(), static_cast<int>(where.line()), where.function_name()};
    const char* saved = tlsLevelName;
    // LevelName returns views of string literals, so data() is NUL-terminated and outlives the
    // entry. The formatter relies on both.
    tlsLevelName = LevelName(level).data();
    // This overload takes the payload as finished text, so the braces of the JSON fields are not
    // read as fmt placeholders.
    spd_->log(loc, ToSpdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
    // Puts back the earlier value instead of null, so a write nested in another on this thread
    // leaves the outer name intact; outside Write it is null again, as plain critical calls need.
    tlsLevelName = saved;
  }
  // Stands outside the Enabled block because callers rely on Panic and Fatal not returning, even
  // when the entry was filtered out.
  if (level == Level::Panic) {
    spd_->flush();
    throw std::runtime_error(std::string(message));
  }
  if (level == Level::Fatal) {
    spd_->flush();
    fatalEnd();
  }
}

// _Exit need not flush stdio buffers, so both streams are flushed first. Fatalw and Fatalf also
// call this after logging, which upholds their [[noreturn]] promise.
void Logger::fatalEnd() {
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may still be running: end without running static destructors.
  std::_Exit(1);
}

std::shared_ptr<Logger> New(std::string_view levelWord) {
  std::optional<Level> level = ParseLevel(levelWord);
  if (!level) {
    std::fputs("unsupported level flag.\n", stdout);
    std::fflush(stdout);
    level = Level::Info;
  }
  // Callers see only std::runtime_error and need not know spdlog's exception type. The logger is
  // returned without being installed.
  try {
    return std::make_shared<Logger>(*level, StdoutSink());
  } catch (const spdlog::spdlog_ex& e) {
    throw std::runtime_error(std::string("failed to build logger: ") + e.what());
  }
}

void Install(std::shared_ptr<Logger> logger) {
  if (!logger) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  // Ownership is recorded before the pointer is published, so a reader in L() cannot obtain a
  // logger that nothing keeps alive. Holding the lock through set_default_logger keeps concurrent
  // installs from leaving spdlog and `current` on different loggers.
  r.keep.push_back(logger);
  r.current.store(logger.get(), std::memory_order_release);
  spdlog::set_default_logger(logger->Spdlog());
}

const Logger& L() {
  Registry& r = TheRegistry();
  const Logger* current = r.current.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  std::lock_guard<std::mutex> lock(r.mu);
  // Loaded again under the lock, because another thread may have installed a logger or built the
  // fallback since the first load.
  current = r.current.load(std::memory_order_acquire);
  if (current == nullptr) {
    // Nothing installed yet: an info logger on standard output, which does not
    // replace spdlog's own default.
    auto fallback = std::make_shared<Logger>(Level::Info, StdoutSink());
    r.keep.push_back(fallback);
    current = fallback.get();
    r.current.store(current, std::memory_order_release);
  }
  return *current;
}

// Goes through L(), so calling it before any Install creates the fallback logger.
void Flush() {
  L().Spdlog()->flush();
  std::fflush(stdout);
}

}  // namespace oskel::logger
