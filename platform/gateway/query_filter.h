// Query-parameter filters of the REST gateway.
//
// A filter is the set of request field paths that query parameters must not
// set (because the path or the body already binds them), stored as a
// double-array trie: an encoding from field-path token to code (0, 1, ... in
// order of first appearance) and two integer arrays, base and check. This
// header is a stable interface: route tables of every API are written against it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::gateway {

class QueryFilter {
 public:
  // The empty filter: excludes nothing.
  QueryFilter() = default;
  // A filter from its stored form (as route tables write it). Any arrays are
  // accepted; lookups are bounds-checked, so a malformed filter can only
  // answer "no", never read out of range.
  QueryFilter(std::map<std::string, int> encoding, std::vector<int> base,
              std::vector<int> check);

  // Builds the double array over dotted field paths ("a", "a.b").
  static QueryFilter FromPaths(const std::vector<std::string>& dotted_paths);
  // The same over paths already split into tokens.
  static QueryFilter FromTokenPaths(const std::vector<std::vector<std::string>>& paths);

  // True when one of the filter's paths is a prefix, token by token, of `tokens`.
  bool HasCommonPrefix(const std::vector<std::string>& tokens) const;
  // The same for a dotted parameter name, split at ".".
  bool Excludes(std::string_view dotted_name) const;

  const std::map<std::string, int>& encoding() const { return encoding_; }
  const std::vector<int>& base() const { return base_; }
  const std::vector<int>& check() const { return check_; }
  bool empty() const { return encoding_.empty(); }

  bool operator==(const QueryFilter&) const = default;

 private:
  std::map<std::string, int> encoding_;
  std::vector<int> base_;
  std::vector<int> check_;
};

// Splits a dotted name at "." ("" gives one empty token).
std::vector<std::string> SplitFieldPath(std::string_view dotted);

}  // namespace oskel::gateway
