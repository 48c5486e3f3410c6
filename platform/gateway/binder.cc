#include "platform/gateway/binder.h"

#include <cerrno>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <limits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <spdlog/spdlog.h>

#include "platform/gateway/marshal.h"
#include "platform/text/text.h"

namespace oskel::gateway {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;
using text::QuoteUtf8;

std::string SyntaxError(std::string_view fn, std::string_view value) {
  return std::string(fn) + ": parsing " + QuoteUtf8(value) + ": invalid syntax";
}
std::string RangeError(std::string_view fn, std::string_view value) {
  return std::string(fn) + ": parsing " + QuoteUtf8(value) + ": value out of range";
}

// Decimal integer in [lo, hi]; a leading '+' or '-' is allowed for signed types.
template <typename T>
std::string ParseInteger(std::string_view value, T* out) {
  constexpr bool kSigned = std::numeric_limits<T>::is_signed;
  const char* fn = kSigned ? "strconv.ParseInt" : "strconv.ParseUint";
  std::string_view digits = value;
  if (kSigned && !digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (!kSigned && digits.front() == '-'))
    return SyntaxError(fn, value);
  T v{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return RangeError(fn, value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return SyntaxError(fn, value);
  *out = v;
  return {};
}

std::string ParseDouble(std::string_view value, bool is_float, double* out) {
  const char* fn = "strconv.ParseFloat";
  std::string_view s = value;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return SyntaxError(fn, value);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ptr != s.data() + s.size()) return SyntaxError(fn, value);
  if (ec == std::errc::result_out_of_range) return RangeError(fn, value);
  if (ec != std::errc()) return SyntaxError(fn, value);
  if (neg) v = -v;
  if (is_float && std::isfinite(v) && std::fabs(v) > FLT_MAX) return RangeError(fn, value);
  *out = v;
  return {};
}

std::string ParseBool(std::string_view value, bool* out) {
  if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
      value == "True") {
    *out = true;
    return {};
  }
  if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
      value == "False") {
    *out = false;
    return {};
  }
  return SyntaxError("strconv.ParseBool", value);
}

// One scalar value parsed for a field, ready to set or add.
struct Scalar {
  FD::CppType type;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  bool b = false;
  std::string s;
  int enum_value = 0;
};

std::string ParseScalar(const FD* fd, std::string_view value, Scalar* out) {
  out->type = fd->cpp_type();
  switch (fd->cpp_type()) {
    case FD::CPPTYPE_INT32: {
      int32_t v = 0;
      if (auto e = ParseInteger(value, &v); !e.empty()) return e;
      out->i64 = v;
      return {};
    }
    case FD::CPPTYPE_INT64:
      return ParseInteger(value, &out->i64);
    case FD::CPPTYPE_UINT32: {
      uint32_t v = 0;
      if (auto e = ParseInteger(value, &v); !e.empty()) return e;
      out->u64 = v;
      return {};
    }
    case FD::CPPTYPE_UINT64:
      return ParseInteger(value, &out->u64);
    case FD::CPPTYPE_DOUBLE:
      return ParseDouble(value, false, &out->d);
    case FD::CPPTYPE_FLOAT:
      return ParseDouble(value, true, &out->d);
    case FD::CPPTYPE_BOOL:
      return ParseBool(value, &out->b);
    case FD::CPPTYPE_ENUM: {
      const pb::EnumDescriptor* ed = fd->enum_type();
      if (const auto* v = ed->FindValueByName(std::string(value))) {
        out->enum_value = v->number();
        return {};
      }
      int32_t n = 0;
      if (!ParseInteger(value, &n).empty() || ed->FindValueByNumber(n) == nullptr)
        return QuoteUtf8(value) + " is not a valid value";
      out->enum_value = n;
      return {};
    }
    case FD::CPPTYPE_STRING:
      if (fd->type() == FD::TYPE_BYTES) {
        if (!text::DecodeBase64(value, &out->s) && !text::DecodeBase64Url(value, &out->s))
          return "illegal base64 data in " + QuoteUtf8(value);
        return {};
      }
      if (!text::IsValidUtf8(value)) return "invalid UTF-8 in " + QuoteUtf8(value);
      out->s = std::string(value);
      return {};
    case FD::CPPTYPE_MESSAGE:
      break;
  }
  return "unsupported field type";
}

