/*
 * Parses a single mail address, with or without a display name, and applies length and host-name
 * limits to it. ParseMailAddress first tries the text as a bare address and, if that fails, as a
 * name followed by an address in angle brackets. Both attempts share one Parser, whose view
 * shrinks as input is consumed, so the second depends on AddrSpec putting the input back on
 * failure. CheckEmailFormat builds on the parser and leaves the domain to CheckHostnameFormat.
 */
#include "platform/validate/mail_address.h"

#include <cstring>

#include "platform/validate/format.h"
#include "platform/validate/rules.h"

namespace oskel::validation {
namespace {

bool IsMultibyte(unsigned char c) { return c >= 0x80; }

// atext of RFC 5322 (with UTF-8 allowed, RFC 6532); "." only inside a dot-atom.
bool IsAtext(unsigned char c, bool dot) {
  if (c == '.') return dot;
  if (IsMultibyte(c)) return true;
  if (c < '!' || c > '~') return false;
  // The range test above has excluded zero, which strchr would otherwise find as the terminator of
  // the list.
  return std::strchr("()<>[]:;@\\,\"", c) == nullptr;
}

bool IsQtext(unsigned char c) {
  if (IsMultibyte(c)) return true;
  return c == ' ' || c == '\t' || (c >= '!' && c <= '~' && c != '"' && c != '\\');
}

class Parser {
 public:
  // Holds a view, so the parsed text must outlive the parser.
  explicit Parser(std::string_view s) : s_(s) {}

  bool Empty() const { return s_.empty(); }
  // Needs non-empty input; callers test Empty() or s_ first.
  char Peek() const { return s_.front(); }
  bool Consume(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void SkipSpace() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t' || s_.front() == '\r' || s_.front() == '\n'))
      s_.remove_prefix(1);
  }
  // Skips folding white space and comments; false on an unclosed comment.
  bool SkipCfws() {
    SkipSpace();
    while (!s_.empty() && s_.front() == '(') {
      std::string ignored;
      if (!Comment(&ignored)) return false;
      SkipSpace();
    }
    return true;
  }
  std::string_view Rest() const { return s_; }

  // A comment "( ... )", nested comments and quoted pairs included.
  bool Comment(std::string* text) {
    if (!Consume('(')) return false;
    int depth = 1;
    while (!s_.empty()) {
      char c = s_.front();
      s_.remove_prefix(1);
      // The character after a backslash is taken literally and does not change the depth, so "\)"
      // does not close the comment.
      if (c == '\\' && !s_.empty()) {
        *text += s_.front();
        s_.remove_prefix(1);
        continue;
      }
      if (c == '(') ++depth;
      // Inner parentheses are kept in the text while the outer pair is dropped: "(a(b))" gives
      // "a(b)".
      if (c == ')' && --depth == 0) return true;
      *text += c;
    }
    return false;
  }

  // Consumes input only on success. The scan takes the longest run first and judges the dots
  // afterwards, so "a..b" fails as a whole instead of stopping at "a".
  bool Atom(bool dot, std::string* atom, std::string* err) {
    size_t i = 0;
    while (i < s_.size() && IsAtext(static_cast<unsigned char>(s_[i]), dot)) ++i;
    if (i == 0) return Fail(err, "mail: invalid string");
    std::string_view a = s_.substr(0, i);
    if (a.front() == '.') return Fail(err, "mail: leading dot in atom");
    if (a.find("..") != std::string_view::npos) return Fail(err, "mail: double dot in atom");
    if (a.back() == '.') return Fail(err, "mail: trailing dot in atom");
    *atom = std::string(a);
    s_.remove_prefix(i);
    return true;
  }

  // Appends the content without quotes and with escapes resolved. Input stays consumed on failure,
  // so a caller that wants to retry must restore it.
  bool QuotedString(std::string* out, std::string* err) {
    Consume('"');
    while (true) {
      if (s_.empty()) return Fail(err, "mail: unclosed quoted-string");
      unsigned char c = static_cast<unsigned char>(s_.front());
      s_.remove_prefix(1);
      if (c == '"') return true;
      if (c == '\\') {
        if (s_.empty()) return Fail(err, "mail: unclosed quoted-string");
        unsigned char q = static_cast<unsigned char>(s_.front());
        // A backslash may precede only quotable text, a quote or another backslash; other control
        // characters fail even when escaped.
        if (!(IsQtext(q) || q == '"' || q == '\\')) return Fail(err, "mail: bad character in quoted-string");
        *out += static_cast<char>(q);
        s_.remove_prefix(1);
        continue;
      }
      if (!IsQtext(c)) return Fail(err, "mail: bad character in quoted-string");
      *out += static_cast<char>(c);
    }
  }

