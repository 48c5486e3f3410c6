/*
 * Converts the snapshot structs to compact JSON text and back, keeping no state between calls.
 * Most Encode functions build an insertion-ordered ojson tree and hand it to dump; EncodeUsage
 * instead joins text by hand around FormatFloat32. The Decode functions parse the text into a json
 * value and pass it down to the read helpers, which check type and range before they store
 * anything. The first error text goes straight back up through the early returns, so after a
 * failure the output may be partly filled.
 */
#include "pkg/model/encoding.h"

#include <charconv>
#include <cfloat>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace oskel::model {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Non-ASCII characters stay as they are, and invalid UTF-8 becomes U+FFFD; the library's default
// strict handler would throw out of the Encode functions instead.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Compares with zero instead of asking for a positive value, so a negative count is written too.
// The order of the assignments is the order in the text.
ojson countJSON(const ResourceCount& c) {
  ojson j = ojson::object();
  if (c.total != 0) j["total"] = c.total;
  if (c.healthy != 0) j["healthy"] = c.healthy;
  return j;
}

void putList(ojson& j, const char* key, const std::vector<std::int32_t>& v) {
  if (!v.empty()) j[key] = v;
}

// Reading helpers: each returns an error text, empty on success.
std::string parse(const std::string& text, json& out) {
  // The parser throws on malformed text. Catching that here gives syntax errors the same
  // returned-text form as the type and range errors below.
  try {
    out = json::parse(text);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Null leaves `out` as it was, so callers pass in a value that is already zero. A number written
// with a fraction is refused, even 2.0, because the parser holds it as floating point.
std::string readInt32(const json& j, const char* what, std::int32_t& out) {
  if (j.is_null()) return "";
  if (!j.is_number_integer()) return std::string("cannot decode ") + what + ": not an integer";
  // The parser holds non-negative integers as unsigned. They need their own check before any
  // signed conversion: 18446744073709551615 read as int64 would become -1 and pass the range test
  // below.
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::string("cannot decode ") + what + ": number " + j.dump() + " overflows int32";
    }
    out = static_cast<std::int32_t>(v);
    return "";
  }
  auto v = j.get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return std::string("cannot decode ") + what + ": number " + j.dump() + " overflows int32";
  }
  out = static_cast<std::int32_t>(v);
  return "";
}

std::string readInt64(const json& j, const char* what, std::int64_t& out) {
  if (j.is_null()) return "";
  if (!j.is_number_integer()) return std::string("cannot decode ") + what + ": not an integer";
  // Only the unsigned form can be too large for int64; 9223372036854775808 is the first value
  // refused.
  if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::string("cannot decode ") + what + ": number overflows int64";
  }
  out = j.get<std::int64_t>();
  return "";
}

// Integers are accepted as well as fractions, since FormatFloat32 writes 16.0f as 16. Null leaves
// `out` untouched.
std::string readFloat(const json& j, const char* what, float& out) {
  if (j.is_null()) return "";
  if (!j.is_number()) return std::string("cannot decode ") + what + ": not a number";
  double d = j.get<double>();
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
    return std::string("cannot decode ") + what + ": number " + j.dump() + " overflows float32";
  }
  out = static_cast<float>(d);
  return "";
}

std::string readString(const json& j, const char* what, std::string& out) {
  if (j.is_null()) return "";
  if (!j.is_string()) return std::string("cannot decode ") + what + ": not a string";
  out = j.get<std::string>();
  return "";
}

std::string readIntList(const json& j, const char* what, std::vector<std::int32_t>& out) {
  out.clear();
  if (j.is_null()) return "";
  if (!j.is_array()) return std::string("cannot decode ") + what + ": not a list";
  for (const auto& e : j) {
    // A fresh zero on each pass: readInt32 leaves it alone for a null entry, so [1,null] gives
    // {1,0} and does not repeat the 1.
    std::int32_t v = 0;
    if (auto err = readInt32(e, what, v); !err.empty()) return err;
    out.push_back(v);
  }
  return "";
}

std::string readCount(const json& j, ResourceCount& out) {
  // Reset before looking at members, so a missing one reads as zero and not as the caller's old
  // value: {9,9} after reading {} is {0,0}.
  out = ResourceCount{};
  if (j.is_null()) return "";
  if (!j.is_object()) return "cannot decode resource count: not an object";
  if (auto it = j.find("total"); it != j.end()) {
    if (auto err = readInt32(*it, "total", out.total); !err.empty()) return err;
  }
  if (auto it = j.find("healthy"); it != j.end()) {
    if (auto err = readInt32(*it, "healthy", out.healthy); !err.empty()) return err;
  }
  return "";
}

