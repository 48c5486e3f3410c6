/*
 * Builds route entries from their parts, compiling the path template along the way, and extracts
 * short method names.
 */
#include "platform/gateway/route.h"

namespace oskel::gateway {

Route MakeRoute(std::string http_method, std::string path_template, std::string grpc_method,
                std::string body_field, std::optional<QueryFilter> query_filter,
                std::string request_type, std::string response_type) {
  // Must run before the return statement, which moves `path_template` away.
  Pattern pattern = Pattern::MustCompile(path_template);
  return Route{std::move(http_method), std::move(path_template), std::move(pattern),
               std::move(grpc_method), std::move(body_field), std::move(query_filter),
               std::move(request_type), std::move(response_type)};
}

std::string MethodName(const Route& route) {
  auto slash = route.grpc_method.rfind('/');
  // A name without a slash is returned whole; one that ends in a slash gives an empty string.
  return slash == std::string::npos ? route.grpc_method : route.grpc_method.substr(slash + 1);
}

}  // namespace oskel::gateway
