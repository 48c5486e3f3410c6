#pragma once
// The newest row of a snapshot table, as both read paths read it: the head
// statement (the newest row's ID and time stamp), the row statement (the
// whole row), and the decoding of their cells (every value as text; NULL as
// nullopt).

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "pkg/client/db/database.h"
#include "pkg/client/db/error.h"
#include "pkg/client/db/rows.h"
#include "pkg/db/tables.h"

namespace oskel::db {

// The ID and time stamp of a table's newest row.
struct RowHead {
  std::int64_t ID = 0;
  model::Time UpdateAt{};
};

// A cell holding a whole decimal integer.
bool ParseIntCell(const client::db::Cell& cell, long long& out);

template <class R>
std::string HeadSql(client::db::Kind kind) {
  return fmt::format("SELECT id, {} FROM {} ORDER BY id DESC LIMIT 1",
                     client::db::Database::TimeColumnFor(kind, QuoteIdentifier(kind, "update_at")),
                     QuoteIdentifier(kind, Table<R>::kName));
}

// The columns in order: id, the texts, namespace_num where the table has it,
// update_at.
template <class R>
std::string RowSql(client::db::Kind kind) {
  using T = Table<R>;
  std::string cols = "id";
  for (const auto& [name, member] : T::Texts()) cols += ", " + QuoteIdentifier(kind, name);
  if constexpr (T::kHasInt) cols += ", " + QuoteIdentifier(kind, "namespace_num");
  cols += ", " + client::db::Database::TimeColumnFor(kind, QuoteIdentifier(kind, "update_at"));
  return fmt::format("SELECT {} FROM {} ORDER BY id DESC LIMIT 1", cols, QuoteIdentifier(kind, T::kName));
}

template <class R>
client::db::Result<RowHead> DecodeHead(const client::db::Row& cells) {
  RowHead head;
  long long id = 0;
  if (cells.size() != 2 || !ParseIntCell(cells[0], id) || !cells[1] ||
      !client::db::Database::ParseTimeText(*cells[1], head.UpdateAt)) {
    return {RowHead{}, client::db::Error(fmt::format("invalid newest row in {}", Table<R>::kName))};
  }
  head.ID = id;
  return {head, {}};
}

// A NULL text is empty, a NULL namespace_num 0.
template <class R>
client::db::Result<R> DecodeRow(const client::db::Row& cells) {
  using T = Table<R>;
  using client::db::Error;
  const auto members = T::Texts();
  const size_t want = 2 + members.size() + (T::kHasInt ? 1 : 0);
  R r{};
  long long id = 0;
  if (cells.size() != want || !ParseIntCell(cells[0], id)) {
    return {R{}, Error(fmt::format("invalid newest row in {}", T::kName))};
  }
  r.ID = id;
  size_t i = 1;
  for (const auto& [name, member] : members) r.*member = cells[i++].value_or(std::string());
  if constexpr (T::kHasInt) {
    long long n = 0;
    if (cells[i] && !ParseIntCell(cells[i], n)) return {R{}, Error(fmt::format("invalid namespace_num in {}", T::kName))};
    *T::Int(r) = static_cast<std::int32_t>(n);
    ++i;
  }
  if (!cells[i] || !client::db::Database::ParseTimeText(*cells[i], r.UpdateAt)) {
    return {R{}, Error(fmt::format("invalid update_at \"{}\" in {}", cells[i].value_or(""), T::kName))};
  }
  return {std::move(r), {}};
}

}  // namespace oskel::db
