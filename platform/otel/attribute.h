#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace oskel::otel {

// The value of a span, event or resource attribute. Constructors pick the
// intended alternative for literals: a string literal is a string (never a
// bool), any integer is an int64.
class AttributeValue {
 public:
  using Variant = std::variant<bool, int64_t, double, std::string, std::vector<bool>,
                               std::vector<int64_t>, std::vector<double>,
                               std::vector<std::string>>;

  AttributeValue() : value_(std::string()) {}
  AttributeValue(bool v) : value_(v) {}  // NOLINT: implicit on purpose
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  AttributeValue(T v) : value_(static_cast<int64_t>(v)) {}  // NOLINT
  AttributeValue(double v) : value_(v) {}                     // NOLINT
  AttributeValue(float v) : value_(static_cast<double>(v)) {} // NOLINT
  AttributeValue(const char* v) : value_(std::string(v)) {}   // NOLINT
  AttributeValue(std::string_view v) : value_(std::string(v)) {}  // NOLINT
  AttributeValue(std::string v) : value_(std::move(v)) {}         // NOLINT
  AttributeValue(std::vector<bool> v) : value_(std::move(v)) {}   // NOLINT
  AttributeValue(std::vector<int64_t> v) : value_(std::move(v)) {}  // NOLINT
  AttributeValue(std::vector<double> v) : value_(std::move(v)) {}   // NOLINT
  AttributeValue(std::vector<std::string> v) : value_(std::move(v)) {}  // NOLINT

  const Variant& value() const { return value_; }
  bool operator==(const AttributeValue& other) const { return value_ == other.value_; }

 private:
  Variant value_;
};

using Attribute = std::pair<std::string, AttributeValue>;
using Attributes = std::vector<Attribute>;

// Sets key to value in attrs, replacing an earlier value of the same key.
// Returns false (and changes nothing) when the key is new and attrs already
// holds limit entries.
inline bool SetAttribute(Attributes& attrs, std::string_view key, AttributeValue value,
                         size_t limit = SIZE_MAX) {
  for (auto& [k, v] : attrs) {
    if (k == key) {
      v = std::move(value);
      return true;
    }
  }
  if (attrs.size() >= limit) return false;
  attrs.emplace_back(std::string(key), std::move(value));
  return true;
}

}  // namespace oskel::otel
