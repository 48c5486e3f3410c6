/*
 * Compiles URL path templates into a small stack program and runs that program against the
 * segments of a request path. CompileTemplate cuts off the verb, lets Parser turn the rest into
 * operations, and packs them as integer pairs beside a pool of strings. Pattern::New checks such a
 * program and works out the variable names, the stack depth and the number of segments after a
 * "**". Match relies on those checks: it indexes and pops without testing again. ToString replays
 * the same operations with template text in place of values.
 */
#include "platform/gateway/pattern.h"

#include <cstdlib>
#include <unordered_map>

#include <spdlog/spdlog.h>

namespace oskel::gateway {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- template parser -------------------------------------------------------

struct RawOp {
  OpCode code;
  int num = 0;
  std::string str;  // literal or field path; empty when the op has none
};

bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// Characters allowed in a literal segment: unreserved, sub-delims other than
// '*' and '=', ':' and '@' (RFC 3986 pchar), and percent escapes.
bool IsLiteralChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '%' is not accepted here because Parser::Segment reads escapes itself. A verb is checked with
  // this function alone, so an escape in a verb is an error.
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '+': case ',': case ';':
    case ':': case '@':
      return true;
    default:
      return false;
  }
}

// Recursive descent over the template without its leading slash and verb. Segments calls Segment,
// which calls Variable for a '{', which calls Segments again for the part after '='. A false
// result is passed straight up, and pos_ then stays where reading stopped.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool Fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }
  const std::string& error() const { return error_; }

  // segments := segment { "/" segment }, ending at `end` or at '}'.
  bool Segments(std::vector<RawOp>* ops, int* count, bool in_variable) {
    *count = 0;
    while (true) {
      if (!Segment(ops, in_variable)) return false;
      ++*count;
      if (pos_ < s_.size() && s_[pos_] == '/') {
        ++pos_;
        continue;
      }
      // Stops at the end or at a '}' without judging it: Variable demands the brace, while
      // CompileTemplate rejects it through Done.
      return true;
    }
  }

  bool Segment(std::vector<RawOp>* ops, bool in_variable) {
    if (pos_ >= s_.size()) return Fail("empty segment");
    char c = s_[pos_];
    if (c == '*') {
      if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        pos_ += 2;
        ops->push_back({OpCode::kPushM, 0, {}});
      } else {
        ++pos_;
        ops->push_back({OpCode::kPush, 0, {}});
      }
      return AtSegmentEnd();
    }
    if (c == '{') {
      if (in_variable) return Fail("nested variable");
      return Variable(ops);
    }
    std::string lit;
    while (pos_ < s_.size() && s_[pos_] != '/' && s_[pos_] != '}') {
      char ch = s_[pos_];
      if (ch == '%') {
        // The escape is checked but kept undecoded, because Match compares literals with the raw
        // request segment. Hence "%2f" in a template does not match "%2F" in a request.
        if (pos_ + 2 >= s_.size() || HexValue(s_[pos_ + 1]) < 0 || HexValue(s_[pos_ + 2]) < 0)
          return Fail("malformed escape in literal");
        lit.append(s_.substr(pos_, 3));
        pos_ += 3;
        continue;
      }
      if (!IsLiteralChar(ch)) return Fail(std::string("invalid character in literal: '") + ch + "'");
      lit.push_back(ch);
      ++pos_;
    }
    if (lit.empty()) return Fail("empty segment");
    ops->push_back({OpCode::kLitPush, 0, std::move(lit)});
    return true;
  }

  bool AtSegmentEnd() {
    if (pos_ == s_.size() || s_[pos_] == '/' || s_[pos_] == '}') return true;
    return Fail("wildcard followed by text in one segment");
  }

  bool Variable(std::vector<RawOp>* ops) {
    ++pos_;  // '{'
    std::string path;
    while (true) {
      // Also reached after each '.', so "a.b" is accepted while "a." and "a..b" fail.
      if (pos_ >= s_.size() || !IsIdentStart(s_[pos_])) return Fail("invalid field path in variable");
      while (pos_ < s_.size() && IsIdentChar(s_[pos_])) path.push_back(s_[pos_++]);
      if (pos_ < s_.size() && s_[pos_] == '.') {
        path.push_back('.');
        ++pos_;
        continue;
      }
      break;
    }
    int count = 0;
    if (pos_ < s_.size() && s_[pos_] == '=') {
      ++pos_;
      if (!Segments(ops, &count, true)) return false;
    } else {
      // "{name}" means the same as "{name=*}".
      ops->push_back({OpCode::kPush, 0, {}});
      count = 1;
    }
    if (pos_ >= s_.size() || s_[pos_] != '}') return Fail("unterminated variable");
    ++pos_;
    ops->push_back({OpCode::kConcatN, count, {}});
    ops->push_back({OpCode::kCapture, 0, std::move(path)});
    // A verb may follow a variable, but it was cut off before parsing, so only the end or a '/' is
    // left as valid.
    return pos_ == s_.size() || s_[pos_] == '/' ? true : Fail("text after variable in one segment");
  }

  bool Done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out->push_back(c);
      continue;
    }
    // Both digits must be there: "%4" fails. "%2F" gives 2 * 16 + 15 = 47, a slash. On failure out
    // holds what was decoded up to then.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::optional<CompiledTemplate> CompileTemplate(std::string_view tmpl, std::string* error) {
  auto fail = [&](std::string msg) -> std::optional<CompiledTemplate> {
    if (error) *error = "invalid template \"" + std::string(tmpl) + "\": " + msg;
    return std::nullopt;
  };
  if (tmpl.empty() || tmpl.front() != '/') return fail("no leading /");
  std::string_view rest = tmpl.substr(1);

  // The verb: text after the last ':' of the last segment, outside braces.
  std::string verb;
  {
    int depth = 0;
    size_t last_slash = std::string_view::npos;
    size_t colon = std::string_view::npos;
    for (size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '{') ++depth;
      else if (c == '}') --depth;
      else if (depth == 0 && c == '/') { last_slash = i; colon = std::string_view::npos; }
      else if (depth == 0 && c == ':') colon = i;
    }
    (void)last_slash;
    // Braces in the wrong order, as in "a}{", also end at depth 0; the parser rejects those.
    if (depth != 0) return fail("unbalanced braces");
    if (colon != std::string_view::npos) {
      verb = std::string(rest.substr(colon + 1));
      rest = rest.substr(0, colon);
      if (verb.empty()) return fail("empty verb");
      for (char c : verb)
        if (!IsLiteralChar(c) || c == ':') return fail("invalid character in verb");
    }
  }

  Parser p(rest);
  std::vector<RawOp> raw;
  int count = 0;
  if (!p.Segments(&raw, &count, false)) return fail(p.error());
  if (!p.Done()) return fail("unexpected '}'");

  int pushm = 0;
  for (const auto& op : raw)
    if (op.code == OpCode::kPushM) ++pushm;
  // With a single "**" the segments after it have a fixed count, which tells where it ends; two
  // would leave the split open.
  if (pushm > 1) return fail("more than one \"**\"");

  CompiledTemplate out;
  out.version = kPatternVersion;
  out.verb = std::move(verb);
  // A string used twice gets one pool slot. "/a/{a}" gives the pool ["a"], and both the literal
  // and the capture have operand 0.
  std::unordered_map<std::string, int> index;
  for (auto& op : raw) {
    out.ops.push_back(static_cast<int>(op.code));
    if (op.str.empty()) {
      out.ops.push_back(op.num);
      continue;
    }
    auto [it, inserted] = index.emplace(op.str, static_cast<int>(out.pool.size()));
    if (inserted) out.pool.push_back(op.str);
    out.ops.push_back(it->second);
    if (op.code == OpCode::kCapture) out.fields.push_back(op.str);
  }
  return out;
}