void SetScalar(pb::Message* msg, const FD* fd, const Scalar& v) {
  const pb::Reflection* r = msg->GetReflection();
  switch (fd->cpp_type()) {
    case FD::CPPTYPE_INT32: r->SetInt32(msg, fd, static_cast<int32_t>(v.i64)); break;
    case FD::CPPTYPE_INT64: r->SetInt64(msg, fd, v.i64); break;
    case FD::CPPTYPE_UINT32: r->SetUInt32(msg, fd, static_cast<uint32_t>(v.u64)); break;
    case FD::CPPTYPE_UINT64: r->SetUInt64(msg, fd, v.u64); break;
    case FD::CPPTYPE_DOUBLE: r->SetDouble(msg, fd, v.d); break;
    case FD::CPPTYPE_FLOAT: r->SetFloat(msg, fd, static_cast<float>(v.d)); break;
    case FD::CPPTYPE_BOOL: r->SetBool(msg, fd, v.b); break;
    case FD::CPPTYPE_ENUM: r->SetEnumValue(msg, fd, v.enum_value); break;
    case FD::CPPTYPE_STRING: r->SetString(msg, fd, v.s); break;
    case FD::CPPTYPE_MESSAGE: break;
  }
}

void AddScalar(pb::Message* msg, const FD* fd, const Scalar& v) {
  const pb::Reflection* r = msg->GetReflection();
  switch (fd->cpp_type()) {
    case FD::CPPTYPE_INT32: r->AddInt32(msg, fd, static_cast<int32_t>(v.i64)); break;
    case FD::CPPTYPE_INT64: r->AddInt64(msg, fd, v.i64); break;
    case FD::CPPTYPE_UINT32: r->AddUInt32(msg, fd, static_cast<uint32_t>(v.u64)); break;
    case FD::CPPTYPE_UINT64: r->AddUInt64(msg, fd, v.u64); break;
    case FD::CPPTYPE_DOUBLE: r->AddDouble(msg, fd, v.d); break;
    case FD::CPPTYPE_FLOAT: r->AddFloat(msg, fd, static_cast<float>(v.d)); break;
    case FD::CPPTYPE_BOOL: r->AddBool(msg, fd, v.b); break;
    case FD::CPPTYPE_ENUM: r->AddEnumValue(msg, fd, v.enum_value); break;
    case FD::CPPTYPE_STRING: r->AddString(msg, fd, v.s); break;
    case FD::CPPTYPE_MESSAGE: break;
  }
}

bool IsWrapper(const pb::Descriptor* d) {
  const std::string& n = d->full_name();
  return n == "google.protobuf.DoubleValue" || n == "google.protobuf.FloatValue" ||
         n == "google.protobuf.Int64Value" || n == "google.protobuf.UInt64Value" ||
         n == "google.protobuf.Int32Value" || n == "google.protobuf.UInt32Value" ||
         n == "google.protobuf.BoolValue" || n == "google.protobuf.StringValue" ||
         n == "google.protobuf.BytesValue";
}

// Fills the message `m` (a well-known type) from one text.
std::string ParseMessageValue(pb::Message* m, std::string_view value) {
  const pb::Descriptor* d = m->GetDescriptor();
  if (IsWrapper(d)) {
    const FD* vf = d->FindFieldByName("value");
    if (!vf) return "unsupported message type: " + QuoteUtf8(d->full_name());
    Scalar s;
    if (auto e = ParseScalar(vf, value, &s); !e.empty()) return e;
    SetScalar(m, vf, s);
    return {};
  }
  const std::string& n = d->full_name();
  if (n == "google.protobuf.Timestamp" || n == "google.protobuf.Duration" ||
      n == "google.protobuf.FieldMask") {
    if (!text::IsValidUtf8(value)) return "invalid UTF-8 in " + QuoteUtf8(value);
    auto st = pb::util::JsonStringToMessage(JsonString(value), m);
    if (!st.ok()) return "parsing " + QuoteUtf8(value) + " as " + n + ": " + std::string(st.message());
    return {};
  }
  return "unsupported message type: " + QuoteUtf8(n);
}

const FD* FindField(const pb::Descriptor* d, const std::string& name) {
  if (const FD* f = d->FindFieldByName(name)) return f;
  for (int i = 0; i < d->field_count(); ++i)
    if (d->field(i)->json_name() == name) return d->field(i);
  return nullptr;
}

// Field path with JSON names replaced by schema names; the input unchanged
// when some element names no singular message field on the way.
std::vector<std::string> NormalizeFieldPath(const pb::Descriptor* d,
                                            const std::vector<std::string>& path) {
  std::vector<std::string> out;
  for (size_t i = 0; i < path.size(); ++i) {
    const FD* f = FindField(d, path[i]);
    if (!f) return path;
    out.push_back(f->name());
    if (i + 1 == path.size()) break;
    if (f->cpp_type() != FD::CPPTYPE_MESSAGE || f->is_repeated()) return path;
    d = f->message_type();
  }
  return out;
}

