/*
 * Pins the op-code form that templates compile to, the check that turns such a program into a
 * pattern, and the outcome of matching. The compile cases compare ops and pool number by number,
 * so a change in op order or pool order fails here even if matching would still work. The match
 * cases build a pattern from a template and pass it segments that are already split, with the verb
 * apart. A params map may serve several matches in one test, so its values are read only after a
 * match that succeeded.
 */
#include "platform/gateway/pattern.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace gw = oskel::gateway;

namespace {

// The views point into the strings of `v`, so the vector has to outlive their use. A temporary
// passed inline lives until the end of the full expression, which covers the Match call around it.
std::vector<std::string_view> Segs(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

TEST(CompileTemplate, LiteralsOnly) {
  auto t = gw::CompileTemplate("/apis/oskel.io/v1alpha1/version");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->version, 1);
  // Read in pairs: op 2 pushes a literal, with pool indices 0 to 3 in path order.
  EXPECT_EQ(t->ops, (std::vector<int>{2, 0, 2, 1, 2, 2, 2, 3}));
  EXPECT_EQ(t->pool, (std::vector<std::string>{"apis", "oskel.io", "v1alpha1", "version"}));
  EXPECT_EQ(t->verb, "");
}

TEST(CompileTemplate, VariablesAndVerb) {
  auto t = gw::CompileTemplate(
      "/apis/solvanta.io/v1alpha1/instances/{instance}/namespaces/{namespace}/deployments/"
      "{name=*}:pause");
  ASSERT_TRUE(t);
  // After four literals, {instance} becomes 1,0 4,1 5,4: push a segment, join one entry, pop it
  // into the variable named by pool[4]. The same triple returns for the other two variables, with
  // names at 6 and 8.
  EXPECT_EQ(t->ops, (std::vector<int>{2, 0, 2, 1, 2, 2, 2, 3, 1, 0, 4, 1, 5, 4, 2, 5, 1, 0, 4, 1,
                                      5, 6, 2, 7, 1, 0, 4, 1, 5, 8}));
  EXPECT_EQ(t->pool, (std::vector<std::string>{"apis", "solvanta.io", "v1alpha1", "instances",
                                               "instance", "namespaces", "namespace",
                                               "deployments", "name"}));
  EXPECT_EQ(t->verb, "pause");
  auto p = gw::Pattern::New(*t);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->vars(), (std::vector<std::string>{"instance", "namespace", "name"}));
  // This is the peak depth, not the final one: four literals, `namespaces`, `deployments` and the
  // pushed segment of {name} make 7. A capture pops its entry, so the earlier variables add
  // nothing.
  EXPECT_EQ(p->stack_size(), 7);

  // {name} and {name=*} compile alike; only the verb differs.
  auto get = gw::CompileTemplate(
      "/apis/solvanta.io/v1alpha1/instances/{instance}/namespaces/{namespace}/deployments/{name}");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->ops, t->ops);
  EXPECT_EQ(get->pool, t->pool);
  EXPECT_EQ(get->verb, "");
}

TEST(CompileTemplate, PoolHoldsEachTextOnce) {
  // The literal "namespace" and the variable {namespace} share one entry.
  auto t = gw::CompileTemplate("/apis/t.io/v1/clusters/{cluster}/namespace/{namespace}/pod/{name}/log");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->pool, (std::vector<std::string>{"apis", "t.io", "v1", "clusters", "cluster",
                                               "namespace", "pod", "name", "log"}));
  // Index 5 appears in both roles: 2,5 pushes the literal and 5,5 captures into the variable.
  EXPECT_EQ(t->ops, (std::vector<int>{2, 0, 2, 1, 2, 2, 2, 3, 1, 0, 4, 1, 5, 4, 2, 5, 1, 0, 4, 1,
                                      5, 5, 2, 6, 1, 0, 4, 1, 5, 7, 2, 8}));
}