// The common frame for lists of objects: `readOne` only fills the members of a default item. A
// null entry still takes its place in the list as a default item. Items are appended after
// `readOne` succeeds, so on an error `out` holds just the entries before the bad one.
template <class T, class F>
std::string readObjectList(const std::string& text, const char* what, std::vector<T>& out, F readOne) {
  out.clear();
  json j;
  if (auto err = parse(text, j); !err.empty()) return err;
  if (j.is_null()) return "";
  if (!j.is_array()) return std::string("cannot decode ") + what + ": not a list";
  for (const auto& e : j) {
    T item{};
    if (!e.is_null()) {
      if (!e.is_object()) return std::string("cannot decode ") + what + ": entry is not an object";
      if (auto err = readOne(e, item); !err.empty()) return err;
    }
    out.push_back(std::move(item));
  }
  return "";
}

// The pointer leads into `j` and is valid only while `j` lives unchanged. nullptr means the key is
// missing; a key holding null gives a real pointer, and the read helper deals with the null.
const json* member(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Joined by hand because a json number is kept as a double: 0.1f would come out as
// 0.10000000149011612 instead of 0.1.
std::string usageText(const ResourceUsage& u) {
  return "{\"usage\":" + FormatFloat32(u.usage) + ",\"total\":" + FormatFloat32(u.total) + "}";
}

// The reset also decides what a null number means: NaN is written as null, readFloat skips null,
// and the field reads back as 0.
std::string readUsage(const json& j, ResourceUsage& out) {
  out = ResourceUsage{};
  if (j.is_null()) return "";
  if (!j.is_object()) return "cannot decode resource usage: not an object";
  if (auto* m = member(j, "usage")) {
    if (auto err = readFloat(*m, "usage", out.usage); !err.empty()) return err;
  }
  if (auto* m = member(j, "total")) {
    if (auto err = readFloat(*m, "total", out.total); !err.empty()) return err;
  }
  return "";
}

ojson samplesJSON(const std::vector<UsageSample>& v) {
  // nullptr becomes a JSON null, which readSamples turns back into an empty series.
  if (v.empty()) return nullptr;
  ojson list = ojson::array();
  // Both members are written even when zero or empty, unlike those of the cluster and summary
  // lists.
  for (const auto& s : v) list.push_back(ojson{{"timestamp", s.timestamp}, {"value", s.value}});
  return list;
}

// Works like readObjectList, but on a value that is already parsed, since a series sits inside a
// larger object.
std::string readSamples(const json& j, std::vector<UsageSample>& out) {
  out.clear();
  if (j.is_null()) return "";
  if (!j.is_array()) return "cannot decode usage series: not a list";
  for (const auto& e : j) {
    UsageSample s;
    if (!e.is_null()) {
      if (!e.is_object()) return "cannot decode usage sample: not an object";
      if (auto* m = member(e, "timestamp")) {
        if (auto err = readInt64(*m, "timestamp", s.timestamp); !err.empty()) return err;
      }
      if (auto* m = member(e, "value")) {
        if (auto err = readString(*m, "value", s.value); !err.empty()) return err;
      }
    }
    out.push_back(std::move(s));
  }
  return "";
}

}  // namespace

