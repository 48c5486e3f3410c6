/*
 * Converts protobuf messages to and from JSON text through reflection, so no message type is named
 * here. On the way out, Write walks the fields in declaration order and recurses through
 * WriteValue, which hands everything but messages to Scalar; they all append to one shared string.
 * On the way in, the text is parsed as a whole first, then Read looks up each key and SetValue
 * checks the kind before it stores, calling Read again for nested objects. A false return travels
 * straight up. The encoders hand over their text only on success, while a failed decode can leave
 * the message partly filled.
 */
#include "platform/proto/plain_json.h"

#include "platform/text/text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace oskel::proto {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

void Quote(const std::string& s, std::string* out) {
  // Same escaping as the standard JSON encoders, HTML-safe like the rows'
  // writer (<, >, & escaped).
  static const char* hex = "0123456789abcdef";
  out->push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      case '<': case '>': case '&':
        *out += "\\u00";
        out->push_back(hex[c >> 4]);
        out->push_back(hex[c & 15]);
        break;
      default:
        if (c < 0x20) {
          *out += "\\u00";
          out->push_back(hex[c >> 4]);
          out->push_back(hex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// Appends one non-message value. An index of 0 or more picks an element of a repeated field and a
// negative one reads a singular field; reflection has separate getters for the two and aborts when
// the wrong one is used.
bool Scalar(const pb::Message& m, const FD* f, int i, std::string* out, std::string* error) {
  const auto* r = m.GetReflection();
  const bool rep = i >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: *out += std::to_string(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f)); return true;
    case FD::CPPTYPE_INT64: *out += std::to_string(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)); return true;
    case FD::CPPTYPE_UINT32: *out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f)); return true;
    case FD::CPPTYPE_UINT64: *out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f)); return true;
    case FD::CPPTYPE_ENUM:
      *out += std::to_string(rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f));
      return true;
    case FD::CPPTYPE_BOOL: *out += (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false"; return true;
    case FD::CPPTYPE_FLOAT:
    case FD::CPPTYPE_DOUBLE: {
      // A float is widened to double to share one path, so its original width has to travel along:
      // formatted as a double, 0.7f would print digits that a float does not need.
      const bool is32 = f->cpp_type() == FD::CPPTYPE_FLOAT;
      double v = is32 ? (rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f))
                      : (rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f));
      std::string s;
      if (!FormatJsonFloat(v, is32, &s)) {
        *error = "json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
        return false;
      }
      *out += s;
      return true;
    }
    case FD::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, i) : r->GetString(m, f);
      // Bytes fields share the C++ string type with text fields and are told apart only by type().
      // They become Base64 before quoting, since raw bytes need not be valid text.
      if (f->type() == FD::TYPE_BYTES) s = text::Base64(s);
      Quote(s, out);
      return true;
    }
    case FD::CPPTYPE_MESSAGE:
      break;
  }
  return false;
}

bool Write(const pb::Message& m, std::string* out, std::string* error);

bool WriteValue(const pb::Message& m, const FD* f, int i, std::string* out, std::string* error) {
  if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
    const auto* r = m.GetReflection();
    return Write(i >= 0 ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f), out, error);
  }
  return Scalar(m, f, i, out, error);
}

// Decides what Write leaves out. A field with explicit presence counts as set even when it holds 0
// or an empty message, so a touched but empty submessage is written as {}; without presence, a
// zero value counts as unset.
bool IsZero(const pb::Message& m, const FD* f) {
  const auto* r = m.GetReflection();
  // Repeated fields and maps must be handled first, because HasField accepts singular fields only.
  if (f->is_repeated()) return r->FieldSize(m, f) == 0;
  if (f->cpp_type() == FD::CPPTYPE_MESSAGE || f->has_presence()) return !r->HasField(m, f);
  return !r->HasField(m, f);  // proto3 implicit presence: set means non-zero
}