TEST(CompileTemplate, WildcardsAndMultiSegmentVariables) {
  auto t = gw::CompileTemplate("/v1/{name=shelves/*/books/**}/x");
  ASSERT_TRUE(t);
  // The four segments inside the braces are pushed first, then 4,4 joins them and 5,3 captures the
  // result. The variable name enters the pool after the literals of its own value, hence 3, after
  // `books` at 2.
  EXPECT_EQ(t->ops, (std::vector<int>{2, 0, 2, 1, 1, 0, 2, 2, 3, 0, 4, 4, 5, 3, 2, 4}));
  EXPECT_EQ(t->pool, (std::vector<std::string>{"v1", "shelves", "books", "name", "x"}));
  auto p = gw::Pattern::New(*t);
  ASSERT_TRUE(p);
  // Only `x` follows the `**`; the join and the capture between them use up no path segment.
  EXPECT_EQ(p->tail_len(), 1);
  EXPECT_EQ(p->ToString(), "/v1/{name=shelves/*/books/**}/x");
}

TEST(CompileTemplate, Rejects) {
  for (const char* bad : {"", "v1/a", "/", "/v1//a", "/v1/a/", "/v1/{a", "/v1/a}", "/v1/{a.}",
                          "/v1/{1a}", "/v1/{a={b}}", "/v1/**/**", "/v1/a*", "/v1/{a}b",
                          "/v1/a:", "/v1/a b", "/v1/%zz", "/v1/%4"}) {
    std::string error;
    EXPECT_FALSE(gw::CompileTemplate(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(PatternCheck, RejectsWithInvalidPattern) {
  struct Case {
    int version;
    std::vector<int> ops;
  };
  // Two entries make 0 and 1 the valid indices, so operand 2 is the first one past the end.
  const std::vector<std::string> pool = {"a", "b"};
  // Each row breaks one rule and keeps the others, so a wrongly accepted row points at its rule.
  // For instance, 1,0 before 5,7 puts an entry on the stack, which leaves the name index as the
  // only reason to reject.
  for (const Case& c : std::vector<Case>{
           {2, {2, 0}},               // version
           {1, {2}},                  // odd length
           {1, {2, 2}},               // literal out of pool
           {1, {2, -1}},              // negative operand
           {1, {1, 0, 5, 7}},         // capture name out of pool
           {1, {5, 0}},               // capture on an empty stack
           {1, {1, 0, 4, 2}},         // concat more than the stack holds
           {1, {1, 0, 4, 0}},         // concat of nothing
           {1, {3, 0, 3, 0}},         // two multi-segment wildcards
           {1, {9, 0}},               // unknown op
       }) {
    std::string error;
    EXPECT_FALSE(gw::Pattern::New(c.version, c.ops, pool, "", &error));
    EXPECT_EQ(error, "invalid pattern");
  }
  // The no-op's operand 99 lies outside the pool and is still accepted, because the op is dropped.
  auto ok = gw::Pattern::New(1, {0, 99, 2, 0, 1, 0, 4, 1, 5, 1}, pool, "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ops().size(), 4u);  // the no-op is dropped
  EXPECT_EQ(ok->ops()[3].operand, 0);  // capture operand is the variable index
  EXPECT_EQ(ok->vars(), (std::vector<std::string>{"b"}));
}

TEST(PatternDeathTest, MustNewEndsTheProcess) {
  // EXPECT_EXIT runs the block in a child process, so the logger swap does not reach other tests.
  // The swap is needed because the expected text is looked for in stderr, while spdlog's default
  // logger writes to stdout.
  EXPECT_EXIT(
      {
        spdlog::set_default_logger(spdlog::stderr_logger_mt("stderr"));
        gw::Pattern::MustNew(1, {2, 5}, {"a"}, "");
      },
      ::testing::ExitedWithCode(1),
              "Pattern initialization failed: invalid pattern");
}

TEST(PatternMatch, LiteralsAreExactAndCaseSensitive) {
  auto p = gw::Pattern::MustCompile("/apis/oskel.io/v1alpha1/version");
  gw::PathParams params;
  std::vector<std::string> ok = {"apis", "oskel.io", "v1alpha1", "version"};
  EXPECT_EQ(p.Match(Segs(ok), "", &params), gw::MatchResult::kMatch);
  // In order: a change of case, an extra empty segment, a missing segment, and `%6E`, which would
  // decode to `n`. The last one shows that literals are compared with the raw text.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"apis", "oskel.io", "v1alpha1", "Version"},
           {"apis", "oskel.io", "v1alpha1", "version", ""},
           {"apis", "oskel.io", "v1alpha1"},
           {"apis", "oskel.io", "v1alpha1", "versio%6E"}}) {
    EXPECT_EQ(p.Match(Segs(bad), "", &params), gw::MatchResult::kNoMatch);
  }
}

TEST(PatternMatch, VariablesDecodeWithinOneSegment) {
  auto p = gw::Pattern::MustCompile("/v1/clusters/{cluster}/deployments/{name}:pause");
  // The path is split before decoding, so `%2F` puts a slash into the value without starting a new
  // segment.
  std::vector<std::string> segs = {"v1", "clusters", "a%2Fb", "deployments", "web%20x"};
  gw::PathParams params;
  ASSERT_EQ(p.Match(Segs(segs), "pause", &params), gw::MatchResult::kMatch);
  EXPECT_EQ(params["cluster"], "a/b");
  EXPECT_EQ(params["name"], "web x");
  EXPECT_EQ(p.Match(Segs(segs), "", &params), gw::MatchResult::kNoMatch);
  EXPECT_EQ(p.Match(Segs(segs), "resume", &params), gw::MatchResult::kNoMatch);
  // From here `segs` is changed step by step, and each step builds on the one before. Segs is
  // called anew each time because views taken earlier may no longer fit the changed strings.
  segs[2] = "a%zz";
  EXPECT_EQ(p.Match(Segs(segs), "pause", &params), gw::MatchResult::kMalformedEscape);
  // A malformed escape under a variable is reported though a later literal
  // or the segment count misses; a literal that misses before it is not.
  segs[3] = "pods";
  EXPECT_EQ(p.Match(Segs(segs), "pause", &params), gw::MatchResult::kMalformedEscape);
  segs.pop_back();
  EXPECT_EQ(p.Match(Segs(segs), "pause", &params), gw::MatchResult::kMalformedEscape);
  // The literal `clusters` now misses ahead of the bad escape in the third segment, so the result
  // turns into a plain miss.
  segs[1] = "nodes";
  EXPECT_EQ(p.Match(Segs(segs), "pause", &params), gw::MatchResult::kNoMatch);
  auto tail = gw::Pattern::MustCompile("/v1/{path=**}/end");
  EXPECT_EQ(tail.Match(Segs({"v1", "a", "b%zz", "other"}), "", &params), gw::MatchResult::kMalformedEscape);
  EXPECT_EQ(tail.Match(Segs({"v1", "a", "b", "other"}), "", &params), gw::MatchResult::kNoMatch);
  EXPECT_EQ(tail.Match(Segs({"v1", "a", "b%2F", "end"}), "", &params), gw::MatchResult::kMatch);
  // Each segment is decoded on its own and then joined: `a` and `b/` give `a/b/`.
  EXPECT_EQ(params["path"], "a/b/");
}

TEST(PatternMatch, VerbStaysInLastSegmentOfVerblessPattern) {
  auto p = gw::Pattern::MustCompile("/v1/things/{name}");
  std::vector<std::string> segs = {"v1", "things", "a"};
  gw::PathParams params;
  ASSERT_EQ(p.Match(Segs(segs), "b", &params), gw::MatchResult::kMatch);
  EXPECT_EQ(params["name"], "a:b");
}

TEST(PatternMatch, MultiSegmentWildcardLeavesTheTail) {
  auto p = gw::Pattern::MustCompile("/v1/{path=**}/meta");
  gw::PathParams params;
  std::vector<std::string> segs = {"v1", "a", "b", "c", "meta"};
  ASSERT_EQ(p.Match(Segs(segs), "", &params), gw::MatchResult::kMatch);
  // Of five segments, `v1` takes the first and the tail `meta` the last, which leaves three for
  // the wildcard.
  EXPECT_EQ(params["path"], "a/b/c");
  // One segment cannot satisfy the two literals, whatever the wildcard takes.
  std::vector<std::string> short_segs = {"v1"};
  EXPECT_EQ(p.Match(Segs(short_segs), "", &params), gw::MatchResult::kNoMatch);
}

}  // namespace
