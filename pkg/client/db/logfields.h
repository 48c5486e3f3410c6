#pragma once
// Log lines with key-value fields through the default logger: the message,
// a tab, then the fields as one compact JSON object.

#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace oskel::client::db {

inline void LogWithFields(spdlog::level::level_enum level, std::string_view message,
                          const nlohmann::ordered_json& fields) {
  spdlog::log(level, "{}\t{}", message, fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace oskel::client::db