// Appends one object to out. On failure the text written so far stays there, so the public
// functions pass a local string and drop it. Only fields of a message are skipped when zero; zeros
// inside lists and maps are written, since dropping them would shift positions or lose keys.
bool Write(const pb::Message& m, std::string* out, std::string* error) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  out->push_back('{');
  bool first = true;
  for (int k = 0; k < d->field_count(); ++k) {
    const FD* f = d->field(k);
    if (IsZero(m, f)) continue;
    // The comma depends on whether a field has been written, not on k, because skipped fields
    // would otherwise leave stray commas.
    if (!first) out->push_back(',');
    first = false;
    Quote(f->name(), out);
    out->push_back(':');
    if (f->is_map()) {
      const FD* kf = f->message_type()->map_key();
      const FD* vf = f->message_type()->map_value();
      // Pairs each key's text with a pointer to its entry inside m, which is not modified while
      // this runs, so no entry is copied.
      std::vector<std::pair<std::string, const pb::Message*>> entries;
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        const auto& e = r->GetRepeatedMessage(m, f, i);
        std::string key;
        if (kf->cpp_type() == FD::CPPTYPE_STRING) {
          // String keys are kept raw here and escaped by Quote below; sending them through Scalar
          // would quote them twice.
          key = e.GetReflection()->GetString(e, kf);
        } else if (!Scalar(e, kf, -1, &key, error)) {
          return false;
        }
        entries.emplace_back(std::move(key), &e);
      }
      // Protobuf map order is unspecified, so sorting makes the output repeatable. The comparison
      // is on text, even for numeric keys: 10 comes before 9.
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out->push_back('{');
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out->push_back(',');
        Quote(entries[i].first, out);
        out->push_back(':');
        // The value is a singular field of the entry message, hence the index -1.
        if (!WriteValue(*entries[i].second, vf, -1, out, error)) return false;
      }
      out->push_back('}');
    } else if (f->is_repeated()) {
      out->push_back('[');
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (i) out->push_back(',');
        if (!WriteValue(m, f, i, out, error)) return false;
      }
      out->push_back(']');
    } else if (!WriteValue(m, f, -1, out, error)) {
      return false;
    }
  }
  out->push_back('}');
  return true;
}

std::string TypeName(const FD* f) {
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return "int32";
    case FD::CPPTYPE_INT64: return "int64";
    case FD::CPPTYPE_UINT32: return "uint32";
    case FD::CPPTYPE_UINT64: return "uint64";
    case FD::CPPTYPE_FLOAT: return "float32";
    case FD::CPPTYPE_DOUBLE: return "float64";
    case FD::CPPTYPE_BOOL: return "bool";
    case FD::CPPTYPE_ENUM: return f->enum_type()->name();
    case FD::CPPTYPE_STRING: return f->type() == FD::TYPE_BYTES ? "[]uint8" : "string";
    case FD::CPPTYPE_MESSAGE: return f->message_type()->name();
  }
  return "value";
}

// The JSON library calls a boolean "boolean"; the error texts use "bool", matching TypeName.
std::string KindName(const nlohmann::json& j) {
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  return j.type_name();
}

// Always returns false, so that a caller can set the error and fail in one return statement.
bool Mismatch(const pb::Descriptor* d, const FD* f, const nlohmann::json& j, std::string* error) {
  *error = "json: cannot unmarshal " + KindName(j) + " into field " + d->name() + "." + f->name() +
           " of type " + TypeName(f);
  return false;
}

// Stores j in out only if it is an integer that fits T; otherwise out is left unset and the caller
// must not use it. Numbers parsed with a fraction or exponent are refused, even 3.0.
template <typename T>
bool Integer(const nlohmann::json& j, T* out) {
  if (j.is_number_integer()) {
    if constexpr (std::is_signed_v<T>) {
      // The parser stores non-negative integers as unsigned, so these are compared as uint64_t.
      // Reading them as int64_t first would turn values above its maximum negative. For int32_t,
      // 4294967296 exceeds 2147483647 and is refused.
      if (j.is_number_unsigned()) {
        auto u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
        *out = static_cast<T>(u);
        return true;
      }
      auto v = j.get<int64_t>();
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
      *out = static_cast<T>(v);
      return true;
    } else {
      // A parsed negative number is not of the unsigned kind, so -1 is refused here instead of
      // wrapping to a huge value.
      if (!j.is_number_unsigned()) return false;
      auto u = j.get<uint64_t>();
      if (u > std::numeric_limits<T>::max()) return false;
      *out = static_cast<T>(u);
      return true;
    }
  }
  return false;
}