  // addr-spec = local-part "@" domain; restores the input on failure.
  bool AddrSpec(std::string* spec, std::string* err) {
    // Saved before the leading space is skipped, so a failed attempt leaves the parser exactly
    // where it was.
    std::string_view saved = s_;
    auto fail = [&](const char* text) {
      s_ = saved;
      return Fail(err, text);
    };
    SkipSpace();
    if (s_.empty()) return fail("mail: no addr-spec");
    std::string local;
    std::string inner;
    if (Peek() == '"') {
      if (!QuotedString(&local, &inner)) return fail(inner.c_str());
      // An empty quoted string is refused as a local part, though Phrase accepts one as a word.
      if (local.empty()) return fail("mail: empty quoted-string in addr-spec");
    } else if (!Atom(true, &local, &inner)) {
      return fail(inner.c_str());
    }
    if (!Consume('@')) return fail("mail: missing @ in addr-spec");
    SkipSpace();
    if (s_.empty()) return fail("mail: no domain in addr-spec");
    std::string domain;
    // The atom ends at the first character it does not allow, which leaves a closing '>' for the
    // caller.
    if (!Atom(true, &domain, &inner)) return fail(inner.c_str());
    *spec = local + "@" + domain;
    return true;
  }

  // phrase = 1*word, words separated by white space or comments.
  bool Phrase(std::string* out, std::string* err) {
    std::string words;
    bool any = false;
    while (true) {
      if (!SkipCfws()) return Fail(err, "mail: misformatted parenthetical comment");
      if (s_.empty()) break;
      std::string word;
      if (Peek() == '"') {
        if (!QuotedString(&word, err)) return false;
      } else if (IsAtext(static_cast<unsigned char>(Peek()), true)) {
        size_t i = 0;
        while (i < s_.size() && IsAtext(static_cast<unsigned char>(s_[i]), true)) ++i;
        word = std::string(s_.substr(0, i));
        s_.remove_prefix(i);
      } else {
        break;
      }
      if (any) words += ' ';
      words += word;
      any = true;
    }
    if (!any) return Fail(err, "mail: missing word in phrase");
    *out = words;
    return true;
  }

 private:
  static bool Fail(std::string* err, const std::string& text) {
    if (err) *err = text;
    return false;
  }
  std::string_view s_;
};

bool AllAtext(const std::string& s) {
  for (unsigned char c : s)
    if (!IsAtext(c, true)) return false;
  return true;
}

}  // namespace

// On failure out is left untouched and error, if not null, receives the reason.
bool ParseMailAddress(std::string_view text, MailAddress* out, std::string* error) {
  Parser p(text);
  std::string err;
  auto fail = [&](std::string t) {
    if (error) *error = std::move(t);
    return false;
  };
  p.SkipSpace();
  if (p.Empty()) return fail("mail: no address");

  MailAddress addr;
  if (p.AddrSpec(&addr.address, &err)) {
    p.SkipSpace();
    if (!p.Empty() && p.Peek() == '(') {
      if (!p.Comment(&addr.name)) return fail("mail: misformatted parenthetical comment");
    }
  } else {
    // A leading '<' means there is no name, which is allowed; Phrase would fail on it for lack of
    // a word.
    if (p.Peek() != '<' && !p.Phrase(&addr.name, &err)) return fail(err);
    p.SkipSpace();
    if (!p.Consume('<')) {
      // "foo.bar" may have meant "foo.bar@domain"; "Full Name" meant "Full Name <...>".
      return fail(AllAtext(addr.name) ? "mail: missing '@' or angle-addr" : "mail: no angle-addr");
    }
    if (!p.AddrSpec(&addr.address, &err)) return fail(err);
    if (!p.Consume('>')) return fail("mail: unclosed angle-addr");
  }
  if (!p.SkipCfws()) return fail("mail: misformatted parenthetical comment");
  if (!p.Empty()) return fail("mail: expected single address, got " + format::Quote(p.Rest()));
  *out = std::move(addr);
  return true;
}

// A display name is accepted but not examined further; the limits apply to the bare address, in
// bytes. Returns null when all checks pass.
ErrorPtr CheckEmailFormat(const std::string& text) {
  MailAddress parsed;
  std::string err;
  if (!ParseMailAddress(text, &parsed, &err)) return std::make_shared<TextError>(err);
  const std::string& addr = parsed.address;
  if (addr.size() > 254) return std::make_shared<TextError>("email addresses cannot exceed 254 characters");
  size_t at = addr.find('@');
  if (at > 64) return std::make_shared<TextError>("email address local phrase cannot exceed 64 characters");
  return CheckHostnameFormat(addr.substr(at + 1));
}

}  // namespace oskel::validation
