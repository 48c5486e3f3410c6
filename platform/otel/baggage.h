#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskel::otel {

// W3C baggage: an ordered set of name/value pairs carried with a trace.
// Values are kept decoded; metadata (the ";"-separated properties after a
// value) is kept as received.
class Baggage {
 public:
  struct Member {
    std::string key;
    std::string value;
    std::string metadata;
    bool operator==(const Member&) const = default;
  };

  Baggage() = default;

  const std::vector<Member>& members() const { return members_; }
  bool empty() const { return members_.empty(); }
  std::optional<std::string> Get(std::string_view key) const;
  // A copy with key set to value (replacing an earlier entry). Keys must be
  // HTTP tokens; a bad key leaves the copy unchanged.
  Baggage Set(std::string_view key, std::string_view value, std::string_view metadata = {}) const;
  Baggage Remove(std::string_view key) const;

  bool operator==(const Baggage&) const = default;

  static bool IsValidKey(std::string_view key);

 private:
  std::vector<Member> members_;
};

}  // namespace oskel::otel