bool Read(const nlohmann::json& j, pb::Message* m, std::string* error);

// Stores one JSON value in field f, appending when add is true and overwriting when it is false.
// add must match the field: true for repeated fields, false for singular ones, including the key
// and value of a map entry.
bool SetValue(pb::Message* m, const FD* f, const nlohmann::json& j, bool add, std::string* error) {
  const auto* r = m->GetReflection();
  const auto* d = m->GetDescriptor();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: case FD::CPPTYPE_ENUM: {
      int32_t v;
      if (!Integer(j, &v)) return Mismatch(d, f, j, error);
      // Enums arrive as plain numbers and share the int32 range check; a name in a string is a
      // mismatch.
      if (f->cpp_type() == FD::CPPTYPE_ENUM) {
        add ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
      } else {
        add ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      }
      return true;
    }
    case FD::CPPTYPE_INT64: {
      int64_t v;
      if (!Integer(j, &v)) return Mismatch(d, f, j, error);
      add ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
      return true;
    }
    case FD::CPPTYPE_UINT32: {
      uint32_t v;
      if (!Integer(j, &v)) return Mismatch(d, f, j, error);
      add ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
      return true;
    }
    case FD::CPPTYPE_UINT64: {
      uint64_t v;
      if (!Integer(j, &v)) return Mismatch(d, f, j, error);
      add ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
      return true;
    }
    case FD::CPPTYPE_FLOAT: case FD::CPPTYPE_DOUBLE: {
      if (!j.is_number()) return Mismatch(d, f, j, error);
      double v = j.get<double>();
      if (f->cpp_type() == FD::CPPTYPE_FLOAT) {
        // Checked before narrowing, because converting a finite double beyond the float range is
        // undefined: 1e39 is refused, as the largest float is about 3.4e38.
        if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return Mismatch(d, f, j, error);
        add ? r->AddFloat(m, f, static_cast<float>(v)) : r->SetFloat(m, f, static_cast<float>(v));
      } else {
        add ? r->AddDouble(m, f, v) : r->SetDouble(m, f, v);
      }
      return true;
    }
    case FD::CPPTYPE_BOOL:
      if (!j.is_boolean()) return Mismatch(d, f, j, error);
      add ? r->AddBool(m, f, j.get<bool>()) : r->SetBool(m, f, j.get<bool>());
      return true;
    case FD::CPPTYPE_STRING:
      if (!j.is_string()) return Mismatch(d, f, j, error);
      add ? r->AddString(m, f, j.get<std::string>()) : r->SetString(m, f, j.get<std::string>());
      return true;
    case FD::CPPTYPE_MESSAGE:
      if (!j.is_object()) return Mismatch(d, f, j, error);
      // MutableMessage returns the existing submessage if there is one, so a nested object is
      // merged into it: fields whose keys are missing keep their values.
      return Read(j, add ? r->AddMessage(m, f) : r->MutableMessage(m, f), error);
  }
  return true;
}

