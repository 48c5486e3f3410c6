#pragma once

// The plain JSON form of a message, as snapshot rows store it: keys are the
// schema's field names, fields holding their zero value are left out (absent
// messages, empty lists and maps included), enums are numbers, 64-bit
// integers are numbers, map keys are sorted. Decoding is lenient the same way
// the rows' readers have always been: keys match without regard to case,
// unknown keys and nulls are skipped, a value of the wrong kind is an error.

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace oskel::proto {

// Text of one message; false (and `error`) for a value JSON cannot hold
// (NaN or an infinity).
bool ToPlainJson(const google::protobuf::Message& m, std::string* out, std::string* error);

// Text of a list of messages ("[...]"; "null" for an empty list).
bool ToPlainJsonList(const std::vector<const google::protobuf::Message*>& items, std::string* out, std::string* error);

// Fills `m` from JSON text holding one object (or null).
bool FromPlainJson(const std::string& text, google::protobuf::Message* m, std::string* error);
bool FromPlainJsonValue(const nlohmann::json& value, google::protobuf::Message* m, std::string* error);

// Fills a list from JSON text holding an array (or null): `add` makes the
// next element.
template <typename M>
bool FromPlainJsonList(const std::string& text, std::vector<M>* out, std::string* error) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    *error = e.what();
    return false;
  }
  out->clear();
  if (j.is_null()) return true;
  if (!j.is_array()) {
    *error = "json: cannot unmarshal " + std::string(j.type_name()) + " into value of type []" +
             M::descriptor()->name();
    return false;
  }
  for (const auto& item : j) {
    M m;
    if (!item.is_null() && !FromPlainJsonValue(item, &m, error)) return false;
    out->push_back(std::move(m));
  }
  return true;
}

// Shortest decimal text of a float as the rows write it (exponent form below
// 1e-6 and from 1e21); false for NaN and infinities.
bool FormatJsonFloat(double v, bool is32, std::string* out);

}  // namespace oskel::proto
