/*
 * Builds the gRPC metadata and timeout of a call from an HTTP request. AnnotateCall settles the
 * timeout first, then maps the headers, adds the forwarding pairs and finally lets the annotators
 * override what has been gathered. Pairs pass through AddChecked, where an unfit one is logged and
 * dropped without failing the call; only a malformed timeout does that. Keys are lower-cased
 * before they are checked, because the key rule and the suffix test are case-sensitive.
 */
#include "platform/gateway/metadata.h"

#include "platform/rpc/deadline.h"
#include "platform/text/text.h"

#include <algorithm>
#include <array>

#include <spdlog/spdlog.h>

namespace oskel::gateway {
namespace {

constexpr std::string_view kMetadataPrefix = "grpcgateway-";
constexpr std::string_view kMetadataHeaderPrefix = "Grpc-Metadata-";
// This key is refused when it comes from a header, so its value can only come from an annotator.
constexpr std::string_view kPatternKey = "pattern";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Standard or URL alphabet, padded or not.
bool DecodeBinHeader(std::string_view in, std::string* out) {
  return text::DecodeBase64(
      in, {.alphabet = text::Base64Rules::Alphabet::kEither, .padding = text::Base64Rules::Padding::kAny}, out);
}

using text::EqualsIgnoreCase;
using text::ToLower;

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Adds one pair when gRPC can carry it; logs and drops it otherwise.
void AddChecked(Metadata* md, std::string key, std::string value) {
  if (!IsValidMetadataKey(key)) {
    SPDLOG_WARN("HTTP header name {} is not valid as gRPC metadata key; skipping", key);
    return;
  }
  if (!IsValidMetadataValue(key, value)) {
    SPDLOG_WARN("HTTP header {} has a value that is not valid gRPC metadata; skipping", key);
    return;
  }
  md->emplace_back(std::move(key), std::move(value));
}

}  // namespace

// The array size must follow the list: too small does not compile, and too large leaves empty
// entries that would match an empty header name.
bool IsPermanentHttpHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kHeaders = {
      "Accept", "Accept-Charset", "Accept-Language", "Accept-Ranges", "Authorization",
      "Cache-Control", "Content-Type", "Cookie", "Date", "Expect", "From", "Host", "If-Match",
      "If-Modified-Since", "If-None-Match", "If-Schedule-Tag-Match", "If-Unmodified-Since",
      "Max-Forwards", "Origin", "Pragma", "Referer", "User-Agent", "Via", "Warning"};
  for (auto h : kHeaders)
    if (EqualsIgnoreCase(h, name)) return true;
  return false;
}

// Upper case is refused, not converted, so callers lower the name first. The prefix test includes
// the dash, which lets the gateway's own "grpcgateway-" keys through.
bool IsValidMetadataKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // The "grpc-" space belongs to the gRPC protocol itself.
  return key.substr(0, 5) != "grpc-";
}

bool IsValidMetadataValue(std::string_view key, std::string_view value) {
  if (EndsWith(key, "-bin")) return true;
  // Printable ASCII, 0x20..0x7E. Checked 16 bytes at a time without a branch
  // per byte, which the compiler turns into vector compares: every call
  // checks the bearer token, hundreds of bytes, more than once.
  auto bad = [](unsigned char u) { return static_cast<unsigned char>(u - 0x20) > 0x5E; };
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    unsigned char any = 0;
    for (size_t j = 0; j < 16; ++j) any |= bad(p[i + j]);
    if (any) return false;
  }
  // Takes the up to 15 bytes left after the full blocks; for 450 bytes that is 2 after 28 blocks.
  for (; i < n; ++i)
    if (bad(p[i])) return false;
  return true;
}

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view text) {
  // Two to nine characters mean one to eight digits and a unit, so `n` stays at or below 99999999
  // and cannot overflow while it is built.
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  std::string_view digits = text.substr(0, text.size() - 1);
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Up to 99999999 hours: more than nanoseconds hold, so saturate.
  switch (text.back()) {
    // Case matters in the unit: "5M" is five minutes and "5m" five milliseconds. 99999999 hours
    // are about 3.6e20 nanoseconds, beyond the 9.2e18 that 64 bits hold.
    case 'H': return rpc::SaturatingNanos(hours(n));
    case 'M': return rpc::SaturatingNanos(minutes(n));
    case 'S': return rpc::SaturatingNanos(seconds(n));
    case 'm': return rpc::SaturatingNanos(milliseconds(n));
    case 'u': return rpc::SaturatingNanos(microseconds(n));
    case 'n': return nanoseconds(n);
    default: return std::nullopt;
  }
}

