// Fuzzes the template compiler, the pattern check and matching.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/gateway/pattern.h"
#include "platform/gateway/query_filter.h"

namespace gw = oskel::gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  // 1. The text as a template: a compiled template always passes the check
  //    and prints back to a template that compiles to the same pattern.
  if (auto t = gw::CompileTemplate(text)) {
    auto p = gw::Pattern::New(*t);
    if (!p) std::abort();
    auto again = gw::CompileTemplate(p->ToString());
    if (!again) std::abort();
    auto p2 = gw::Pattern::New(*again);
    if (!p2 || p2->ops() != p->ops() || p2->vars() != p->vars() || p2->verb() != p->verb())
      std::abort();
  }

  // 2. The bytes as an op list over a small pool, matched against the text's segments.
  std::vector<int> ops;
  for (size_t i = 0; i + 1 < size && i < 64; i += 2)
    ops.push_back(static_cast<int8_t>(data[i]) % 8), ops.push_back(static_cast<int8_t>(data[i + 1]) % 6);
  if (auto p = gw::Pattern::New(1, ops, {"a", "b", "c", "d"}, size % 3 == 0 ? "v" : "")) {
    std::vector<std::string_view> segs;
    std::string_view rest(text);
    while (!rest.empty() && segs.size() < 32) {
      size_t slash = rest.find('/');
      segs.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    gw::PathParams params;
    (void)p->Match(segs, size % 2 ? "v" : "", &params);
    (void)p->ToString();
  }

  // 3. Filters: arbitrary stored arrays answer without reading out of range.
  std::vector<int> base, check;
  for (size_t i = 0; i < size && i < 32; ++i) (i % 2 ? base : check).push_back(static_cast<int8_t>(data[i]));
  gw::QueryFilter f({{"a", 0}, {"b", 1}, {"", 2}}, base, check);
  (void)f.Excludes(text);
  return 0;
}
