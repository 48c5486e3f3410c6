#pragma once
// Field-by-field JSON codec for Kubernetes-style records.
//
// A record lists its fields once:
//   OSKEL_KUBE_FIELDS { v("alias", s.Alias); v("roles", s.Roles, kube::kOmitEmpty); }
// and gets encoding and decoding with the Kubernetes JSON rules: keys are
// matched exactly, undeclared keys are ignored, a key marked omit-empty is left
// out for "", 0, false, an absent reference or an absent/empty list or map, an
// absent list or map is written as null, nested records are always written.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace oskel::kube {

using Json = nlohmann::json;

enum Omit { kKeep = 0, kOmitEmpty = 1 };

// Thrown while decoding; turned into an Error at the API boundary.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Free-form JSON kept as received (its raw text). Empty raw text is absent and
// written as null.
struct RawExtension {
  std::string Raw;
  bool operator==(const RawExtension&) const = default;
};

// A time in RFC 3339 form; the empty time is written as null.
struct Time {
  std::string Value;
  bool IsZero() const { return Value.empty(); }
  bool operator==(const Time&) const = default;
};

#define OSKEL_KUBE_FIELDS \
  template <class S, class V> \
  static void Fields(S& s, V& v)

namespace jsonfields {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    using E = typename T::value_type;
    if constexpr (IsVector<E>::value || IsMap<E>::value) return v->empty();
    return false;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawExtension>) {
    return v.Raw.empty();
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else {
    return false;  // records are never omitted
  }
}

template <class T>
Json EncodeValue(const T& v);
template <class T>
void DecodeValue(const Json& j, T& v, const std::string& path);

class Encoder {
 public:
  explicit Encoder(Json& out) : out_(out) {}
  template <class T>
  void operator()(const char* key, const T& v, Omit omit = kKeep) {
    if (omit == kOmitEmpty && IsEmpty(v)) return;
    out_[key] = EncodeValue(v);
  }

 private:
  Json& out_;
};

class Decoder {
 public:
  Decoder(const Json& in, const std::string& path) : in_(in), path_(path) {}
  template <class T>
  void operator()(const char* key, T& v, Omit = kKeep) {
    auto it = in_.find(key);
    if (it == in_.end()) return;
    DecodeValue(*it, v, path_.empty() ? std::string(key) : path_ + "." + key);
  }

 private:
  const Json& in_;
  const std::string& path_;
};

[[noreturn]] inline void TypeMismatch(const Json& j, const char* want, const std::string& path) {
  throw DecodeError("json: cannot unmarshal " + std::string(j.type_name()) + " into field " + path +
                    " of type " + want);
}

template <class T>
Json EncodeValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, RawExtension>) {
    if (v.Raw.empty()) return Json(nullptr);
    return Json::parse(v.Raw);
  } else if constexpr (std::is_same_v<T, Time>) {
    if (v.IsZero()) return Json(nullptr);
    return Json(v.Value);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return Json(nullptr);
    return EncodeValue(*v);
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(EncodeValue(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = EncodeValue(e);
    return o;
  } else {
    Json o = Json::object();
    Encoder enc(o);
    T::Fields(v, enc);
    return o;
  }
}

template <class T>
void DecodeValue(const Json& j, T& v, const std::string& path) {
  if constexpr (std::is_same_v<T, Json>) {
    v = j;
  } else if constexpr (std::is_same_v<T, RawExtension>) {
    v.Raw = j.is_null() ? std::string() : j.dump();
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    v.emplace();
    DecodeValue(j, *v, path);
  } else if (j.is_null()) {
    v = T{};  // null leaves the zero value
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) TypeMismatch(j, "string", path);
    v = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!j.is_string()) TypeMismatch(j, "Time", path);
    v.Value = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) TypeMismatch(j, "bool", path);
    v = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) TypeMismatch(j, "int64", path);
    v = j.get<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) TypeMismatch(j, "float64", path);
    v = j.get<T>();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) TypeMismatch(j, "array", path);
    v.clear();
    v.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      v.emplace_back();
      DecodeValue(j[i], v.back(), path + "[" + std::to_string(i) + "]");
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) TypeMismatch(j, "object", path);
    v.clear();
    for (auto it = j.begin(); it != j.end(); ++it) DecodeValue(it.value(), v[it.key()], path + "." + it.key());
  } else {
    if (!j.is_object()) TypeMismatch(j, "object", path);
    v = T{};
    Decoder dec(j, path);
    T::Fields(v, dec);
  }
}

}  // namespace jsonfields

template <class T>
Json ToJson(const T& v) {
  return jsonfields::EncodeValue(v);
}

// Decodes into a fresh value; throws DecodeError on a type mismatch.
template <class T>
void FromJson(const Json& j, T& v) {
  jsonfields::DecodeValue(j, v, "");
}

}  // namespace oskel::kube