std::string AddOne(pb::Message* msg, const FD* fd, std::string_view value) {
  if (fd->cpp_type() == FD::CPPTYPE_MESSAGE) {
    pb::Message* m = msg->GetReflection()->AddMessage(msg, fd);
    return ParseMessageValue(m, value);
  }
  Scalar s;
  if (auto e = ParseScalar(fd, value, &s); !e.empty()) return e;
  AddScalar(msg, fd, s);
  return {};
}

std::string SetOne(pb::Message* msg, const FD* fd, std::string_view value) {
  if (fd->cpp_type() == FD::CPPTYPE_MESSAGE) {
    pb::Message* m = msg->GetReflection()->MutableMessage(msg, fd);
    m->Clear();
    return ParseMessageValue(m, value);
  }
  Scalar s;
  if (auto e = ParseScalar(fd, value, &s); !e.empty()) return e;
  SetScalar(msg, fd, s);
  return {};
}

// Walks `path` from `msg` to the message holding the last element.
// Returns the error text; *leaf null with no error means "no such field".
std::string Walk(pb::Message* msg, const std::vector<std::string>& path, pb::Message** holder,
                 const FD** leaf, bool* unknown) {
  *unknown = false;
  *leaf = nullptr;
  if (path.empty()) return "no field path";
  for (size_t i = 0; i < path.size(); ++i) {
    const FD* f = FindField(msg->GetDescriptor(), path[i]);
    if (!f) {
      *unknown = true;
      return {};
    }
    if (i + 1 == path.size()) {
      *holder = msg;
      *leaf = f;
      return {};
    }
    if (f->cpp_type() != FD::CPPTYPE_MESSAGE || f->is_repeated())
      return "invalid path: " + QuoteUtf8(path[i]) + " is not a message";
    msg = msg->GetReflection()->MutableMessage(msg, f);
  }
  return {};
}

std::string PopulateMapEntry(pb::Message* msg, const FD* fd,
                             const std::vector<std::string>& values) {
  if (values.size() != 2)
    return "more than one value provided for key " + QuoteUtf8(values.empty() ? "" : values[0]) +
           " in map " + QuoteUtf8(fd->full_name());
  const pb::Descriptor* entry = fd->message_type();
  const FD* kf = entry->map_key();
  const FD* vf = entry->map_value();
  Scalar key;
  if (auto e = ParseScalar(kf, values[0], &key); !e.empty())
    return "parsing map key " + QuoteUtf8(fd->name()) + ": " + e;
  pb::Message* m = msg->GetReflection()->AddMessage(msg, fd);
  SetScalar(m, kf, key);
  std::string e = SetOne(m, vf, values[1]);
  if (!e.empty()) {
    msg->GetReflection()->RemoveLast(msg, fd);
    return "parsing map value " + QuoteUtf8(fd->name()) + ": " + e;
  }
  return {};
}

std::string PopulateFieldValues(pb::Message* msg, const std::vector<std::string>& path,
                                const std::vector<std::string>& values) {
  if (values.empty()) return "no value provided";
  pb::Message* holder = nullptr;
  const FD* fd = nullptr;
  bool unknown = false;
  if (auto e = Walk(msg, path, &holder, &fd, &unknown); !e.empty()) return e;
  if (unknown) {
    SPDLOG_INFO("field not found in {}: {}", QuoteUtf8(msg->GetDescriptor()->full_name()),
                 QuoteUtf8(text::Join(path, ".")));
    return {};
  }
  const pb::Reflection* r = holder->GetReflection();
  if (const pb::OneofDescriptor* of = fd->containing_oneof()) {
    if (r->HasOneof(*holder, of)) return "field already set for oneof " + QuoteUtf8(of->name());
  }
  if (fd->is_map()) return PopulateMapEntry(holder, fd, values);
  if (fd->is_repeated()) {
    for (const auto& v : values) {
      if (auto e = AddOne(holder, fd, v); !e.empty())
        return "parsing list " + QuoteUtf8(fd->name()) + ": " + e;
    }
    return {};
  }
  if (values.size() > 1)
    return "too many values for field " + QuoteUtf8(fd->name()) + ": " + text::Join(values, ", ");
  if (auto e = SetOne(holder, fd, values[0]); !e.empty())
    return "parsing field " + QuoteUtf8(fd->name()) + ": " + e;
  return {};
}

}  // namespace

