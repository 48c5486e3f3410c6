#pragma once
// Log lines with key-value fields through the default logger: the message,
// a tab, then the fields as one compact JSON object. The line names the
// caller of LogWithFields as the place that logged it.

#include <source_location>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace oskel::client::db {

inline void LogWithFields(spdlog::level::level_enum level, std::string_view message,
                          const nlohmann::ordered_json& fields,
                          std::source_location where = std::source_location::current()) {
  spdlog::default_logger_raw()->log(
      spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()}, level, "{}\t{}",
      message, fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace oskel::client::db
