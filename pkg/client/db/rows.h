#pragma once
// Result rows as text, as the asynchronous connections hand them out.

#include <optional>
#include <string>
#include <vector>

namespace oskel::client::db {

// One value of a result row as text; nullopt for NULL.
using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;
using Rows = std::vector<Row>;

}  // namespace oskel::client::db