// Operands that serve as indexes or counts are checked here, since Match uses them without a test.
// A bad program gives nullopt, and error may be null.
std::optional<Pattern> Pattern::New(int version, std::vector<int> ops,
                                    std::vector<std::string> pool, std::string verb,
                                    std::string* error) {
  auto invalid = [&]() -> std::optional<Pattern> {
    if (error) *error = std::string(kInvalidPattern);
    return std::nullopt;
  };
  if (version != kPatternVersion) return invalid();
  if (ops.size() % 2 != 0) return invalid();
  Pattern p;
  const long pool_size = static_cast<long>(pool.size());
  long stack = 0;
  long max_stack = 0;
  bool pushm_seen = false;
  for (size_t i = 0; i < ops.size(); i += 2) {
    int code = ops[i];
    int operand = ops[i + 1];
    Op op{static_cast<OpCode>(code), operand};
    switch (code) {
      case static_cast<int>(OpCode::kNop):
        // Continues the for loop, so a kNop is not copied into ops_.
        continue;
      case static_cast<int>(OpCode::kPush):
        if (pushm_seen) ++p.tail_len_;
        ++stack;
        break;
      case static_cast<int>(OpCode::kPushM):
        if (pushm_seen) return invalid();
        pushm_seen = true;
        ++stack;
        break;
      case static_cast<int>(OpCode::kLitPush):
        if (operand < 0 || operand >= pool_size) return invalid();
        if (pushm_seen) ++p.tail_len_;
        ++stack;
        break;
      case static_cast<int>(OpCode::kConcatN):
        if (operand <= 0 || operand > stack) return invalid();
        stack -= operand;
        ++stack;
        break;
      case static_cast<int>(OpCode::kCapture):
        if (operand < 0 || operand >= pool_size) return invalid();
        if (stack <= 0) return invalid();
        // The operand changes meaning here: from a pool index to an index into vars_, which Match
        // also uses for its captured values.
        op.operand = static_cast<int>(p.vars_.size());
        p.vars_.push_back(pool[operand]);
        --stack;
        break;
      default:
        return invalid();
    }
    if (stack > max_stack) max_stack = stack;
    p.ops_.push_back(op);
  }
  p.stack_size_ = static_cast<int>(max_stack);
  p.pool_ = std::move(pool);
  p.verb_ = std::move(verb);
  return p;
}