grpc::Status PopulateQueryParameters(pb::Message* msg, const FormValues& values,
                                     const QueryFilter& filter) {
  for (const auto& [raw_key, raw_values] : values) {
    std::string key = raw_key;
    std::vector<std::string> vals = raw_values;
    // "name[key]" addresses one map entry.
    if (size_t open = raw_key.rfind('[');
        open != std::string::npos && !raw_key.empty() && raw_key.back() == ']') {
      key = raw_key.substr(0, open);
      vals.insert(vals.begin(), raw_key.substr(open + 1, raw_key.size() - open - 2));
    }
    std::vector<std::string> path =
        NormalizeFieldPath(msg->GetDescriptor(), SplitFieldPath(key));
    if (filter.HasCommonPrefix(path)) continue;
    std::string e = PopulateFieldValues(msg, path, vals);
    if (!e.empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, e);
  }
  return grpc::Status::OK;
}

std::string PopulateFieldFromPath(pb::Message* msg, std::string_view path,
                                  std::string_view value) {
  std::vector<std::string> tokens = SplitFieldPath(path);
  pb::Message* holder = nullptr;
  const FD* fd = nullptr;
  bool unknown = false;
  if (auto e = Walk(msg, tokens, &holder, &fd, &unknown); !e.empty()) return e;
  if (unknown) return "no field " + QuoteUtf8(path) + " in " + msg->GetDescriptor()->full_name();
  holder->GetReflection()->ClearField(holder, fd);
  if (fd->is_map()) return "map fields cannot be bound from the path";
  if (fd->is_repeated()) {
    // A repeated field takes a comma-separated list.
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      std::string_view part = value.substr(start, comma == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : comma - start);
      if (auto e = AddOne(holder, fd, part); !e.empty()) return e;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return {};
  }
  if (fd->cpp_type() == FD::CPPTYPE_ENUM) {
    Scalar s;
    if (!ParseScalar(fd, value, &s).empty()) return std::string(value) + " is not valid";
  }
  return SetOne(holder, fd, value);
}

bool IsFormPost(const HttpRequest& request) {
  if (request.method != "POST") return false;
  std::string_view ct = request.Header("Content-Type");
  size_t semi = ct.find(';');
  std::string_view media = ct.substr(0, semi);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return EqualsIgnoreCase(media, "application/x-www-form-urlencoded");
}

grpc::Status BindRequest(const Route& route, const PathParams& params,
                         const HttpRequest& request, pb::Message* out) {
  const auto invalid = [](std::string msg) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(msg));
  };
  // 1. The body.
  if (!route.body_field.empty()) {
    std::string_view body = request.body;
    bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!blank) {
      pb::util::JsonParseOptions opts;
      opts.ignore_unknown_fields = true;
      if (route.body_field == "*") {
        auto st = pb::util::JsonStringToMessage(std::string(body), out, opts);
        if (!st.ok()) return invalid(std::string(st.message()));
      } else {
        const FD* fd = FindField(out->GetDescriptor(), route.body_field);
        if (!fd) return invalid("no body field " + QuoteUtf8(route.body_field));
        // Parse {"<field>": <body>} into a scratch message and take that field.
        std::unique_ptr<pb::Message> scratch(out->New());
        std::string wrapped = "{" + JsonString(fd->json_name()) + ":" + std::string(body) + "}";
        auto st = pb::util::JsonStringToMessage(wrapped, scratch.get(), opts);
        if (!st.ok()) return invalid(std::string(st.message()));
        out->GetReflection()->ClearField(out, fd);
        out->GetReflection()->SwapFields(out, scratch.get(), {fd});
      }
    }
  }
  // 2. Query and form parameters.
  if (route.query_filter) {
    FormValues form;
    std::string error;
    if (IsFormPost(request) && !ParseForm(request.body, &form, &error)) return invalid(error);
    if (!ParseForm(request.Query(), &form, &error)) return invalid(error);
    grpc::Status st = PopulateQueryParameters(out, form, *route.query_filter);
    if (!st.ok()) return st;
  }
  // 3. Path variables, last, so that they win.
  for (const auto& name : route.pattern.vars()) {
    auto it = params.find(name);
    if (it == params.end()) return invalid("missing parameter " + name);
    std::string e = PopulateFieldFromPath(out, name, it->second);
    if (!e.empty()) return invalid("type mismatch, parameter: " + name + ", error: " + e);
  }
  return grpc::Status::OK;
}

std::unique_ptr<pb::Message> NewMessage(std::string_view full_name) {
  const pb::Descriptor* d =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (!d) return nullptr;
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
  if (!proto) return nullptr;
  return std::unique_ptr<pb::Message>(proto->New());
}

}  // namespace oskel::gateway
