/*
 * Checks how ServeMux picks a route and which status it gives when none fits, by running requests
 * through a small fixed set of routes. The fixture's handlers note their name and captured
 * parameters and answer at once, so a test can read hit, params and the returned response right
 * after Serve.
 */
#include "platform/gateway/mux.h"

#include <gtest/gtest.h>

namespace gw = oskel::gateway;

namespace {

struct Fixture {
  gw::ServeMux mux;
  std::string hit;
  gw::PathParams params;

  Fixture() {
    auto add = [this](std::string method, const char* tmpl, std::string name) {
      mux.Handle(method, gw::Pattern::MustCompile(tmpl),
                 [this, name](const gw::HttpRequest&, const gw::PathParams& p, gw::Responder r) {
                   hit = name;
                   params = p;
                   r(gw::HttpResponse{});
                 });
    };
    add("GET", "/v1/things/{name}", "get");
    add("POST", "/v1/things/{name}:pause", "pause");
    add("DELETE", "/v1/things/{name}", "delete");
    // Added last, so it is tried before the "{name}" route, which would also match this path.
    add("GET", "/v1/things/special", "special");
  }

  gw::HttpResponse Serve(std::string method, std::string target, std::string content_type = "") {
    // Cleared before each request, so an empty hit means no handler ran. params is left as it was.
    hit.clear();
    gw::HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
    gw::HttpResponse out;
    // Not a real status, so a request that gets no response fails the status check.
    out.status = -1;
    mux.ServeHttp(req, [&](gw::HttpResponse r) { out = std::move(r); });
    return out;
  }
};

TEST(ServeMux, Routing) {
  Fixture f;
  struct Case {
    std::string method, target, hit;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/v1/things/a", "get", 200},
           {"GET", "/v1/things/special", "special", 200},  // newer route first
           {"POST", "/v1/things/a:pause", "pause", 200},
           {"DELETE", "/v1/things/a", "delete", 200},
           {"GET", "/v1/things/a:pause", "get", 200},  // verb stays in the variable
           {"PUT", "/v1/things/a", "", 405},
           {"POST", "/v1/things/a", "", 405},
           {"GET", "/v1/things", "", 404},
           {"GET", "/v1/Things/a", "", 404},
           {"GET", "/v1/things/a/", "", 404},
           {"GET", "v1/things/a", "", 400},
           {"GET", "/v1/things/%zz", "", 400},
       }) {
    gw::HttpResponse r = f.Serve(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(f.hit, c.hit) << c.method << " " << c.target;
  }
  // The path is split before it is decoded, so "%2F" ends up as a slash inside one segment.
  f.Serve("GET", "/v1/things/a%2Fb?x=1");
  EXPECT_EQ(f.params["name"], "a/b");
  f.Serve("GET", "/v1/things/a:pause");
  EXPECT_EQ(f.params["name"], "a:pause");
}

TEST(ServeMux, FormPostFallsBackToGet) {
  Fixture f;
  EXPECT_EQ(f.Serve("POST", "/v1/things/a", "application/x-www-form-urlencoded").status, 200);
  EXPECT_EQ(f.hit, "get");
  // The JSON content type rules out the fallback, and the GET route then makes the answer 405.
  EXPECT_EQ(f.Serve("POST", "/v1/things/a", "application/json").status, 405);
}

}  // namespace
