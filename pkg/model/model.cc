/*
 * Maps module ids to their stored product numbers by a linear search of a fixed table, and names
 * the ids to skip quietly.
 */
#include "pkg/model/model.h"

#include <array>
#include <utility>

namespace oskel::model {

namespace {
// These numbers end up in stored rows, so changing one would give existing rows another meaning.
// The array size must follow the entries.
constexpr std::array<std::pair<std::string_view, std::int32_t>, 17> kStoredProducts{{
    {"pravix", 1},
    {"trevik", 2},
    {"drevun", 3},
    {"harplen", 4},
    {"vintue", 5},
    {"lumarch", 6},
    {"zorbek-rabbitmq", 7},
    {"zorbek-elasticsearch", 8},
    {"zorbek-minio", 9},
    {"zorbek-redis", 10},
    {"zorbek-mysql", 11},
    {"zorbek-kafka", 12},
    {"solvanta", 13},
    {"tamberin", 14},
    {"zorbek-postgresql", 15},
    {"zorbek-mongodb", 16},
    {"zorbek-rocketmq", 17},
}};
}  // namespace

std::optional<std::int32_t> StoredProductNumber(std::string_view moduleId) {
  for (const auto& [id, number] : kStoredProducts) {
    if (id == moduleId) return number;
  }
  return std::nullopt;
}

// Neither id is in the table above.
bool IsSilentlySkippedModule(std::string_view moduleId) {
  return moduleId == "oskel" || moduleId == "davezorir";
}

}  // namespace oskel::model