bool Read(const nlohmann::json& j, pb::Message* m, std::string* error) {
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  if (!j.is_object()) {
    *error = "json: cannot unmarshal " + KindName(j) + " into value of type " + d->name();
    return false;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const FD* f = d->FindFieldByName(it.key());
    // Runs only if the exact name was not found, so an exact match wins over one that differs in
    // case. Among several such fields, the first declared is taken.
    for (int k = 0; f == nullptr && k < d->field_count(); ++k)
      if (text::EqualsIgnoreCase(d->field(k)->name(), it.key())) f = d->field(k);
    // Null leaves the field as it was; it does not clear it.
    if (f == nullptr || it.value().is_null()) continue;
    const auto& v = it.value();
    if (f->is_map()) {
      if (!v.is_object()) return Mismatch(d, f, v, error);
      const FD* kf = f->message_type()->map_key();
      const FD* vf = f->message_type()->map_value();
      for (auto e = v.begin(); e != v.end(); ++e) {
        // Entries are added to those the map already holds, unlike lists, which are replaced.
        pb::Message* entry = r->AddMessage(m, f);
        nlohmann::json key = e.key();
        if (kf->cpp_type() != FD::CPPTYPE_STRING) {
          try {
            // JSON object keys are strings, so a numeric or bool key is parsed a second time: "7"
            // becomes the number 7, which SetValue then checks against the key type. Text that
            // does not parse is reported against the map field.
            key = nlohmann::json::parse(e.key());
          } catch (const nlohmann::json::exception&) {
            return Mismatch(d, f, key, error);
          }
        }
        if (!SetValue(entry, kf, key, false, error)) return false;
        // A null value keeps the key and gives it the default value.
        if (!e.value().is_null() && !SetValue(entry, vf, e.value(), false, error)) return false;
      }
    } else if (f->is_repeated()) {
      if (!v.is_array()) return Mismatch(d, f, v, error);
      r->ClearField(m, f);
      for (const auto& item : v) {
        // A null element becomes an empty message so that later elements keep their positions. In
        // a list of scalars, null falls through to SetValue and is a mismatch.
        if (item.is_null() && f->cpp_type() == FD::CPPTYPE_MESSAGE) {
          r->AddMessage(m, f);
          continue;
        }
        if (!SetValue(m, f, item, true, error)) return false;
      }
    } else if (!SetValue(m, f, v, false, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool FormatJsonFloat(double v, bool is32, std::string* out) {
  if (!std::isfinite(v)) return false;
  double a = std::fabs(v);
  // Zero is excluded because it lies below 1e-6 yet must print as "0". For floats the limits are
  // compared in float precision, the same precision in which the digits are produced.
  bool exp = a != 0 && (is32 ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f) : (a < 1e-6 || a >= 1e21));
  char buf[64];
  std::to_chars_result res;
  if (is32) {
    res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                        exp ? std::chars_format::scientific : std::chars_format::fixed);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  }
  // to_chars adds no terminator, so the length comes from res.ptr. The exponent limits keep fixed
  // form short enough for buf.
  std::string s(buf, res.ptr);
  if (exp) {
    // A single-digit negative exponent loses its leading zero: "1e-07" -> "1e-7".
    auto e = s.find('e');
    // For "1e-07", e is at 1 and the size is 5, so the tail is 4 characters long and the zero at
    // index 3 goes. "1e-10" fails the '0' test, and "1e+21" has no minus sign.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 1] == '-' && s[e + 2] == '0' && s.size() - e == 4) s.erase(e + 2, 1);
  }
  *out = s;
  return true;
}

bool ToPlainJson(const pb::Message& m, std::string* out, std::string* error) {
  std::string s;
  if (!Write(m, &s, error)) return false;
  *out = std::move(s);
  return true;
}

bool ToPlainJsonList(const std::vector<const pb::Message*>& items, std::string* out, std::string* error) {
  if (items.empty()) {
    *out = "null";
    return true;
  }
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s.push_back(',');
    if (!Write(*items[i], &s, error)) return false;
  }
  s.push_back(']');
  *out = std::move(s);
  return true;
}

// A null value succeeds and leaves m untouched.
bool FromPlainJsonValue(const nlohmann::json& value, pb::Message* m, std::string* error) {
  if (value.is_null()) return true;
  return Read(value, m, error);
}

bool FromPlainJson(const std::string& text, pb::Message* m, std::string* error) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    *error = e.what();
    return false;
  }
  return FromPlainJsonValue(j, m, error);
}

}  // namespace oskel::proto