MetadataAnnotator PathPatternAnnotator() {
  return [](const HttpRequest&, const CallAnnotation& call) {
    Metadata md;
    if (!call.path_pattern.empty()) md.emplace_back(std::string(kPatternKey), call.path_pattern);
    return md;
  };
}

grpc::Status AnnotateCall(const HttpRequest& request, const CallAnnotation& call,
                          const std::vector<MetadataAnnotator>& annotators,
                          CallAnnotationResult* out) {
  // Cleared up front so that a result object used before carries nothing over. On the early return
  // for a bad timeout the metadata is empty and the timeout unset.
  out->metadata.clear();
  out->timeout.reset();
  if (request.HasHeader("Grpc-Timeout")) {
    std::string_view tm = request.Header("Grpc-Timeout");
    out->timeout = ParseGrpcTimeout(tm);
    if (!out->timeout)
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "invalid grpc-timeout: " + std::string(tm));
  }

  Metadata md;
  md.reserve(request.headers.size() + 4);
  for (const auto& [name, value] : request.headers) {
    // Authorization is also in the permanent list, so it goes out twice: under this plain key and,
    // further down, with the gateway prefix.
    if (EqualsIgnoreCase(name, "Authorization")) AddChecked(&md, "authorization", value);
    std::string key;
    if (IsPermanentHttpHeader(name)) {
      key = std::string(kMetadataPrefix) + ToLower(name);
    } else if (StartsWithIgnoreCase(name, kMetadataHeaderPrefix)) {
      key = ToLower(std::string_view(name).substr(kMetadataHeaderPrefix.size()));
    } else {
      continue;
    }
    // Compared after lower-casing, so no spelling of the header name gets past it.
    if (key == kPatternKey) {
      SPDLOG_WARN("metadata key {} is set by the gateway only; skipping the header", key);
      continue;
    }
    std::string val = value;
    // gRPC encodes "-bin" values itself on the wire, so it must be given the raw bytes. Without
    // decoding here the server would see base64 text: "AAEC" has to become the bytes 0, 1, 2.
    if (EndsWith(key, "-bin")) {
      std::string decoded;
      if (!DecodeBinHeader(value, &decoded)) {
        SPDLOG_WARN("HTTP header {} is not valid base64; skipping", key);
        continue;
      }
      val = std::move(decoded);
    }
    AddChecked(&md, std::move(key), std::move(val));
  }

  std::string_view fwd_host = request.Header("X-Forwarded-Host");
  if (!fwd_host.empty()) {
    AddChecked(&md, "x-forwarded-host", std::string(fwd_host));
  } else if (std::string_view host = request.Header("Host"); !host.empty()) {
    AddChecked(&md, "x-forwarded-host", std::string(host));
  }
  // Without a client address no pair is added here, even when the header is present. Otherwise the
  // address goes last: header "a" and client "b" give "a, b".
  if (!request.remote_ip.empty()) {
    std::string_view fwd_for = request.Header("X-Forwarded-For");
    if (fwd_for.empty())
      AddChecked(&md, "x-forwarded-for", request.remote_ip);
    else
      AddChecked(&md, "x-forwarded-for", std::string(fwd_for) + ", " + request.remote_ip);
  }

  for (const auto& annotate : annotators) {
    // Annotators run in the order given and each sees `md` with the pairs of those before it, so a
    // later one also replaces an earlier one's keys.
    Metadata extra = annotate(request, call);
    // An annotator's keys replace the same keys from the headers (it sets a
    // few keys: a scan, not an index).
    auto replaced = [&extra](const std::string& key) {
      return std::any_of(extra.begin(), extra.end(), [&key](const auto& kv) { return kv.first == key; });
    };
    // Has to run before the loop below, which moves the keys out of `extra` that `replaced`
    // compares against. Two pairs with the same key from one annotator both stay.
    md.erase(std::remove_if(md.begin(), md.end(), [&](const auto& kv) { return replaced(kv.first); }), md.end());
    for (auto& [k, v] : extra) AddChecked(&md, std::move(k), std::move(v));
  }
  out->metadata = std::move(md);
  return grpc::Status::OK;
}

}  // namespace oskel::gateway
