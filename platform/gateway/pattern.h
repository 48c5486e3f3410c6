// Route patterns of the REST gateway.
//
// A path template such as "/apis/x.io/v1/clusters/{cluster}/pods/{name}:pause"
// is compiled into an op-code program (version 1) over a string pool, plus an
// optional custom verb. A Pattern is the checked, ready-to-match form of such
// a program. This header is a stable interface: route tables of every API are
// written against it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::gateway {

// Op codes of the compiled form, version 1.
enum class OpCode : int {
  kNop = 0,        // no operation; dropped when a pattern is built
  kPush = 1,       // push one path segment, whatever its text (operand 0)
  kLitPush = 2,    // push one segment equal to the literal pool[operand]
  kPushM = 3,      // push the rest of the path (at most once per pattern)
  kConcatN = 4,    // join the top `operand` stack entries with "/" (operand >= 1)
  kCapture = 5,    // pop the top entry into the variable named pool[operand]
};

inline constexpr int kPatternVersion = 1;
inline constexpr std::string_view kInvalidPattern = "invalid pattern";

// The compiled form of a path template: what a route table hands the pattern
// builder. `ops` is read in (code, operand) pairs.
struct CompiledTemplate {
  int version = kPatternVersion;
  std::vector<int> ops;
  std::vector<std::string> pool;
  std::string verb;  // without the colon; empty for none
  // Variable field paths, in op order (informational; the pattern derives its own).
  std::vector<std::string> fields;

  bool operator==(const CompiledTemplate&) const = default;
};

// Compiles a path template:
//   Template = "/" Segment { "/" Segment } [ ":" Verb ]
//   Segment  = "*" | "**" | LITERAL | "{" FieldPath [ "=" Segment { "/" Segment } ] "}"
// `{f}` means `{f=*}`. Returns std::nullopt and, when `error` is given, a
// description of the fault for a template it cannot compile.
std::optional<CompiledTemplate> CompileTemplate(std::string_view tmpl,
                                                std::string* error = nullptr);

// The must-succeed compile of a template of a route table built at start: on
// a template it cannot compile it logs "Pattern initialization failed:
// <error>" at critical level and ends the process with status 1.
CompiledTemplate MustCompileTemplate(std::string_view tmpl);

// Matched path variables: field path -> percent-decoded value.
using PathParams = std::map<std::string, std::string>;

// Outcome of matching a request path against a pattern.
enum class MatchResult {
  kMatch,
  kNoMatch,
  kMalformedEscape,  // a captured segment holds a malformed percent escape
};

class Pattern {
 public:
  struct Op {
    OpCode code;
    int operand;  // pool index; for captures, the index into vars()
    bool operator==(const Op&) const = default;
  };

  // The pattern check. Accepts only version 1 and an even-length op list
  // whose literal and variable operands lie within the pool, whose
  // concatenations never take more entries than the stack holds, whose
  // captures never pop an empty stack, and with at most one kPushM. On
  // rejection returns std::nullopt and sets *error to "invalid pattern".
  static std::optional<Pattern> New(int version, std::vector<int> ops,
                                    std::vector<std::string> pool, std::string verb,
                                    std::string* error = nullptr);
  static std::optional<Pattern> New(const CompiledTemplate& t, std::string* error = nullptr);

  // The must-succeed step used while building route tables at start: on a
  // rejected definition it logs "Pattern initialization failed: <error>" at
  // critical level and ends the process with status 1.
  static Pattern MustNew(int version, std::vector<int> ops, std::vector<std::string> pool,
                         std::string verb);
  // Compiles a template and builds its pattern, or ends the process as MustNew
  // does (logging the compile error).
  static Pattern MustCompile(std::string_view tmpl);

  // Matches raw (still percent-encoded) path segments, the verb already split
  // from the last one. Pushed segments are percent-decoded into the captured
  // values; literals are compared exactly and case-sensitively. A pattern
  // without a verb still matches a path with one: the ":verb" then stays part
  // of the last segment.
  MatchResult Match(const std::vector<std::string_view>& segments, std::string_view verb,
                    PathParams* params) const;

  const std::vector<Op>& ops() const { return ops_; }
  const std::vector<std::string>& pool() const { return pool_; }
  const std::vector<std::string>& vars() const { return vars_; }
  const std::string& verb() const { return verb_; }
  int stack_size() const { return stack_size_; }
  int tail_len() const { return tail_len_; }
  // The template text the pattern stands for, e.g. "/a/{b=*}:v".
  std::string ToString() const;

  bool operator==(const Pattern&) const = default;

 private:
  Pattern() = default;
  // Whether `segments` (with the pattern's own verb) cannot match, judged by
  // the literals and the number of segments alone; false also when a
  // variable's segment holds an escape before the miss.
  bool SurelyMisses(const std::vector<std::string_view>& segments) const;

  std::vector<Op> ops_;
  std::vector<std::string> pool_;
  std::vector<std::string> vars_;
  std::string verb_;
  int stack_size_ = 0;
  int tail_len_ = 0;
};

// Percent-decodes `in` into `out`. Returns false on a malformed escape.
// `+` is kept as is (path rule).
bool PercentDecode(std::string_view in, std::string* out);

}  // namespace oskel::gateway
