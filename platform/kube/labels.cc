/*
 * Parses the text form of a label selector into a list of requirements and tests label sets
 * against them. Parse splits the text at top-level commas and works out each piece's operator, key
 * and values; Matches then needs every requirement to hold. Parse fills a local selector first, so
 * on an error the caller's one stays unchanged.
 */
#include "platform/kube/oskel_kube/labels.h"

#include <algorithm>

#include "platform/text/text.h"

namespace oskel::kube {

namespace {
std::string Trim(const std::string& s) { return std::string(text::Trim(s)); }
// Commas inside parentheses do not split: "a in (x,y),b" gives "a in (x,y)" and "b".
std::vector<std::string> SplitTop(const std::string& s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last piece is added even when empty, so Parse refuses a trailing comma.
  out.push_back(cur);
  return out;
}
}  // namespace

Error Selector::Parse(const std::string& text, Selector* out) {
  Selector sel;
  sel.text_ = text;
  // Blank text yields no requirements, and such a selector matches everything.
  if (Trim(text).empty()) {
    *out = sel;
    return {};
  }
  for (const auto& raw : SplitTop(text)) {
    std::string r = Trim(raw);
    if (r.empty()) return Error::New("unable to parse requirement: empty requirement in " + Quote(text));
    Requirement req;
    size_t p;
    if (r[0] == '!') {
      req.key = Trim(r.substr(1));
      req.op = Op::NotExists;
    } else if ((p = r.find("!=")) != std::string::npos) {
      req.key = Trim(r.substr(0, p));
      req.op = Op::NotEquals;
      req.values = {Trim(r.substr(p + 2))};
    } else if ((p = r.find("==")) != std::string::npos) {
      req.key = Trim(r.substr(0, p));
      req.op = Op::Equals;
      req.values = {Trim(r.substr(p + 2))};
    } else if ((p = r.find('=')) != std::string::npos) {
      req.key = Trim(r.substr(0, p));
      req.op = Op::Equals;
      req.values = {Trim(r.substr(p + 1))};
    } else if ((p = r.find(" notin ")) != std::string::npos || (p = r.find(" in ")) != std::string::npos) {
      // Tells which search set p. In "env notin (a,b)" p is 3, and skipping 7 characters leaves
      // "(a,b)".
      bool notin = r.compare(p, 7, " notin ") == 0;
      req.key = Trim(r.substr(0, p));
      req.op = notin ? Op::NotIn : Op::In;
      std::string set = Trim(r.substr(p + (notin ? 7 : 4)));
      if (set.size() < 2 || set.front() != '(' || set.back() != ')')
        return Error::New("unable to parse requirement: expected a set in " + Quote(r));
      std::string inner = set.substr(1, set.size() - 2);
      size_t start = 0;
      while (true) {
        size_t c = inner.find(',', start);
        // Empty elements are kept, so "()" gives one empty value.
        req.values.push_back(Trim(inner.substr(start, c == std::string::npos ? std::string::npos : c - start)));
        if (c == std::string::npos) break;
        start = c + 1;
      }
    } else {
      req.key = r;
      req.op = Op::Exists;
    }
    // Also catches text without a known operator, such as "foo bar", which the branch above took
    // as a key.
    if (req.key.empty() || req.key.find(' ') != std::string::npos)
      return Error::New("unable to parse requirement: invalid label key in " + Quote(r));
    sel.reqs_.push_back(std::move(req));
  }
  *out = std::move(sel);
  return {};
}

bool Selector::Matches(const Labels& labels) const {
  for (const auto& r : reqs_) {
    // A missing key satisfies the negative operators (NotExists, NotEquals, NotIn) and fails the
    // others.
    auto it = labels.find(r.key);
    bool has = it != labels.end();
    switch (r.op) {
      case Op::Exists:
        if (!has) return false;
        break;
      case Op::NotExists:
        if (has) return false;
        break;
      case Op::Equals:
        if (!has || it->second != r.values[0]) return false;
        break;
      case Op::NotEquals:
        if (has && it->second == r.values[0]) return false;
        break;
      case Op::In:
        if (!has || std::find(r.values.begin(), r.values.end(), it->second) == r.values.end()) return false;
        break;
      case Op::NotIn:
        if (has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end()) return false;
        break;
    }
  }
  return true;
}

}  // namespace oskel::kube
