#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text formatting helpers that reproduce the value forms the validators'
// reason texts use: numbers as %v prints them, strings quoted as %q, and
// lists as "[a b c]".
namespace oskel::validation::format {

std::string Float(double v);   // shortest form, exponent for very large/small values
std::string Float32(float v);  // same, at 32-bit precision
std::string Quote(std::string_view s);  // double-quoted with Go-style escapes

template <typename T, typename F>
std::string List(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += one(items[i]);
  }
  out += ']';
  return out;
}

// Number of Unicode characters in UTF-8 text; every byte that does not begin
// a valid sequence counts as one character.
size_t RuneCount(std::string_view s);

}  // namespace oskel::validation::format
