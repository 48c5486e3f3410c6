// Fuzzes matching and binding of HTTP requests (path, query, form and body)
// and the JSON writing of whatever got bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include <spdlog/spdlog.h>

#include "gatewaytest/bind.pb.h"
#include "platform/gateway/binder.h"
#include "platform/gateway/marshal.h"
#include "platform/gateway/metadata.h"
#include "platform/gateway/mux.h"

namespace gw = oskel::gateway;

namespace {

const std::vector<gw::Route>& Routes() {
  // Built on the first call and reused for every later input, which also turns logging off once
  // for the whole run.
  static const std::vector<gw::Route> routes = [] {
    spdlog::set_level(spdlog::level::off);
    const char* type = "oskel.gatewaytest.BindRequest";
    return std::vector<gw::Route>{
        gw::MakeRoute("GET", "/v1/clusters/{cluster}/things/{name}", "/s/Get", "",
                      gw::QueryFilter::FromPaths({"cluster", "name"}), type, type),
        gw::MakeRoute("POST", "/v1/clusters/{cluster}/things/{name=**}:pause", "/s/Pause", "*",
                      std::nullopt, type, type),
        gw::MakeRoute("PUT", "/v1/k/{kind}/{inner.name}", "/s/Put", "inner", gw::QueryFilter(),
                      type, type),
        gw::MakeRoute("GET", "/v1/x", "/s/List", "", gw::QueryFilter(), type, type),
    };
  }();
  return routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input: "<method byte><target>\n<body>".
  if (size < 1) return 0;
  static const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  gw::HttpRequest req;
  // The low two bits pick the method and the next bit, tested below, the form content type. The
  // character '5' is 53: 53 % 4 = 1 gives POST, and 53 & 4 is set, so the body is marked as a
  // form.
  req.method = kMethods[data[0] % 4];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nl = rest.find('\n');
  // Without a line break nl is npos, so substr takes all of the rest as the target and the body
  // stays empty.
  req.target = rest.substr(0, nl);
  if (nl != std::string::npos) req.body = rest.substr(nl + 1);
  if (data[0] & 4) req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Name and value are cut from the input, so they can hold arbitrary bytes or be empty after the
  // prefix.
  req.headers.emplace_back("Grpc-Metadata-" + req.body.substr(0, 16), req.target.substr(0, 32));
  req.headers.emplace_back("Grpc-Timeout", req.body.substr(0, 4));

  gw::CallAnnotationResult annotation;
  (void)gw::AnnotateCall(req, {"/s/M", "/v1/x"}, {gw::PathPatternAnnotator()}, &annotation);
  // The call's result is ignored, but whatever metadata it left must be valid; the trap turns a
  // breach into a crash that the fuzzer reports.
  for (const auto& [k, v] : annotation.metadata)
    if (!gw::IsValidMetadataKey(k) || !gw::IsValidMetadataValue(k, v)) __builtin_trap();

  std::vector<std::string_view> segs;
  std::string_view verb;
  // The segments and verb are views, so the path is held in a local that outlives the loop over
  // the routes.
  std::string path(req.Path());
  if (!gw::SplitRequestPath(path, &segs, &verb)) return 0;
  for (const auto& route : Routes()) {
    gw::PathParams params;
    // Each route is tried with fresh parameters and a fresh message, so one input can exercise
    // several bindings.
    if (route.pattern.Match(segs, verb, &params) != gw::MatchResult::kMatch) continue;
    oskel::gatewaytest::BindRequest msg;
    if (gw::BindRequest(route, params, req, &msg).ok()) {
      std::string json, bytes;
      (void)gw::MarshalJson(msg, &json);
      (void)msg.SerializeToString(&bytes);
    }
  }
  return 0;
}