std::optional<Pattern> Pattern::New(const CompiledTemplate& t, std::string* error) {
  return New(t.version, t.ops, t.pool, t.verb, error);
}

// A bad pattern ends the process, so callers have no error to handle.
Pattern Pattern::MustNew(int version, std::vector<int> ops, std::vector<std::string> pool,
                         std::string verb) {
  std::string error;
  auto p = New(version, std::move(ops), std::move(pool), std::move(verb), &error);
  if (!p) {
    SPDLOG_CRITICAL("Pattern initialization failed: {}", error);
    std::exit(1);
  }
  return *std::move(p);
}

CompiledTemplate MustCompileTemplate(std::string_view tmpl) {
  std::string error;
  auto t = CompileTemplate(tmpl, &error);
  if (!t) {
    SPDLOG_CRITICAL("Pattern initialization failed: {}", error);
    std::exit(1);
  }
  return *std::move(t);
}

Pattern Pattern::MustCompile(std::string_view tmpl) {
  CompiledTemplate t = MustCompileTemplate(tmpl);
  return MustNew(t.version, std::move(t.ops), std::move(t.pool), std::move(t.verb));
}


namespace {

// Joins the top n entries of the stack with "/" into one.
void ConcatTop(std::vector<std::string>& stack, size_t n) {
  // n must be at most the stack size, which Pattern::New has checked. With n = 1 the entry stays
  // as it is.
  size_t first = stack.size() - n;
  std::string v;
  for (size_t i = first; i < stack.size(); ++i) {
    if (i > first) v.push_back('/');
    v.append(stack[i]);
  }
  stack.resize(first);
  stack.push_back(std::move(v));
}

}  // namespace

// A first pass that only counts positions and compares literals. True means Match cannot succeed;
// false means undecided, not matched.
bool Pattern::SurelyMisses(const std::vector<std::string_view>& segments) const {
  const size_t l = segments.size();
  size_t pos = 0;
  for (const Op& op : ops_) {
    switch (op.code) {
      case OpCode::kLitPush:
        if (pos >= l || segments[pos] != pool_[static_cast<size_t>(op.operand)]) return true;
        ++pos;
        break;
      case OpCode::kPush:
        if (pos >= l) return true;
        // Its decoding may fail before a later segment misses, which the
        // full match reports.
        if (segments[pos].find('%') != std::string_view::npos) return false;
        ++pos;
        break;
      case OpCode::kPushM: {
        if (l < pos + static_cast<size_t>(tail_len_)) return true;
        const size_t end = l - static_cast<size_t>(tail_len_);
        for (size_t i = pos; i < end; ++i) {
          if (segments[i].find('%') != std::string_view::npos) return false;
        }
        pos = end;
        break;
      }
      case OpCode::kNop:
      case OpCode::kConcatN:
      case OpCode::kCapture:
        break;
    }
  }
  return pos < l;
}

