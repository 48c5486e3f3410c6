/*
 * Turns a gRPC status into a complete HTTP reply. The status code picks the HTTP status, while the
 * code, message and decoded details form the JSON body. ErrorResponse without metadata builds that
 * base reply; the overload with metadata calls it and then adds prefixed headers and, for clients
 * that take them, trailers. RoutingErrorResponse goes through the same path with a status it makes
 * up itself, then puts its own HTTP status back. Nothing is kept between calls.
 */
#include "platform/gateway/errors.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <google/protobuf/util/json_util.h>
#include <spdlog/spdlog.h>

#include "platform/gateway/marshal.h"
#include "platform/text/text.h"

namespace oskel::gateway {
namespace {

namespace pb = google::protobuf;

// Tab is the one control character let through; CR and LF are refused because they would end the
// header line. The loop variable is unsigned so that bytes from 0x80 up compare as large numbers
// and pass, where a signed char would be negative and fail the 0x20 test. An empty value passes.
bool IsHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// The Any messages (field 3) of a serialized google.rpc.Status.
std::vector<pb::Any> ParseDetails(const std::string& bytes) {
  std::vector<pb::Any> out;
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()));
  while (true) {
    uint32_t tag = in.ReadTag();
    // ReadTag gives 0 at the end of the input and also for a malformed tag, so both end the loop
    // with the details read so far.
    if (tag == 0) break;
    // Field 3 with wire type 2 (length-delimited) has the tag 3 * 8 + 2 = 26.
    if (tag == ((3u << 3) | 2u)) {
      std::string item;
      uint32_t len;
      if (!in.ReadVarint32(&len) || !in.ReadString(&item, static_cast<int>(len))) break;
      pb::Any any;
      // An item that is not a valid Any is skipped alone; its length was already consumed, so
      // reading goes on at the next field.
      if (any.ParseFromString(item)) out.push_back(std::move(any));
    } else if (!pb::internal::WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  return out;
}

}  // namespace

// The mapping cannot be reversed: 400, for one, stands for three codes. Clients that need the
// exact code find it in the body.
int HttpStatusFromCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return 200;
    case grpc::StatusCode::CANCELLED: return 499;
    case grpc::StatusCode::UNKNOWN: return 500;
    case grpc::StatusCode::INVALID_ARGUMENT: return 400;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return 504;
    case grpc::StatusCode::NOT_FOUND: return 404;
    case grpc::StatusCode::ALREADY_EXISTS: return 409;
    case grpc::StatusCode::PERMISSION_DENIED: return 403;
    case grpc::StatusCode::UNAUTHENTICATED: return 401;
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return 429;
    case grpc::StatusCode::FAILED_PRECONDITION: return 400;
    case grpc::StatusCode::ABORTED: return 409;
    case grpc::StatusCode::OUT_OF_RANGE: return 400;
    case grpc::StatusCode::UNIMPLEMENTED: return 501;
    case grpc::StatusCode::INTERNAL: return 500;
    case grpc::StatusCode::UNAVAILABLE: return 503;
    case grpc::StatusCode::DATA_LOSS: return 500;
    default: return 500;
  }
}

std::string ErrorBody(const grpc::Status& status) {
  std::string out = "{\"code\":" + std::to_string(static_cast<int>(status.error_code())) +
                    ",\"message\":" + JsonString(status.error_message()) + ",\"details\":[";
  bool first = true;
  if (!status.error_details().empty()) {
    pb::util::JsonPrintOptions opts;
    // Without this, fields holding their default value, such as 0 or "", would be missing from the
    // details.
    opts.always_print_primitive_fields = true;
    for (const pb::Any& any : ParseDetails(status.error_details())) {
      std::string json;
      auto st = pb::util::MessageToJsonString(any, &json, opts);
      if (!st.ok()) {
        SPDLOG_WARN("leaving out error detail {}: {}", any.type_url(), std::string(st.message()));
        continue;
      }
      // The comma depends on a detail having been written, not on its position, so one left out
      // above never leaves a stray comma in the array.
      if (!first) out.push_back(',');
      first = false;
      out.append(json);
    }
  }
  out.append("]}");
  return out;
}

bool RequestAcceptsTrailers(const HttpRequest& request) {
  // This is a substring test on the lowercased value, so "gzip, Trailers;q=0.5" counts as well.
  return text::ToLower(request.Header("TE")).find("trailers") != std::string::npos;
}

void AddServerMetadata(const HttpRequest& request, const ServerMetadata& md,
                       HttpResponse* response) {
  auto add = [](HeaderList* list, std::string_view prefix, const Metadata& entries) {
    for (const auto& [k, v] : entries) {
      // Encoding comes before the check below: raw binary bytes would often fail IsHeaderValue,
      // while their base64 text passes.
      std::string value = k.size() >= 4 && k.substr(k.size() - 4) == "-bin" ? text::Base64(v) : v;
      if (!IsValidMetadataKey(k) || !IsHeaderValue(value)) continue;
      list->emplace_back(std::string(prefix) + k, std::move(value));
    }
  };
  add(&response->headers, "Grpc-Metadata-", md.header);
  if (!RequestAcceptsTrailers(request)) return;
  // Set even when there is no trailer metadata, so the choice of framing follows the request
  // alone.
  response->send_trailers = true;
  add(&response->trailers, "Grpc-Trailer-", md.trailer);
}

HttpResponse ErrorResponse(const HttpRequest& request, const grpc::Status& status,
                           const ServerMetadata& md) {
  HttpResponse r = ErrorResponse(status);
  AddServerMetadata(request, md, &r);
  return r;
}

HttpResponse ErrorResponse(const grpc::Status& status) {
  HttpResponse r;
  r.status = HttpStatusFromCode(status.error_code());
  r.headers.emplace_back("Content-Type", kJsonContentType);
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
    std::string msg = status.error_message();
    // A message with, say, a line break gets no header, but the client still reads it in the body,
    // where it is JSON-escaped.
    if (IsHeaderValue(msg)) r.headers.emplace_back("WWW-Authenticate", msg);
  }
  r.body = ErrorBody(status);
  return r;
}

HttpResponse RoutingErrorResponse(const HttpRequest& request, int http_status) {
  grpc::Status st(grpc::StatusCode::INTERNAL, "Unexpected routing error");
  switch (http_status) {
    case 400: st = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Bad Request"); break;
    case 404: st = grpc::Status(grpc::StatusCode::NOT_FOUND, "Not Found"); break;
    case 405: st = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Method Not Allowed"); break;
    default: break;
  }
  HttpResponse r = ErrorResponse(request, st, {});
  // The mapping would answer 501 for UNIMPLEMENTED, so a 405 has to be restored here; the body
  // keeps gRPC code 12. A status outside the three cases is sent as given, with the INTERNAL body.
  r.status = http_status;
  return r;
}

}  // namespace oskel::gateway
