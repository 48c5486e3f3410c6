/*
 * Stores a set of token paths as a double-array trie and looks parameter names up in it. The child
 * of node i for code c sits at base[i] + c, and belongs to i only if check there equals i + 1; a
 * check of 0 marks a free slot. A path's end is a child too, under a terminator code equal to the
 * number of distinct tokens. Building and lookup must agree on these rules, because route tables
 * may also supply the arrays directly.
 */
#include "platform/gateway/query_filter.h"

#include <algorithm>
#include <functional>

namespace oskel::gateway {

// Gives at least one token and keeps empty ones: `a..b` becomes `a`, an empty token and `b`.
std::vector<std::string> SplitFieldPath(std::string_view dotted) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(dotted.substr(start));
      return out;
    }
    out.emplace_back(dotted.substr(start, dot - start));
    start = dot + 1;
  }
}

QueryFilter::QueryFilter(std::map<std::string, int> encoding, std::vector<int> base,
                         std::vector<int> check)
    : encoding_(std::move(encoding)), base_(std::move(base)), check_(std::move(check)) {}

QueryFilter QueryFilter::FromPaths(const std::vector<std::string>& dotted_paths) {
  std::vector<std::vector<std::string>> paths;
  paths.reserve(dotted_paths.size());
  for (const auto& p : dotted_paths) paths.push_back(SplitFieldPath(p));
  return FromTokenPaths(paths);
}

QueryFilter QueryFilter::FromTokenPaths(const std::vector<std::vector<std::string>>& paths) {
  std::map<std::string, int> encoding;
  int next = 0;
  for (const auto& path : paths)
    for (const auto& token : path)
      if (encoding.emplace(token, next).second) ++next;
  if (paths.empty()) return QueryFilter();

  // One above the highest token code. HasCommonPrefix derives the same number from the size of the
  // encoding, so the encoding must hold nothing but tokens.
  const int terminator = next;
  std::vector<std::vector<int>> seqs;
  for (const auto& path : paths) {
    std::vector<int> seq;
    for (const auto& token : path) seq.push_back(encoding.at(token));
    seq.push_back(terminator);
    seqs.push_back(std::move(seq));
  }
  // Sorting puts sequences with a shared prefix next to each other, which lets `place` describe a
  // node by a range of indices.
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());

  std::vector<int> base;
  std::vector<int> check;
  auto ensure = [&](size_t pos) {
    while (pos >= check.size()) {
      size_t n = check.size() * 2 + 1;
      check.resize(n, 0);
      base.resize(n, 0);
    }
  };
  auto check_at = [&](size_t pos) { return pos < check.size() ? check[pos] : 0; };

  // Places the node at `pos` whose sequences (all sharing the first `depth`
  // codes) are seqs[lo, hi).
  std::function<void(size_t, size_t, size_t, size_t)> place = [&](size_t pos, size_t depth,
                                                                    size_t lo, size_t hi) {
    std::vector<int> children;
    for (size_t i = lo; i < hi; ++i) {
      int c = seqs[i][depth];
      if (children.empty() || children.back() != c) children.push_back(c);
    }
    // Takes the smallest offset at which the slots of all children are free. Starting at 1 keeps
    // children off slot 0, the root, whose check stays 0.
    size_t b = 1;
    while (true) {
      bool free = true;
      for (int c : children)
        if (check_at(b + static_cast<size_t>(c)) != 0) { free = false; break; }
      if (free) break;
      ++b;
    }
    ensure(pos);
    base[pos] = static_cast<int>(b);
    // All children are claimed before any is descended into; otherwise a grandchild could take a
    // sibling's slot. The + 1 lets the root, at 0, own children without looking like a free slot.
    for (int c : children) {
      ensure(b + static_cast<size_t>(c));
      check[b + static_cast<size_t>(c)] = static_cast<int>(pos) + 1;
    }
    size_t i = lo;
    while (i < hi) {
      int c = seqs[i][depth];
      size_t j = i;
      while (j < hi && seqs[j][depth] == c) ++j;
      // A terminator is a leaf: its sequence has no code at the next depth.
      if (c != terminator) place(b + static_cast<size_t>(c), depth + 1, i, j);
      i = j;
    }
  };
  place(0, 0, 0, seqs.size());

  // Cuts the spare room left by growing in steps of 1, 3, 7 and so on, so equal path lists give
  // equal arrays.
  size_t last = 0;
  for (size_t i = 0; i < check.size(); ++i)
    if (check[i] != 0) last = i;
  check.resize(last + 1);
  base.resize(last + 1);
  return QueryFilter(std::move(encoding), std::move(base), std::move(check));
}

bool QueryFilter::HasCommonPrefix(const std::vector<std::string>& tokens) const {
  if (base_.empty() || check_.empty()) return false;
  const long n = static_cast<long>(encoding_.size());
  // Out-of-range reads give -1, which can never equal i + 1 because i is never negative.
  auto base_at = [&](long i) -> long {
    return i >= 0 && i < static_cast<long>(base_.size()) ? base_[static_cast<size_t>(i)] : -1;
  };
  auto check_at = [&](long i) -> long {
    return i >= 0 && i < static_cast<long>(check_.size()) ? check_[static_cast<size_t>(i)] : -1;
  };
  long i = 0;
  for (const auto& token : tokens) {
    auto it = encoding_.find(token);
    if (it == encoding_.end()) break;
    long b = base_at(i);
    if (b < 0) return false;
    long j = b + it->second;
    if (check_at(j) != i + 1) break;
    i = j;
  }
  long b = base_at(i);
  if (b < 0) return false;
  // For a filter of just `id`, the token leads to node 1; base 1 plus n = 1 gives slot 2, whose
  // check of 2 equals i + 1.
  long t = b + n;
  return check_at(t) == i + 1;
}

bool QueryFilter::Excludes(std::string_view dotted_name) const {
  return HasCommonPrefix(SplitFieldPath(dotted_name));
}

}  // namespace oskel::gateway
