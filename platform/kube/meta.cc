/*
 * Turns request options into query parameters, reads common metadata fields from objects, and
 * prints durations in Go's style. Unset options are left out of the query, so the server applies
 * its own defaults.
 */
#include "platform/kube/oskel_kube/meta.h"

#include <cstdio>

namespace oskel::kube {

namespace {
void Add(QueryParams& q, const char* key, const std::string& value) {
  if (!value.empty()) q.emplace_back(key, value);
}
void AddAll(QueryParams& q, const char* key, const std::vector<std::string>& values) {
  // Repeats the key for each value, and unlike Add keeps empty ones.
  for (const auto& v : values) q.emplace_back(key, v);
}
}  // namespace

QueryParams ListOptions::ToQuery() const {
  QueryParams q;
  Add(q, "labelSelector", LabelSelector);
  Add(q, "fieldSelector", FieldSelector);
  if (Watch) q.emplace_back("watch", "true");
  if (AllowWatchBookmarks) q.emplace_back("allowWatchBookmarks", "true");
  Add(q, "resourceVersion", ResourceVersion);
  Add(q, "resourceVersionMatch", ResourceVersionMatch);
  // An optional, so an explicit 0 is still sent, while a Limit of 0 means unset.
  if (TimeoutSeconds) q.emplace_back("timeoutSeconds", std::to_string(*TimeoutSeconds));
  if (Limit != 0) q.emplace_back("limit", std::to_string(Limit));
  Add(q, "continue", Continue);
  return q;
}

QueryParams GetOptions::ToQuery() const {
  QueryParams q;
  Add(q, "resourceVersion", ResourceVersion);
  return q;
}

QueryParams CreateOptions::ToQuery() const {
  QueryParams q;
  AddAll(q, "dryRun", DryRun);
  Add(q, "fieldManager", FieldManager);
  Add(q, "fieldValidation", FieldValidation);
  return q;
}

QueryParams PatchOptions::ToQuery() const {
  QueryParams q;
  AddAll(q, "dryRun", DryRun);
  // Three states: unset sends nothing, while an explicit false is sent as "false".
  if (Force) q.emplace_back("force", *Force ? "true" : "false");
  Add(q, "fieldManager", FieldManager);
  Add(q, "fieldValidation", FieldValidation);
  return q;
}

std::string NamespaceOf(const Object& obj) {
  const auto* m = obj.GetObjectMeta();
  return m ? m->Namespace : std::string();
}
std::string NameOf(const Object& obj) {
  const auto* m = obj.GetObjectMeta();
  return m ? m->Name : std::string();
}
std::string ResourceVersionOf(const Object& obj) {
  // Object metadata comes first, then list metadata; with neither the result is empty.
  if (const auto* m = obj.GetObjectMeta()) return m->ResourceVersion;
  if (const auto* l = obj.GetListMeta()) return l->ResourceVersion;
  return {};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  // Below one second a single unit is used: 1500 ns prints as "1.5µs" and 2500000 ns as "2.5ms".
  if (ns < 1000000000) {
    char buf[64];
    if (ns < 1000) std::snprintf(buf, sizeof buf, "%lldns", static_cast<long long>(ns));
    else if (ns < 1000000) std::snprintf(buf, sizeof buf, "%gµs", ns / 1e3);
    else std::snprintf(buf, sizeof buf, "%gms", ns / 1e6);
    return sign + buf;
  }
  // Takes hours, minutes and seconds off in turn: 3661.5 s leaves 1, 1, 1 and a fraction of
  // 500000000 ns, printed as "1h1m1.5s".
  int64_t h = ns / 3600000000000LL;
  ns -= h * 3600000000000LL;
  int64_t m = ns / 60000000000LL;
  ns -= m * 60000000000LL;
  int64_t s = ns / 1000000000LL;
  int64_t frac = ns - s * 1000000000LL;
  std::string secs = std::to_string(s);
  if (frac) {
    char buf[16];
    // Padding to nine digits keeps the place value: 5000000 ns becomes ".005000000", then ".005"
    // once the trailing zeros are dropped.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    secs += f;
  }
  std::string out = sign;
  // Minutes are printed after hours even when zero, so one hour is "1h0m0s".
  if (h) out += std::to_string(h) + "h" + std::to_string(m) + "m";
  else if (m) out += std::to_string(m) + "m";
  return out + secs + "s";
}

}  // namespace oskel::kube
