#pragma once

// Test helpers over route tables: a service's table against rows written
// from its schema, binding a REST request to the request message of its
// route, and the compiled form of a pattern as pairs.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gateway/binder.h"
#include "platform/gateway/http.h"
#include "platform/gateway/pattern.h"
#include "platform/gateway/route.h"

namespace pravix::routes::testing {

// One route as the schema's HttpRule states it.
struct RouteRow {
  const char* method;
  const char* verb;
  const char* path;  // under /apis/pravix.io/v1alpha1/
  const char* body;
  bool query;  // binds fields from the query
};

// Checks `routes` against `table` in order, the gRPC methods under
// `service` ("/v1alpha1.group.Group/"), none with a custom verb. Returns how
// many routes bind fields from the query.
inline int CheckRouteTable(const std::vector<oskel::gateway::Route>& routes, const std::string& service,
                           const std::vector<RouteRow>& table) {
  EXPECT_EQ(routes.size(), table.size());
  int filters = 0;
  for (size_t i = 0; i < std::min(routes.size(), table.size()); ++i) {
    const auto& r = routes[i];
    const auto& w = table[i];
    SCOPED_TRACE(w.method);
    EXPECT_EQ(r.grpc_method, service + w.method);
    EXPECT_EQ(r.http_method, w.verb);
    EXPECT_EQ(r.path_template, std::string("/apis/pravix.io/v1alpha1/") + w.path);
    EXPECT_EQ(r.body_field, w.body);
    EXPECT_EQ(r.query_filter.has_value(), w.query);
    EXPECT_TRUE(r.pattern.verb().empty());
    filters += r.query_filter.has_value();
  }
  return filters;
}

inline std::vector<std::pair<int, int>> OpPairs(const oskel::gateway::Pattern& p) {
  std::vector<std::pair<int, int>> out;
  // The checked pattern renumbers capture operands; report them as pool indexes.
  for (const auto& op : p.ops()) {
    int operand = op.operand;
    if (op.code == oskel::gateway::OpCode::kCapture) {
      const std::string& var = p.vars()[static_cast<size_t>(op.operand)];
      for (size_t i = 0; i < p.pool().size(); ++i)
        if (p.pool()[i] == var) operand = static_cast<int>(i);
    }
    out.emplace_back(static_cast<int>(op.code), operand);
  }
  return out;
}

inline std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Binds a request through the gateway's binder: the route must match
// `path`; the query (and a body for routes that take one) then fill the
// request message, path variables winning. False when the path does not
// match or the binder refuses the request.
inline bool Bind(const oskel::gateway::Route& route, std::string_view path, std::string_view query,
                 google::protobuf::Message* out, std::string body = "") {
  oskel::gateway::PathParams params;
  if (route.pattern.Match(Segments(path), "", &params) != oskel::gateway::MatchResult::kMatch) return false;
  oskel::gateway::HttpRequest req;
  req.method = route.http_method;
  req.target = std::string(path) + (query.empty() ? "" : "?" + std::string(query));
  req.body = std::move(body);
  if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  return oskel::gateway::BindRequest(route, params, req, out).ok();
}

}  // namespace pravix::routes::testing
