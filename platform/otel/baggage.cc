#include "platform/otel/baggage.h"

#include <algorithm>

namespace oskel::otel {

bool Baggage::IsValidKey(std::string_view key) {
  if (key.empty()) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return std::all_of(key.begin(), key.end(), [](char c) {
    return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

std::optional<std::string> Baggage::Get(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return m.value;
  return std::nullopt;
}

Baggage Baggage::Set(std::string_view key, std::string_view value,
                     std::string_view metadata) const {
  Baggage out = *this;
  if (!IsValidKey(key)) return out;
  for (auto& m : out.members_) {
    if (m.key == key) {
      m.value = std::string(value);
      m.metadata = std::string(metadata);
      return out;
    }
  }
  out.members_.push_back({std::string(key), std::string(value), std::string(metadata)});
  return out;
}

Baggage Baggage::Remove(std::string_view key) const {
  Baggage out = *this;
  std::erase_if(out.members_, [&](const Member& m) { return m.key == key; });
  return out;
}

}  // namespace oskel::otel
