/*
 * Converts one piece of request text into a value for a protobuf field chosen at run time. Scalars
 * take two steps: ParseScalar reads the text into the Scalar member that fits the field's C++
 * type, then SetScalar or AddScalar writes that member through reflection. Message fields go to
 * ParseMessageValue, which accepts wrappers and a few well-known types. Throughout, an empty
 * string means success and any other string is the error text, so a scalar that fails to parse
 * never touches the message.
 */
#include "platform/gateway/convert.h"

#include <charconv>
#include <cfloat>
#include <cmath>
#include <limits>

#include <google/protobuf/util/json_util.h>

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
  // from_chars accepts a leading minus but no plus, so the plus is dropped here. Errors still
  // quote the text as it was given.
  if (kSigned && !digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // An unsigned value keeps its sign up to this point, so both "+7" and "-1" are syntax errors for
  // unsigned types.
  if (digits.empty() || digits.front() == '+' || (!kSigned && digits.front() == '-'))
    return SyntaxError(fn, value);
  T v{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return RangeError(fn, value);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 with ptr on the
  // x. Comparing ptr with the end rejects such leftovers.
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
  // from_chars would itself accept a minus, so without this check "--1" would lose one sign above
  // and be read as 1.
  if (s.empty() || s.front() == '+' || s.front() == '-') return SyntaxError(fn, value);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // ptr moves past the matched number even when it is out of range, so this test can come first:
  // "1e999x" is a syntax error and "1e999" a range error.
  if (ptr != s.data() + s.size()) return SyntaxError(fn, value);
  if (ec == std::errc::result_out_of_range) return RangeError(fn, value);
  if (ec != std::errc()) return SyntaxError(fn, value);
  if (neg) v = -v;
  // 1e99 fits a double but not a float, so it is refused before the later narrowing cast. The
  // isfinite test lets the text "inf" through as infinity.
  if (is_float && std::isfinite(v) && std::fabs(v) > FLT_MAX) return RangeError(fn, value);
  *out = v;
  return {};
}

std::string ParseBool(std::string_view value, bool* out) {
  // Only these exact spellings count; "yes" or "tRUE" is a syntax error.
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

// Appends to a repeated field. The value must come from ParseScalar for the same field, since
// v.type is not checked and a different kind would read a member that was never filled.
void AddScalar(pb::Message* msg, const FD* fd, const Scalar& v) {
  const pb::Reflection* r = msg->GetReflection();
  switch (fd->cpp_type()) {
    // The cast loses nothing, because ParseScalar parsed the text as int32_t before widening it.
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
    // A wrapper holds a single field named value, so its text follows the rules of that field's
    // type: "9" for an Int32Value sets value to 9, and a BytesValue expects base64.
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
    // The JSON form of these types is one string, so quoting the text is enough to reuse the JSON
    // parser: 2024-01-02T03:04:05Z is passed with quotes around it.
    auto st = pb::util::JsonStringToMessage(JsonString(value), m);
    if (!st.ok())
      return "parsing " + QuoteUtf8(value) + " as " + n + ": " + std::string(st.message());
    return {};
  }
  return "unsupported message type: " + QuoteUtf8(n);
}

}  // namespace

// Fills only the member of out that belongs to the field's C++ type and leaves the others as they
// were.
std::string ParseScalar(const FD* fd, std::string_view value, Scalar* out) {
  out->type = fd->cpp_type();
  switch (fd->cpp_type()) {
    case FD::CPPTYPE_INT32: {
      // Parsing into 32 bits makes the range check fit the field: 99999999999 is refused here
      // although it would fit i64.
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
      // Names are tried before numbers and must match exactly.
      if (const auto* v = ed->FindValueByName(std::string(value))) {
        out->enum_value = v->number();
        return {};
      }
      int32_t n = 0;
      // A number must belong to a declared value. The integer parser's own message is dropped, so
      // an unknown name and an unknown number give the same kind of error.
      if (!ParseInteger(value, &n).empty() || ed->FindValueByNumber(n) == nullptr)
        return QuoteUtf8(value) + " is not a valid value";
      out->enum_value = n;
      return {};
    }
    case FD::CPPTYPE_STRING:
      if (fd->type() == FD::TYPE_BYTES) {
        // The standard alphabet is tried first and the URL-safe one second, so a client may send
        // either.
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

// Sets a singular field, with the same need as AddScalar for a value parsed for this very field.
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

std::string SetFieldFromText(pb::Message* msg, const FD* fd, std::string_view value) {
  if (fd->cpp_type() == FD::CPPTYPE_MESSAGE) {
    pb::Message* m = msg->GetReflection()->MutableMessage(msg, fd);
    // Clearing first makes the text replace the earlier value instead of merging into it, for
    // example when a path variable follows the body. The field is already present at this point,
    // so it stays set, though empty, if its type turns out to be unsupported.
    m->Clear();
    return ParseMessageValue(m, value);
  }
  Scalar s;
  if (auto e = ParseScalar(fd, value, &s); !e.empty()) return e;
  SetScalar(msg, fd, s);
  return {};
}

std::string AddFieldFromText(pb::Message* msg, const FD* fd, std::string_view value) {
  if (fd->cpp_type() == FD::CPPTYPE_MESSAGE) {
    // The element is appended before its text is parsed, so after an error the list already holds
    // the new entry. Scalars below are appended only after they parse.
    pb::Message* m = msg->GetReflection()->AddMessage(msg, fd);
    return ParseMessageValue(m, value);
  }
  Scalar s;
  if (auto e = ParseScalar(fd, value, &s); !e.empty()) return e;
  AddScalar(msg, fd, s);
  return {};
}

}  // namespace oskel::gateway
