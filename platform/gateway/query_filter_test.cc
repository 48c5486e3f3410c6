/*
 * Fixes the exact arrays the filter builder produces and the answers lookups give, for built,
 * stored and ill-fitting filters. The array values matter in themselves, since stored filters are
 * compared with built ones member by member.
 */
#include "platform/gateway/query_filter.h"

#include <gtest/gtest.h>

namespace gw = oskel::gateway;

namespace {

TEST(QueryFilter, DoubleArrayShapes) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<int> base, check;
  };
  // In the second row the codes are 0 and 1 and the terminator is 2. The root's children take
  // slots 1 and 2; node 1 ends at 1 + 2 = 3, and node 2, finding 3 taken, moves to base 2 and slot
  // 4.
  for (const Case& c : std::vector<Case>{
           {{}, {}, {}},
           {{"id"}, {1, 1, 0}, {0, 1, 2}},
           {{"workspace_id", "workspaceId"}, {1, 1, 2, 0, 0}, {0, 1, 1, 2, 3}},
           {{"cluster", "namespace", "name"}, {1, 1, 2, 3, 0, 0, 0}, {0, 1, 1, 1, 2, 3, 4}},
       }) {
    auto f = gw::QueryFilter::FromPaths(c.paths);
    EXPECT_EQ(f.base(), c.base);
    EXPECT_EQ(f.check(), c.check);
    // Holds because each path here is a single token and none repeats.
    EXPECT_EQ(f.encoding().size(), c.paths.size());
    for (size_t i = 0; i < c.paths.size(); ++i)
      EXPECT_EQ(f.encoding().at(c.paths[i]), static_cast<int>(i));
  }
}

TEST(QueryFilter, CommonPrefixTest) {
  auto f = gw::QueryFilter::FromPaths({"instance", "cluster", "namespace"});
  EXPECT_TRUE(f.Excludes("instance"));
  EXPECT_TRUE(f.Excludes("instance.x"));
  EXPECT_TRUE(f.Excludes("namespace"));
  EXPECT_FALSE(f.Excludes("x.instance"));
  // Tokens are compared whole, so `name` does not run into `namespace`.
  EXPECT_FALSE(f.Excludes("name"));
  EXPECT_FALSE(f.Excludes(""));

  auto nested = gw::QueryFilter::FromPaths({"a.b"});
  EXPECT_TRUE(nested.Excludes("a.b"));
  EXPECT_TRUE(nested.Excludes("a.b.c"));
  // The walk stops at node `a`, where no path ends.
  EXPECT_FALSE(nested.Excludes("a"));
  EXPECT_FALSE(nested.Excludes("a.c"));

  EXPECT_FALSE(gw::QueryFilter().Excludes("anything"));
  EXPECT_FALSE(gw::QueryFilter().Excludes(""));
}

TEST(QueryFilter, StoredFormMatchesBuiltForm) {
  gw::QueryFilter stored({{"cluster", 0}, {"namespace", 1}, {"name", 2}}, {1, 1, 2, 3, 0, 0, 0},
                         {0, 1, 1, 1, 2, 3, 4});
  EXPECT_EQ(stored, gw::QueryFilter::FromPaths({"cluster", "namespace", "name"}));
  EXPECT_TRUE(stored.Excludes("name"));
}

TEST(QueryFilter, MalformedArraysNeverReadOutOfRange) {
  // Encodings and arrays that do not fit together answer "no".
  for (const gw::QueryFilter& f : {
           // The rows with codes 7 and -5 compute slots 8 and -4, both outside the array. The last
           // row does reach node 1, but its base of 9 sends the terminator check to slot 10.
           gw::QueryFilter({{"a", 0}}, {}, {}),
           gw::QueryFilter({{"a", 0}}, {1}, {}),
           gw::QueryFilter({{"a", 0}}, {}, {0, 1, 2}),
           gw::QueryFilter({{"a", 7}}, {1, 1, 0}, {0, 1, 2}),
           gw::QueryFilter({{"a", -5}}, {1, 1, 0}, {0, 1, 2}),
           gw::QueryFilter({{"a", 0}}, {1000, -3, 0}, {0, 1, 2}),
           gw::QueryFilter({{"a", 0}}, {1, 9}, {0, 1}),
       }) {
    EXPECT_FALSE(f.Excludes("a"));
    EXPECT_FALSE(f.Excludes("a.b"));
  }
}

}  // namespace
