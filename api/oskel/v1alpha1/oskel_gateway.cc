/*
 * Builds the route table that maps REST paths to the unary methods of the Oskel service, and
 * registers it on a gateway mux. Patterns and routes are function-local statics: the first call
 * builds them, later calls return the same objects. OskelRoutes() ties each pattern to a gRPC
 * method and to request and response type names. The registration functions differ only in how
 * calls are carried out; those given an endpoint or a channel first make a UnaryCaller and then
 * use the common loop over the table.
 */
#include "api/oskel/v1alpha1/oskel_gateway.h"

#include "oskel/v1alpha1/oskel.pb.h"

namespace oskel::io::api::oskel::v1alpha1 {
namespace {

// The trailing slash here and the trailing dot below matter, as names are appended directly:
// "GetVersion" gives "/oskel.io.api.oskel.v1alpha1.Oskel/GetVersion".
constexpr const char* kService = "/oskel.io.api.oskel.v1alpha1.Oskel/";
constexpr const char* kPackage = "oskel.io.api.oskel.v1alpha1.";

// Compiles a path made only of fixed segments. The ops are pairs of an opcode and an index into
// the pool, so {"apis", "oskel.io"} gives kLitPush, 0, kLitPush, 1. The pool is moved away only
// after the loop has read its size.
gateway::Pattern Literals(std::vector<std::string> pool) {
  std::vector<int> ops;
  for (size_t i = 0; i < pool.size(); ++i) {
    ops.push_back(static_cast<int>(gateway::OpCode::kLitPush));
    ops.push_back(static_cast<int>(i));
  }
  return gateway::Pattern::MustNew(gateway::kPatternVersion, std::move(ops), std::move(pool), "");
}

// Without a filter the route binds nothing from the query and ignores it. An empty filter is
// different: it is present, so query values are bound to the request. Type names are passed
// unqualified and get the package prefix here.
gateway::Route MakeOskelRoute(const char* method, const char* path, const gateway::Pattern& pattern,
                              const char* request, const char* response,
                              std::optional<gateway::QueryFilter> filter = std::nullopt) {
  return gateway::Route{"GET",
                        path,
                        pattern,
                        std::string(kService) + method,
                        "",
                        std::move(filter),
                        std::string(kPackage) + request,
                        std::string(kPackage) + response};
}

}  // namespace

// A local static is initialised once even when threads race to the first call, and it does not
// depend on the initialisation order of other source files. The arguments are variadic because
// paths differ in their number of segments.
#define OSKEL_PATTERN(name, ...)                                  \
  const gateway::Pattern& name() {                                \
    static const gateway::Pattern p = Literals({__VA_ARGS__});    \
    return p;                                                     \
  }
// The segments must spell the same path as the template string given for the method in
// OskelRoutes(), since the two are written separately.
OSKEL_PATTERN(pattern_Oskel_GetVersion_0, "apis", "oskel.io", "v1alpha1", "version")
OSKEL_PATTERN(pattern_Oskel_ListProducts_0, "apis", "oskel.io", "v1alpha1", "products")
OSKEL_PATTERN(pattern_Oskel_GetResourceSummary_0, "apis", "oskel.io", "v1alpha1", "resource", "summary")
OSKEL_PATTERN(pattern_Oskel_GetPodSummary_0, "apis", "oskel.io", "v1alpha1", "resource", "pods")
OSKEL_PATTERN(pattern_Oskel_GetAlertSummary_0, "apis", "oskel.io", "v1alpha1", "alert", "summary")
OSKEL_PATTERN(pattern_Oskel_GetResourceUsage_0, "apis", "oskel.io", "v1alpha1", "resource", "usage")
OSKEL_PATTERN(pattern_Oskel_GetFooterThemeConfig_0, "apis", "oskel.io", "v1alpha1", "themes",
              "footer-theme")
#undef OSKEL_PATTERN

const gateway::QueryFilter& filter_Oskel_GetPodSummary_0() {
  static const gateway::QueryFilter f;
  return f;
}

// The returned references are dropped; the calls matter only because each first call constructs
// its static. Running this again builds nothing new.
void BuildRoutePatterns() {
  filter_Oskel_GetPodSummary_0();
  pattern_Oskel_GetVersion_0();
  pattern_Oskel_ListProducts_0();
  pattern_Oskel_GetResourceSummary_0();
  pattern_Oskel_GetPodSummary_0();
  pattern_Oskel_GetAlertSummary_0();
  pattern_Oskel_GetResourceUsage_0();
  pattern_Oskel_GetFooterThemeConfig_0();
}

const std::vector<gateway::Route>& OskelRoutes() {
  // The initialiser calls the pattern accessors itself, so the table is complete even if
  // BuildRoutePatterns() has not run.
  static const std::vector<gateway::Route> routes = {
      MakeOskelRoute("GetVersion", "/apis/oskel.io/v1alpha1/version", pattern_Oskel_GetVersion_0(),
                     "empty", "VersionInfo"),
      MakeOskelRoute("ListProducts", "/apis/oskel.io/v1alpha1/products",
                     pattern_Oskel_ListProducts_0(), "empty", "ListProductsResponse"),
      MakeOskelRoute("GetResourceSummary", "/apis/oskel.io/v1alpha1/resource/summary",
                     pattern_Oskel_GetResourceSummary_0(), "empty", "GetResourceSummaryResponse"),
      MakeOskelRoute("GetPodSummary", "/apis/oskel.io/v1alpha1/resource/pods",
                     pattern_Oskel_GetPodSummary_0(), "GetPodSummaryRequest",
                     "GetPodSummaryResponse", filter_Oskel_GetPodSummary_0()),
      MakeOskelRoute("GetAlertSummary", "/apis/oskel.io/v1alpha1/alert/summary",
                     pattern_Oskel_GetAlertSummary_0(), "empty", "GetAlertSummaryResponse"),
      MakeOskelRoute("GetResourceUsage", "/apis/oskel.io/v1alpha1/resource/usage",
                     pattern_Oskel_GetResourceUsage_0(), "GetResourceUsageRequest",
                     "GetResourceUsageResponse"),
      MakeOskelRoute("GetFooterThemeConfig", "/apis/oskel.io/v1alpha1/themes/footer-theme",
                     pattern_Oskel_GetFooterThemeConfig_0(), "empty",
                     "GetFooterThemeConfigResponse"),
  };
  return routes;
}

grpc::Status RegisterOskelHandlerClient(gateway::ServeMux& mux,
                                        std::shared_ptr<gateway::UnaryInvoker> caller) {
  // Make sure the schema types are linked and registered.
  (void)GetPodSummaryRequest::descriptor();
  for (const auto& route : OskelRoutes()) {
    grpc::Status st = mux.HandleRoute(route, caller);
    // Stops at the first refused route and returns its status; routes handed to the mux before it
    // are not taken back here.
    if (!st.ok()) return st;
  }
  return grpc::Status::OK;
}

grpc::Status RegisterOskelHandlerClient(gateway::ServeMux& mux,
                                        std::shared_ptr<gateway::MessageInvoker> invoker) {
  (void)GetPodSummaryRequest::descriptor();
  for (const auto& route : OskelRoutes()) {
    // The pointer type selects the HandleRoute overload, which is why this loop is written out
    // twice.
    grpc::Status st = mux.HandleRoute(route, invoker);
    if (!st.ok()) return st;
  }
  return grpc::Status::OK;
}

grpc::Status RegisterOskelHandler(gateway::ServeMux& mux, std::shared_ptr<grpc::Channel> conn,
                                  gateway::DialOptions options) {
  // One caller is created for the whole table, so the seven routes share it and its options.
  return RegisterOskelHandlerClient(
      mux, std::make_shared<gateway::UnaryCaller>(std::move(conn), std::move(options)));
}

grpc::Status RegisterOskelHandlerFromEndpoint(gateway::ServeMux& mux, const std::string& endpoint,
                                              gateway::DialOptions options) {
  grpc::Status error;
  auto caller = gateway::UnaryCaller::Dial(endpoint, std::move(options), &error);
  // A null caller signals a failed dial, and only then is `error` returned. The mux has not been
  // touched at this point.
  if (!caller) return error;
  return RegisterOskelHandlerClient(mux, std::move(caller));
}

}  // namespace oskel::io::api::oskel::v1alpha1
