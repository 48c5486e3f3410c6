/*
 * Turns a text cell into an integer; NULL, overflow or trailing text ("12abc") gives false.
 */
#include "pkg/db/newest_row.h"

namespace oskel::db {

bool ParseIntCell(const client::db::Cell& cell, long long& out) {
  if (!cell) return false;
  try {
    size_t used = 0;
    out = std::stoll(*cell, &used);
    return used == cell->size();
  } catch (...) {
    return false;
  }
}

}  // namespace oskel::db
