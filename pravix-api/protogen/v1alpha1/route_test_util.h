#pragma once

// Test helpers over route tables: binding a REST request to the request
// message of its route, and the compiled form of a pattern as pairs.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gateway/pattern.h"
#include "platform/gateway/route.h"

namespace pravix::routes::testing {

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

// Sets one scalar field from a text; false when the field cannot take it.
inline bool SetScalar(google::protobuf::Message* m, const google::protobuf::FieldDescriptor* f,
                      const std::string& v) {
  namespace pb = google::protobuf;
  const auto* r = m->GetReflection();
  try {
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING:
        f->is_repeated() ? r->AddString(m, f, v) : r->SetString(m, f, v);
        return true;
      case pb::FieldDescriptor::CPPTYPE_INT32:
        f->is_repeated() ? r->AddInt32(m, f, std::stoi(v)) : r->SetInt32(m, f, std::stoi(v));
        return true;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(m, f, static_cast<uint32_t>(std::stoul(v)));
        return true;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(m, f, v == "true");
        return true;
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

// Binds a GET-style request: the route must match `path`; query parameters
// (name=value joined by "&", no escapes) set the fields that the route's
// filter leaves to them, by schema or JSON name; then the path variables set
// their fields and win. Returns false when the path does not match.
inline bool Bind(const oskel::gateway::Route& route, std::string_view path, std::string_view query,
                 google::protobuf::Message* out) {
  oskel::gateway::PathParams params;
  if (route.pattern.Match(Segments(path), "", &params) != oskel::gateway::MatchResult::kMatch) return false;
  const auto* d = out->GetDescriptor();
  if (route.query_filter && !query.empty()) {
    size_t start = 0;
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      std::string_view kv = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      auto eq = kv.find('=');
      std::string name(kv.substr(0, eq));
      std::string value(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
      if (!route.query_filter->Excludes(name)) {
        const auto* f = d->FindFieldByName(name);
        for (int i = 0; !f && i < d->field_count(); ++i)
          if (d->field(i)->json_name() == name) f = d->field(i);
        if (f) SetScalar(out, f, value);
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  for (const auto& [field, value] : params) {
    const auto* f = d->FindFieldByName(field);
    if (!f || !SetScalar(out, f, value)) return false;
  }
  return true;
}

}  // namespace pravix::routes::testing
