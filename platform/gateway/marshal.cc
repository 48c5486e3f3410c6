/*
 * Turns a protobuf message into JSON text by walking it with reflection. MarshalJson runs a Writer
 * over a local buffer; Message writes one object and hands its fields to Value or Map, which call
 * back into Message for nested messages. Well-known types leave this walk and are printed by the
 * protobuf library. The Writer's methods append to one shared string, and a false return passes
 * straight up with the reason kept in `error`, so half-written text ends in MarshalJson and never
 * reaches its caller.
 */
#include "platform/gateway/marshal.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include "platform/text/text.h"

namespace oskel::gateway {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Needs both the path prefix (rfind at position 0 tests just the start) and the exact package, so
// a message under that path with another package is still walked field by field.
bool IsWellKnown(const pb::Descriptor* d) {
  return d->file()->name().rfind("google/protobuf/", 0) == 0 &&
         d->file()->package() == "google.protobuf";
}

void AppendFloat(std::string* out, double v, bool is_float) {
  if (std::isnan(v)) {
    out->append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    return;
  }
  // Zero and magnitudes from 1e-6 up to just below 1e21 are written as plain decimals, the rest
  // with an exponent. These bounds keep the plain form far shorter than the 64-byte buffer, which
  // is why the to_chars error code is not looked at.
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  std::to_chars_result r;
  auto fmt = sci ? std::chars_format::scientific : std::chars_format::fixed;
  // The cast selects the shortest digits that identify a float: 0.1f gives 0.1, while the same
  // value taken as a double would give 0.10000000149011612.
  if (is_float)
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt);
  else
    r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7", as the JSON mapping writes exponents.
    size_t n = s.size();
    // to_chars pads exponents to two digits. In "1e-07" n is 5, s[1] is 'e' and s[3] is the '0' to
    // erase; "1e-10" and "1e+21" have another digit there and stay.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  out->append(s);
}

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}
  std::string error;

  // Fields come out in declaration order. On a false return the buffer already holds part of the
  // object, so the caller must give up the whole text.
  bool Message(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    if (IsWellKnown(d)) return Delegate(m);
    const pb::Reflection* r = m.GetReflection();
    out_->push_back('{');
    bool first = true;
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      // An unset proto3 `optional` field is left out here as well, since its descriptor puts it in
      // a synthetic oneof. The test stands before the comma so that a skipped field leaves no
      // stray separator.
      if (f->containing_oneof() && !r->HasField(m, f)) continue;
      if (!first) out_->push_back(',');
      first = false;
      AppendJsonString(out_, f->json_name());
      out_->push_back(':');
      if (f->is_map()) {
        if (!Map(m, f)) return false;
      } else if (f->is_repeated()) {
        out_->push_back('[');
        int n = r->FieldSize(m, f);
        for (int k = 0; k < n; ++k) {
          if (k) out_->push_back(',');
          if (!Value(m, f, k)) return false;
        }
        out_->push_back(']');
      } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE && !r->HasField(m, f)) {
        // Must not fall through to Value: reflection returns the default instance for an unset
        // message, which would be written as a full object, and a type that contains itself would
        // recurse without end.
        out_->append("null");
      } else {
        if (!Value(m, f, -1)) return false;
      }
    }
    out_->push_back('}');
    return true;
  }

 private:
  // The library's rules hold for everything below this point. A message packed in an Any is
  // therefore not walked by Message, and its unset sub-messages are omitted instead of written as
  // null.
  bool Delegate(const pb::Message& m) {
    pb::util::JsonPrintOptions opts;
    opts.always_print_primitive_fields = true;
    opts.always_print_enums_as_ints = false;
    opts.preserve_proto_field_names = false;
    std::string s;
    auto st = pb::util::MessageToJsonString(m, &s, opts);
    if (!st.ok()) {
      error = std::string(st.message());
      return false;
    }
    out_->append(s);
    return true;
  }

  // Reflection shows a map as a repeated field of entry messages whose order is not stable, so a
  // first pass collects key text and entry index and a second writes them. The order is that of
  // text, not numbers: integer keys 2 and 10 come out as "10", "2".
  bool Map(const pb::Message& m, const FD* f) {
    const pb::Reflection* r = m.GetReflection();
    const FD* kf = f->message_type()->map_key();
    const FD* vf = f->message_type()->map_value();
    // Sorted by key text, one member per key (the last entry wins).
    std::map<std::string, int> order;
    int n = r->FieldSize(m, f);
    for (int k = 0; k < n; ++k) {
      const pb::Message& e = r->GetRepeatedMessage(m, f, k);
      std::string key = KeyText(e, kf);
      order[key] = k;
    }
    out_->push_back('{');
    bool first = true;
    for (const auto& [key, k] : order) {
      if (!first) out_->push_back(',');
      first = false;
      AppendJsonString(out_, key);
      out_->push_back(':');
      const pb::Message& e = r->GetRepeatedMessage(m, f, k);
      if (vf->cpp_type() == FD::CPPTYPE_MESSAGE && !e.GetReflection()->HasField(e, vf)) {
        // An entry without a value holds the value type's default.
        std::unique_ptr<pb::Message> empty(
            e.GetReflection()->GetMessage(e, vf).New());
        if (!Message(*empty)) return false;
        continue;
      }
      if (!Value(e, vf, -1)) return false;
    }
    out_->push_back('}');
    return true;
  }

  // JSON member names are strings, so integer and bool keys become text here and get their quotes
  // from AppendJsonString. The default branch stands for types protobuf does not allow as map
  // keys.
  static std::string KeyText(const pb::Message& e, const FD* kf) {
    const pb::Reflection* r = e.GetReflection();
    switch (kf->cpp_type()) {
      case FD::CPPTYPE_INT32: return std::to_string(r->GetInt32(e, kf));
      case FD::CPPTYPE_INT64: return std::to_string(r->GetInt64(e, kf));
      case FD::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(e, kf));
      case FD::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(e, kf));
      case FD::CPPTYPE_BOOL: return r->GetBool(e, kf) ? "true" : "false";
      case FD::CPPTYPE_STRING: return r->GetString(e, kf);
      default: return {};
    }
  }

  // 64-bit integers are written as strings.
  template <class T>
  void Integer(T v, bool quoted) {
    // The longest 64-bit text, -9223372036854775808, has 20 characters, so to_chars cannot run out
    // of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    if (quoted) out_->push_back('"');
    out_->append(buf, r.ptr);
    if (quoted) out_->push_back('"');
  }

  // index < 0: the singular value.
  bool Value(const pb::Message& m, const FD* f, int index) {
    const pb::Reflection* r = m.GetReflection();
    const bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        Integer(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f), false);
        return true;
      case FD::CPPTYPE_UINT32:
        Integer(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f), false);
        return true;
      case FD::CPPTYPE_INT64:
        // Quoted because many JSON readers hold numbers as doubles, which cannot represent every
        // integer above 2^53.
        Integer(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f), true);
        return true;
      case FD::CPPTYPE_UINT64:
        Integer(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f), true);
        return true;
      case FD::CPPTYPE_DOUBLE:
        AppendFloat(out_, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), false);
        return true;
      case FD::CPPTYPE_FLOAT:
        AppendFloat(out_, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), true);
        return true;
      case FD::CPPTYPE_BOOL:
        out_->append((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false");
        return true;
      case FD::CPPTYPE_ENUM: {
        // The raw number is read instead of the value descriptor, so a number the enum does not
        // define is still there for the fallback below.
        int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
          out_->append("null");
          return true;
        }
        const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByNumber(v);
        if (ev)
          AppendJsonString(out_, ev->name());
        else
          out_->append(std::to_string(v));
        return true;
      }
      case FD::CPPTYPE_STRING: {
        // Has to live as long as `s`: reflection may build the text in it and return a reference
        // to it.
        std::string scratch;
        const std::string& s =
            rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
        // Text and bytes share one C++ type, so only the declared type tells them apart. Base64
        // output has no character that needs escaping.
        if (f->type() == FD::TYPE_BYTES) {
          out_->push_back('"');
          out_->append(text::Base64(s));
          out_->push_back('"');
        } else {
          AppendJsonString(out_, s);
        }
        return true;
      }
      case FD::CPPTYPE_MESSAGE:
        return Message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
    }
    return true;
  }

  std::string* out_;
};

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // A run of characters written as they are.
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    out->append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // The lead byte tells how long the sequence should be. A stray continuation byte
      // (0x80..0xBF) gets length 1 and so goes to the replacement branch.
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len > 1 && i + len <= s.size() && text::IsValidUtf8(s.substr(i, len))) {
        out->append(s.substr(i, len));
        i += len;
      } else {
        // Just one byte is consumed, so reading resumes at the very next one. A text ending in the
        // cut sequence E4 B8 yields two replacement characters, and an ASCII character after a bad
        // lead byte is kept.
        out->append("\xEF\xBF\xBD");
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default: {
        // Six characters and the terminating NUL fit; what arrives here is below 0x20.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out->append(buf);
      }
    }
    ++i;
  }
  out->push_back('"');
}

std::string JsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(&out, s);
  return out;
}

// Replaces the contents of `out` on success and leaves them untouched on failure, unlike
// AppendJsonString, which adds to what is there.
bool MarshalJson(const pb::Message& message, std::string* out, std::string* error) {
  std::string s;
  s.reserve(4096);
  Writer w(&s);
  if (!w.Message(message)) {
    if (error) *error = w.error;
    return false;
  }
  *out = std::move(s);
  return true;
}

}  // namespace oskel::gateway