// Runs the operations over the segments, with pos as the next unread segment and stack as the
// values not yet captured. params may be null and is written only on kMatch, so a failed try
// leaves it untouched.
MatchResult Pattern::Match(const std::vector<std::string_view>& segments_in,
                           std::string_view verb, PathParams* params) const {
  // Most patterns a request is tried against miss on a literal or on the
  // number of segments: that is told without copying or decoding anything.
  if (verb == verb_ && SurelyMisses(segments_in)) return MatchResult::kNoMatch;
  std::vector<std::string_view> segments_store;
  const std::vector<std::string_view>* segments = &segments_in;
  // Owns the joined text that a view in segments_store points to, so it must live as long as the
  // loop below.
  std::string joined_last;
  if (verb != verb_) {
    if (!verb_.empty()) return MatchResult::kNoMatch;
    // The pattern has no verb: the ":verb" is part of the last segment.
    segments_store = segments_in;
    if (segments_store.empty()) {
      joined_last = ":" + std::string(verb);
      segments_store.push_back(joined_last);
    } else {
      // Segment "a" with verb "pause" becomes "a:pause", and a variable then captures the colon
      // too.
      joined_last = std::string(segments_store.back()) + ":" + std::string(verb);
      segments_store.back() = joined_last;
    }
    segments = &segments_store;
  }

  const size_t l = segments->size();
  size_t pos = 0;
  std::vector<std::string> stack;
  stack.reserve(static_cast<size_t>(stack_size_));
  std::vector<std::string> captured(vars_.size());
  std::string decoded;
  for (const Op& op : ops_) {
    switch (op.code) {
      case OpCode::kNop:
        break;
      case OpCode::kLitPush:
        if (pos >= l) return MatchResult::kNoMatch;
        if ((*segments)[pos] != pool_[static_cast<size_t>(op.operand)]) return MatchResult::kNoMatch;
        stack.emplace_back((*segments)[pos]);
        ++pos;
        break;
      case OpCode::kPush:
        if (pos >= l) return MatchResult::kNoMatch;
        // Decoding one segment at a time keeps an escaped slash inside its value. A bad escape is
        // reported at once, even if a later segment would have missed.
        if (!PercentDecode((*segments)[pos], &decoded)) return MatchResult::kMalformedEscape;
        stack.push_back(decoded);
        ++pos;
        break;
      case OpCode::kPushM: {
        size_t end = l;
        if (end < pos + static_cast<size_t>(tail_len_)) return MatchResult::kNoMatch;
        end -= static_cast<size_t>(tail_len_);
        std::string all;
        for (size_t i = pos; i < end; ++i) {
          if (i > pos) all.push_back('/');
          if (!PercentDecode((*segments)[i], &decoded)) return MatchResult::kMalformedEscape;
          all.append(decoded);
        }
        stack.push_back(std::move(all));
        pos = end;
        break;
      }
      case OpCode::kConcatN:
        ConcatTop(stack, static_cast<size_t>(op.operand));
        break;
      case OpCode::kCapture:
        captured[static_cast<size_t>(op.operand)] = std::move(stack.back());
        stack.pop_back();
        break;
    }
  }
  if (pos < l) return MatchResult::kNoMatch;
  if (params) {
    // When a template uses a name twice, the later capture wins.
    for (size_t i = 0; i < vars_.size(); ++i) (*params)[vars_[i]] = std::move(captured[i]);
  }
  return MatchResult::kMatch;
}

std::string Pattern::ToString() const {
  // Rebuild segments with a stack of texts, as matching does with values.
  std::vector<std::string> stack;
  std::vector<std::string> out;
  for (const Op& op : ops_) {
    switch (op.code) {
      case OpCode::kNop:
        break;
      case OpCode::kPush:
        stack.push_back("*");
        break;
      case OpCode::kPushM:
        stack.push_back("**");
        break;
      case OpCode::kLitPush:
        stack.push_back(pool_[static_cast<size_t>(op.operand)]);
        break;
      case OpCode::kConcatN:
        ConcatTop(stack, static_cast<size_t>(op.operand));
        break;
      case OpCode::kCapture: {
        // Unlike in Match, the capture goes back on the stack, so the variable keeps its place
        // among the segments. "/v1/{n}:p" comes out as "/v1/{n=*}:p".
        std::string v = "{" + vars_[static_cast<size_t>(op.operand)] + "=" + stack.back() + "}";
        stack.pop_back();
        stack.push_back(std::move(v));
        break;
      }
    }
  }
  std::string s;
  for (const auto& seg : stack) s += "/" + seg;
  if (s.empty()) s = "/";
  if (!verb_.empty()) s += ":" + verb_;
  return s;
}

}  // namespace oskel::gateway
