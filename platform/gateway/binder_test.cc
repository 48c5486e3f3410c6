/*
 * Checks request binding end to end: a path template becomes a route, the request path is matched
 * against it, and the resulting path variables go to BindRequest with the request. The assertions
 * then read the bound message or compare the exact error text. No server runs. The cases cover
 * each source alone, and the precedence and merging when several sources name the same field.
 */
#include "platform/gateway/binder.h"
#include "platform/gateway/mux.h"

#include <gtest/gtest.h>

#include "gatewaytest/bind.pb.h"

namespace gw = oskel::gateway;
namespace t = oskel::gatewaytest;

namespace {

// The default filter is present but empty, so query parameters are bound and none is held back.
// Passing std::nullopt turns query binding off altogether.
gw::Route RouteOf(const std::string& tmpl, std::string body = "",
                  std::optional<gw::QueryFilter> filter = gw::QueryFilter()) {
  // The method is fixed to GET because Bind never compares it; the tests send POST requests
  // through the same routes.
  return gw::MakeRoute("GET", tmpl, "/oskel.gatewaytest.S/M", std::move(body), std::move(filter),
                       "oskel.gatewaytest.BindRequest", "oskel.gatewaytest.BindRequest");
}

gw::HttpRequest Req(std::string target, std::string method = "GET", std::string body = "",
                    std::string content_type = "") {
  gw::HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
  return r;
}

// Matches the request against the route, then binds.
grpc::Status Bind(const gw::Route& route, const gw::HttpRequest& req, t::BindRequest* out) {
  std::vector<std::string_view> segs;
  std::string_view verb;
  // The segments and verb are string views, so the path is kept in a local string for as long as
  // they are used.
  std::string path(req.Path());
  EXPECT_TRUE(gw::SplitRequestPath(path, &segs, &verb));
  gw::PathParams params;
  EXPECT_EQ(route.pattern.Match(segs, verb, &params), gw::MatchResult::kMatch) << path;
  return gw::BindRequest(route, params, req, out);
}

TEST(Binder, QueryScalarsOfEveryKind) {
  t::BindRequest m;
  auto st = Bind(RouteOf("/v1/x"),
                 Req("/v1/x?cluster=c1&pageSize=20&big=-9000000000&small=7&ratio=0.25&f=1.5"
                     "&flag=true&blob=aGk%3D&kind=pods&inner.name=n&inner.count=3&tags=a&tags=b"
                     "&kinds=1&kinds=deployments&labels%5Bx%5D=5&a=one&limit=9"
                     "&since=2024-01-02T03:04:05Z&ubig=18446744073709551615&unknown=1"),
                 &m);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(m.cluster(), "c1");
  EXPECT_EQ(m.page_size(), 20);
  EXPECT_EQ(m.big(), -9000000000);
  EXPECT_EQ(m.small(), 7u);
  EXPECT_EQ(m.ratio(), 0.25);
  EXPECT_EQ(m.f(), 1.5f);
  EXPECT_TRUE(m.flag());
  // Two decodings apply: the URL escape turns aGk%3D into aGk=, and base64 turns that into "hi".
  EXPECT_EQ(m.blob(), "hi");
  EXPECT_EQ(m.kind(), t::pods);
  EXPECT_EQ(m.inner().name(), "n");
  EXPECT_EQ(m.inner().count(), 3);
  EXPECT_EQ(m.tags_size(), 2);
  // The list mixes both spellings of an enum value, the number 1 and the name deployments, and
  // keeps their order.
  ASSERT_EQ(m.kinds_size(), 2);
  EXPECT_EQ(m.kinds(1), t::deployments);
  // The escaped key reads labels[x], which addresses the map entry x.
  EXPECT_EQ(m.labels().at("x"), 5);
  EXPECT_EQ(m.a(), "one");
  // The field is a wrapper message, yet the query gives it as the bare number 9.
  EXPECT_EQ(m.limit().value(), 9);
  EXPECT_EQ(m.since().seconds(), 1704164645);
  // This is the largest 64-bit unsigned value, so it would fail if parsing went through a signed
  // type or a double.
  EXPECT_EQ(m.ubig(), 18446744073709551615ull);
}

TEST(Binder, QueryErrors) {
  struct Case {
    std::string query, message;
  };
  // Messages are compared in full because clients see them. The f=1e99 case fits a double but not
  // a float, and kind=Pods shows that enum names are case-sensitive.
  for (const Case& c : std::vector<Case>{
           {"kind=3", R"(parsing field "kind": "3" is not a valid value)"},
           {"kind=Pods", R"(parsing field "kind": "Pods" is not a valid value)"},
           {"page_size=1&page_size=2", R"(too many values for field "page_size": 1, 2)"},
           {"page_size=x", R"(parsing field "page_size": strconv.ParseInt: parsing "x": invalid syntax)"},
           {"page_size=99999999999",
            R"(parsing field "page_size": strconv.ParseInt: parsing "99999999999": value out of range)"},
           {"small=-1", R"(parsing field "small": strconv.ParseUint: parsing "-1": invalid syntax)"},
           {"flag=yes", R"(parsing field "flag": strconv.ParseBool: parsing "yes": invalid syntax)"},
           {"f=1e99", R"(parsing field "f": strconv.ParseFloat: parsing "1e99": value out of range)"},
           {"name=%C3%28", R"(parsing field "name": invalid UTF-8 in "\xc3(")"},
           {"blob=***", R"(parsing field "blob": illegal base64 data in "***")"},
           {"tags=a&kinds=9", R"(parsing list "kinds": "9" is not a valid value)"},
           {"a=1&b=2", R"(field already set for oneof "choice")"},
           {"cluster.x=1", R"(invalid path: "cluster" is not a message)"},
           {"labels%5Bk%5D=z", R"(parsing map value "labels": strconv.ParseInt: parsing "z": invalid syntax)"},
           {"x=%", R"(invalid URL escape "%")"},
           {"x=1;y=2", "invalid semicolon separator in query"},
       }) {
    // A fresh message for each case keeps a value from one query, such as a set oneof member, from
    // causing the error of the next.
    t::BindRequest m;
    auto st = Bind(RouteOf("/v1/x"), Req("/v1/x?" + c.query), &m);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.query;
    EXPECT_EQ(st.error_message(), c.message) << c.query;
  }
}

TEST(Binder, PathVariablesWinAndDecodeInOneSegment) {
  // The filter covers the path variables (under both names), so the query
  // cannot set them; path variables are bound last in any case.
  auto route = RouteOf("/v1/clusters/{cluster}/things/{name}:pause", "",
                       gw::QueryFilter::FromPaths({"cluster", "name"}));
  t::BindRequest m;
  // The escaped slash in a%2Fb must not split the segment: matching sees one segment, and decoding
  // then gives "a/b". The :pause suffix is the verb and does not become part of name.
  auto st = Bind(route, Req("/v1/clusters/a%2Fb/things/x%20y:pause?cluster=evil&name=evil&page_size=2"), &m);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(m.cluster(), "a/b");
  EXPECT_EQ(m.name(), "x y");
  EXPECT_EQ(m.page_size(), 2);

  // Even with an empty filter the path wins.
  t::BindRequest m2;
  // Nothing is filtered here, so the query first sets cluster to "evil" and the later path pass
  // replaces it with "c".
  st = Bind(RouteOf("/v1/clusters/{cluster}"), Req("/v1/clusters/c?cluster=evil"), &m2);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(m2.cluster(), "c");

  // JSON names of filtered fields are filtered too.
  t::BindRequest m3;
  st = Bind(RouteOf("/v1/p/{page_size}", "", gw::QueryFilter::FromPaths({"page_size"})),
            Req("/v1/p/5?pageSize=9"), &m3);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(m3.page_size(), 5);
}

TEST(Binder, PathVariableErrors) {
  t::BindRequest m;
  auto st = Bind(RouteOf("/v1/k/{kind}"), Req("/v1/k/widgets"), &m);
  EXPECT_EQ(st.error_message(), "type mismatch, parameter: kind, error: widgets is not valid");
  // The message from the failed call is reused, which shows that the earlier error does not block
  // a later successful bind.
  st = Bind(RouteOf("/v1/k/{kind}"), Req("/v1/k/pods"), &m);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(m.kind(), t::pods);
  // The escape %ff is well formed but decodes to a single byte that is not valid UTF-8, which a
  // string field refuses.
  st = Bind(RouteOf("/v1/n/{name}"), Req("/v1/n/%ff"), &m);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // BindRequest is called directly because a successful match through Bind would supply the
  // variable.
  gw::PathParams none;
  st = gw::BindRequest(RouteOf("/v1/n/{name}"), none, Req("/v1/n/x"), &m);
  EXPECT_EQ(st.error_message(), "missing parameter name");
}

TEST(Binder, BodyStarAndBodyField) {
  // With no filter the query's name=ignored is never read, so name comes from the body. The body
  // also sets cluster, which the path then overwrites with "c1".
  auto route = RouteOf("/v1/clusters/{cluster}", "*", std::nullopt);
  t::BindRequest m;
  auto st = Bind(route, Req("/v1/clusters/c1?name=ignored", "POST",
                            R"({"cluster":"body","name":"n","pageSize":3,"unknownField":1})"),
                 &m);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(m.cluster(), "c1");
  EXPECT_EQ(m.name(), "n");
  EXPECT_EQ(m.page_size(), 3);

  t::BindRequest bad;
  // The JSON is cut off after the key, so this is a parse error, unlike the empty body below,
  // which is accepted.
  st = Bind(route, Req("/v1/clusters/c1", "POST", R"({"name":)"), &bad);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  t::BindRequest empty;
  EXPECT_TRUE(Bind(route, Req("/v1/clusters/c1", "POST", ""), &empty).ok());

  // Only inner is read from the body, so the other fields stay open to the query and the path.
  auto inner = RouteOf("/v1/clusters/{cluster}", "inner", gw::QueryFilter());
  t::BindRequest mi;
  st = Bind(inner, Req("/v1/clusters/c1?page_size=4", "POST", R"({"name":"in","count":2})"), &mi);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(mi.inner().name(), "in");
  EXPECT_EQ(mi.inner().count(), 2);
  EXPECT_EQ(mi.page_size(), 4);
}

TEST(Binder, FormPostBindsBodyAndQuery) {
  t::BindRequest m;
  // The route has no body field, so the body is read as form data and not as JSON. The plus sign
  // in form+c decodes to a space.
  auto st = Bind(RouteOf("/v1/x"),
                 Req("/v1/x?name=q", "POST", "cluster=form+c&tags=1", "application/x-www-form-urlencoded"),
                 &m);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(m.cluster(), "form c");
  EXPECT_EQ(m.name(), "q");
  // Form and query values of one key count together.
  t::BindRequest m2;
  st = Bind(RouteOf("/v1/x"),
            Req("/v1/x?kind=1", "POST", "kind=2", "application/x-www-form-urlencoded; charset=utf-8"),
            &m2);
  // The body's value is listed first because the body is parsed before the query.
  EXPECT_EQ(st.error_message(), R"(too many values for field "kind": 2, 1)");
}

TEST(Binder, NoFilterIgnoresTheQuery) {
  t::BindRequest m;
  // kind=bad would be an error if it were parsed, so an OK status proves that the query was
  // skipped.
  auto st = Bind(RouteOf("/v1/x", "", std::nullopt), Req("/v1/x?cluster=c&kind=bad"), &m);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(m.cluster(), "");
}

}  // namespace
