/*
 * Names a database statement from its text and keeps a trace span open while it runs.
 * StatementName splits the text into tokens, takes the first word as the operation and looks for
 * the table where that operation puts it. StatementSpan starts a span under that name and holds it
 * in span_; a null span_ stands for untraced, ended or moved from, and the other methods test it
 * first. This is a light scan and not an SQL parser, so a shape it does not know yields the
 * operation alone.
 */
#include "pkg/client/db/statement_span.h"

#include <cctype>
#include <utility>
#include <vector>

#include "platform/otel/tracer.h"
#include "platform/text/text.h"

namespace oskel::client::db {
namespace {

// The tracer is fetched when the first span starts and then kept; initialising a local static is
// thread-safe.
const std::shared_ptr<otel::Tracer>& StatementTracer() {
  static const std::shared_ptr<otel::Tracer> tracer = otel::GetTracer("pkg/client/db");
  return tracer;
}

// The dot counts as a word character so that public.usages stays one token. The cast is needed
// because isalnum is undefined for negative char values.
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.';
}

struct Token {
  std::string text;
  // Tells a quoted identifier from punctuation with the same text: only an unquoted parenthesis
  // may change the depth in TableAfter.
  bool word = false;  // a keyword or identifier (quoted identifiers included)
};

// The statement's words, quoted identifiers unquoted, string literals left
// out, every other character a token of its own.
std::vector<Token> Tokens(std::string_view sql) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'') {
      // A doubled quote needs no case of its own: 'it''s' reads as two adjacent literals, and both
      // are dropped. An unclosed literal runs to the end of the text.
      for (++i; i < sql.size() && sql[i] != '\''; ++i) {
      }
      ++i;
    } else if (c == '"' || c == '`') {
      const size_t end = sql.find(c, i + 1);
      // Without a closing quote the identifier takes the rest of the text, and i then lands one
      // past the end, which stops the loop.
      const size_t stop = end == std::string_view::npos ? sql.size() : end;
      out.push_back({std::string(sql.substr(i + 1, stop - i - 1)), true});
      i = stop + 1;
    } else if (IsWordChar(c)) {
      const size_t start = i;
      while (i < sql.size() && IsWordChar(sql[i])) ++i;
      out.push_back({std::string(sql.substr(start, i - start)), true});
    } else {
      out.push_back({std::string(1, c), false});
      ++i;
    }
  }
  return out;
}

// The identifier at tokens[i], when there is one.
std::string TableAt(const std::vector<Token>& tokens, size_t i) {
  if (i < tokens.size() && tokens[i].word) return tokens[i].text;
  return {};
}

// The word following the first `keyword` (not inside parentheses), skipping
// the words in `skip`.
std::string TableAfter(const std::vector<Token>& tokens, const char* keyword,
                       std::initializer_list<const char*> skip = {}) {
  int depth = 0;
  // Starts at 1 because token 0 is the operation itself.
  for (size_t i = 1; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (!t.word) {
      if (t.text == "(") ++depth;
      if (t.text == ")") --depth;
      continue;
    }
    // The depth test passes over subqueries: in SELECT (SELECT a FROM x) FROM y the first FROM is
    // at depth 1, so the result is y.
    if (depth != 0 || !text::EqualsIgnoreCase(t.text, keyword)) continue;
    size_t j = i + 1;
    // Each match starts the skip list again, so the words may come in any order. For CREATE TABLE
    // IF NOT EXISTS t, j moves from 2 to 5 and stops at t.
    for (bool skipped = true; skipped && j < tokens.size();) {
      skipped = false;
      for (const char* s : skip) {
        if (tokens[j].word && text::EqualsIgnoreCase(tokens[j].text, s)) {
          ++j;
          skipped = true;
          break;
        }
      }
    }
    // The first keyword found decides. When a parenthesis follows it, as in FROM (SELECT ...),
    // there is no table name and the result is empty.
    return TableAt(tokens, j);
  }
  return {};
}

}  // namespace

std::string StatementName(std::string_view sql) {
  const auto tokens = Tokens(sql);
  // Empty text has no tokens and also takes this branch, giving an empty name.
  if (tokens.empty() || !tokens[0].word ||
      !std::isalpha(static_cast<unsigned char>(tokens[0].text[0]))) {
    // A label, not a statement.
    size_t b = 0, e = sql.size();
    while (b < e && (std::isspace(static_cast<unsigned char>(sql[b])) || sql[b] == '(')) ++b;
    while (e > b && (std::isspace(static_cast<unsigned char>(sql[e - 1])) || sql[e - 1] == ')')) --e;
    return std::string(sql.substr(b, e - b));
  }
  const std::string op = text::ToUpper(tokens[0].text);
  std::string table;
  if (op == "SELECT" || op == "DELETE") {
    table = TableAfter(tokens, "FROM");
  } else if (op == "INSERT" || op == "REPLACE") {
    // INTO is searched for, not expected at a fixed place, so INSERT IGNORE INTO t still finds t.
    table = TableAfter(tokens, "INTO");
  } else if (op == "UPDATE") {
    table = TableAt(tokens, 1);
  } else if (op == "CREATE" || op == "DROP" || op == "ALTER" || op == "TRUNCATE") {
    table = TableAfter(tokens, "TABLE", {"IF", "NOT", "EXISTS"});
  }
  return table.empty() ? op : op + " " + table;
}

StatementSpan::StatementSpan(const StatementTarget& target, std::string_view sql,
                             const std::optional<otel::Context>& parent) {
  if (!otel::TracingEnabled()) return;
  otel::StartSpanOptions options;
  options.kind = otel::SpanKind::kClient;
  options.parent = parent ? *parent : otel::Context::Current();
  options.attributes = {{"db.name", target.dbName},
                        {"server.address", target.serverAddress},
                        {"db.system", target.system},
                        {"db.statement", std::string(sql)}};
  span_ = StatementTracer()->StartSpan(StatementName(sql), std::move(options));
  // A span that is not recorded is dropped at once, so Recording() is false and End does no work
  // for it.
  if (!span_->IsRecording()) span_.reset();
}

StatementSpan::~StatementSpan() {
  if (span_) span_->End();
}

StatementSpan& StatementSpan::operator=(StatementSpan&& other) noexcept {
  if (this != &other) {
    // The defaulted assignment would replace the pointer and leave the running span without an
    // end. The self check keeps an object from ending its own span.
    if (span_) span_->End();
    span_ = std::move(other.span_);
  }
  return *this;
}

otel::SpanContext StatementSpan::SpanContext() const {
  return span_ ? span_->GetContext() : otel::SpanContext::Invalid();
}

void StatementSpan::End(const Error& err, long long rows) {
  if (!span_) return;
  // Zero rows is a known count and is recorded; only a negative value means unknown. Attributes
  // and status must come before End, as an ended span takes no more changes.
  if (rows >= 0) span_->SetAttribute("db.rows_affected", rows);
  if (err) span_->SetStatus(otel::StatusCode::kError, err.Text());
  span_->End();
  // Clearing the pointer keeps a second End, or the destructor, from ending the span again.
  span_.reset();
}

}  // namespace oskel::client::db