// Lets to_chars choose the shortest digits in scientific form, then either keeps that form or
// moves the decimal point by hand.
std::string FormatFloat32(float f) {
  if (std::isnan(f) || std::isinf(f)) return "null";  // JSON has no such numbers
  char buf[64];
  // The shortest digits that read back as the same float, e.g. "1.5e+10".
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  // to_chars writes no terminating zero, so the length comes from res.ptr. The buffer is ample: a
  // sign, nine digits, a point and a four-character exponent make 15.
  std::string sci(buf, res.ptr);
  float a = std::fabs(f);
  // Zero has to be kept out of this branch: it is below 1e-6 and would be returned as 0e+00.
  if (a != 0 && (a < 1e-6f || a >= 1e21f)) {
    // e-07 -> e-7, as the common encoders write it.
    const size_t n = sci.size();
    // Only a padding zero goes: 1e-07 loses it, 1e-10 has none.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  // Plain notation from those digits.
  std::string sign;
  size_t i = 0;
  if (sci[0] == '-') {
    sign = "-";
    i = 1;
  }
  // Splits the text at the e: -2.5e+00 gives sign "-", digits "25" and exponent 0.
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  const int exp = std::stoi(sci.substr(e + 1));
  // Negative zero ends here too and loses its sign.
  if (digits == "0") return "0";
  std::string out;
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    // 0.001234 arrives as 1.234e-03: point is -2, so two zeros go before 1234.
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1.5e+10 has digits 15 and point 11, so nine zeros are appended: 15000000000.
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // 1.23456e+02 has point 3, which splits 123456 into 123.456.
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

std::string EncodeResourceCount(const ResourceCount& c) { return dump(countJSON(c)); }

std::string EncodeClusterList(const std::vector<ClusterInfo>& clusters) {
  if (clusters.empty()) return "null";
  ojson list = ojson::array();
  for (const auto& c : clusters) {
    ojson j = ojson::object();
    if (!c.name.empty()) j["name"] = c.name;
    if (c.provider != 0) j["provider"] = c.provider;
    putList(j, "node_arch", c.node_arch);
    putList(j, "node_container_runtime", c.node_container_runtime);
    putList(j, "cluster_features", c.cluster_features);
    putList(j, "node_os", c.node_os);
    // A cluster with nothing set is still added, as {}, so the list keeps its length and order.
    list.push_back(std::move(j));
  }
  return dump(list);
}

std::string EncodeSummaryInstances(const std::vector<SummaryInstance>& items) {
  if (items.empty()) return "null";
  ojson list = ojson::array();
  for (const auto& i : items) {
    ojson j = ojson::object();
    if (!i.cluster.empty()) j["cluster"] = i.cluster;
    if (!i.namespace_.empty()) j["namespace"] = i.namespace_;
    if (!i.pod.empty()) j["pod"] = i.pod;
    // Presence decides, not the value: a present count of two zeros is written as an empty object,
    // and an absent one is left out.
    if (i.pod_count) j["pod_count"] = countJSON(*i.pod_count);
    list.push_back(std::move(j));
  }
  return dump(list);
}

std::string EncodeAlertCount(const std::map<std::string, std::int64_t>& counts) {
  // Started as an object so that an empty map gives {}; a default ojson would dump as null. Zero
  // counts are kept.
  ojson j = ojson::object();
  for (const auto& [k, v] : counts) j[k] = v;  // std::map: sorted by key
  return dump(j);
}

std::string EncodeAlertMessages(const std::vector<std::string>& lines) {
  // Started as an array for the same reason: no lines must give [].
  ojson j = ojson::array();
  for (const auto& l : lines) j.push_back(l);
  return dump(j);
}

std::string EncodeProducts(const std::vector<ProductID>& products) {
  if (products.empty()) return "null";
  ojson list = ojson::array();
  for (const auto& p : products) {
    ojson j = ojson::object();
    if (p.id != 0) j["id"] = p.id;
    list.push_back(std::move(j));
  }
  return dump(list);
}

std::string EncodeUsage(const UsageInstantResult& u) {
  return "{\"cpu\":" + usageText(u.cpu) + ",\"memory\":" + usageText(u.memory) + ",\"pod\":" + usageText(u.pod) +
         ",\"disk\":" + usageText(u.disk) + "}";
}

std::string EncodeUsageRange(const UsageRangeResult& r) {
  ojson j = ojson::object();
  j["cpu"] = samplesJSON(r.cpu);
  j["memory"] = samplesJSON(r.memory);
  return dump(j);
}

// The reset happens in readCount, after parsing, so malformed text leaves `out` untouched. The
// other Decode functions clear their output first.
std::string DecodeResourceCount(const std::string& text, ResourceCount& out) {
  json j;
  if (auto err = parse(text, j); !err.empty()) return err;
  return readCount(j, out);
}

std::string DecodeClusterList(const std::string& text, std::vector<ClusterInfo>& out) {
  return readObjectList(text, "cluster list", out, [](const json& e, ClusterInfo& c) -> std::string {
    if (auto* m = member(e, "name")) {
      if (auto err = readString(*m, "name", c.name); !err.empty()) return err;
    }
    if (auto* m = member(e, "provider")) {
      if (auto err = readInt32(*m, "provider", c.provider); !err.empty()) return err;
    }
    // Ties each key to its field so one loop reads all four lists; the key also names the list in
    // an error text.
    const std::pair<const char*, std::vector<std::int32_t>*> lists[] = {
        {"node_arch", &c.node_arch},
        {"node_container_runtime", &c.node_container_runtime},
        {"cluster_features", &c.cluster_features},
        {"node_os", &c.node_os}};
    for (const auto& [key, target] : lists) {
      if (auto* m = member(e, key)) {
        if (auto err = readIntList(*m, key, *target); !err.empty()) return err;
      }
    }
    return "";
  });
}

std::string DecodeSummaryInstances(const std::string& text, std::vector<SummaryInstance>& out) {
  return readObjectList(text, "summary list", out, [](const json& e, SummaryInstance& i) -> std::string {
    if (auto* m = member(e, "cluster")) {
      if (auto err = readString(*m, "cluster", i.cluster); !err.empty()) return err;
    }
    if (auto* m = member(e, "namespace")) {
      if (auto err = readString(*m, "namespace", i.namespace_); !err.empty()) return err;
    }
    if (auto* m = member(e, "pod")) {
      if (auto err = readString(*m, "pod", i.pod); !err.empty()) return err;
    }
    // Null is tested here because assigning would make the optional present. An empty object does
    // make it present, with both counts zero.
    if (auto* m = member(e, "pod_count"); m && !m->is_null()) {
      ResourceCount c;
      if (auto err = readCount(*m, c); !err.empty()) return err;
      i.pod_count = c;
    }
    return "";
  });
}

std::string DecodeAlertCount(const std::string& text, std::map<std::string, std::int32_t>& out) {
  out.clear();
  json j;
  if (auto err = parse(text, j); !err.empty()) return err;
  if (j.is_null()) return "";
  if (!j.is_object()) return "cannot decode alert count: not an object";
  // Counts are stored one at a time in key order, so a failing one leaves the keys before it in
  // `out`.
  for (const auto& [k, v] : j.items()) {
    std::int32_t n = 0;
    if (auto err = readInt32(v, "alert count", n); !err.empty()) return err;
    out[k] = n;
  }
  return "";
}

std::string DecodeAlertMessages(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  json j;
  if (auto err = parse(text, j); !err.empty()) return err;
  if (j.is_null()) return "";
  if (!j.is_array()) return "cannot decode alert messages: not a list";
  for (const auto& e : j) {
    // Starts empty for each entry, so a null entry becomes an empty line.
    std::string s;
    if (auto err = readString(e, "alert message", s); !err.empty()) return err;
    out.push_back(std::move(s));
  }
  return "";
}

std::string DecodeProducts(const std::string& text, std::vector<ProductID>& out) {
  return readObjectList(text, "product list", out, [](const json& e, ProductID& p) -> std::string {
    if (auto* m = member(e, "id")) return readInt32(*m, "id", p.id);
    return "";
  });
}

std::string DecodeUsage(const std::string& text, UsageInstantResult& out) {
  out = UsageInstantResult{};
  json j;
  if (auto err = parse(text, j); !err.empty()) return err;
  if (j.is_null()) return "";
  if (!j.is_object()) return "cannot decode usage: not an object";
  // The pointers lead into `out`, which was reset above: a part missing from the text stays zero.
  const std::pair<const char*, ResourceUsage*> parts[] = {
      {"cpu", &out.cpu}, {"memory", &out.memory}, {"pod", &out.pod}, {"disk", &out.disk}};
  for (const auto& [key, target] : parts) {
    if (auto* m = member(j, key)) {
      if (auto err = readUsage(*m, *target); !err.empty()) return err;
    }
  }
  return "";
}

std::string DecodeUsageRange(const std::string& text, UsageRangeResult& out) {
  // Resets both series, so a missing one reads as empty, just like one written as null.
  out = UsageRangeResult{};
  json j;
  if (auto err = parse(text, j); !err.empty()) return err;
  if (j.is_null()) return "";
  if (!j.is_object()) return "cannot decode usage range: not an object";
  if (auto* m = member(j, "cpu")) {
    if (auto err = readSamples(*m, out.cpu); !err.empty()) return err;
  }
  if (auto* m = member(j, "memory")) {
    if (auto err = readSamples(*m, out.memory); !err.empty()) return err;
  }
  return "";
}

}  // namespace oskel::model
