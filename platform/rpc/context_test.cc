// CallContext metadata: keys are kept lower-case and found by any spelling.

#include "platform/rpc/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using oskel::rpc::CallContext;

// Adds one key in two spellings beside two others, then checks that the full map and the three
// lookups agree.
TEST(CallContext, MetadataKeysAreLowerCaseAndFoundByAnySpelling) {
  CallContext ctx;
  EXPECT_FALSE(ctx.HasMetadata());
  ctx.AddMetadata("X-Trace", "1");
  ctx.AddMetadata("authorization", "Bearer a");
  // A repeated key adds a second value and does not replace the first.
  ctx.AddMetadata("x-trace", "2");
  ctx.AddMetadata("X-TRACE-ID", "3");
  EXPECT_TRUE(ctx.HasMetadata());

  std::vector<std::string> keys;
  for (const auto& [k, v] : ctx.AllMetadata()) keys.push_back(k);
  // A key sorts before a longer one that starts with it, so both x-trace entries precede
  // x-trace-id.
  EXPECT_EQ(keys, (std::vector<std::string>{"authorization", "x-trace", "x-trace", "x-trace-id"}));

  // An empty list stands for a key that must not be found; x-trac shows that the beginning of a
  // key is no match.
  struct Case {
    const char* key;
    std::vector<std::string> values;
  } cases[] = {
      {"x-trace", {"1", "2"}},  // in the order they were added
      {"X-Trace", {"1", "2"}},
      {"AUTHORIZATION", {"Bearer a"}},
      {"x-trace-id", {"3"}},
      {"x-trac", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctx.MetadataValues(c.key), c.values) << c.key;
    const std::string* first = ctx.FirstMetadata(c.key);
    if (c.values.empty()) {
      EXPECT_EQ(first, nullptr) << c.key;
      EXPECT_FALSE(ctx.Metadata(c.key).has_value()) << c.key;
    } else {
      // Must be an assertion that stops the test, since the next line dereferences the pointer.
      ASSERT_NE(first, nullptr) << c.key;
      EXPECT_EQ(*first, c.values.front()) << c.key;
      EXPECT_EQ(ctx.Metadata(c.key), c.values.front()) << c.key;
    }
  }
}

}  // namespace
