/*
 * Implements every snapshot store over SOCI with one template, plus a subclass for the
 * single-column pod reads. The domain object picks a database handle and gives it to each new
 * store together with the caller's context. An operation first refuses a null handle, then builds
 * its SQL from Table<R> and the handle's dialect, and passes it to Database::Run with a callback
 * that binds and executes on the session. Results leave the callback through captured locals,
 * which are read once Run has returned without an error.
 */
#include "pkg/db/oskel_domain.h"

#include <soci/soci.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "pkg/client/db/connect.h"
#include "pkg/db/newest_row.h"

namespace oskel::db {

namespace {

using client::db::Database;
using client::db::ErrorKind;
using client::db::Kind;
using client::db::NotFoundError;

// Base is the interface of R's table, so these four overrides complete any store whose interface
// adds nothing. IPodSummaryDb has further pure virtuals and therefore needs a subclass.
template <class R, class Base>
class SnapshotStore : public Base {
 public:
  SnapshotStore(std::shared_ptr<Database> db, Context ctx) : db_(std::move(db)), ctx_(std::move(ctx)) {}

  Result<R> Create(const R& record) override {
    if (!db_) return {R{}, noHandle()};
    const Kind kind = db_->GetKind();
    std::vector<std::string> cols;
    // Texts first, then the integer, then update_at: the binding below is positional and must
    // follow this same order.
    for (const auto& [name, member] : T::Texts()) cols.push_back(name);
    if constexpr (T::kHasInt) cols.push_back("namespace_num");
    cols.push_back("update_at");
    std::string names, values;
    // For ProductList on Postgres this ends as INSERT INTO "product_lists" ("product",
    // "update_at") VALUES (:p0, :p1) RETURNING id.
    for (size_t i = 0; i < cols.size(); ++i) {
      names += (i ? ", " : "") + QuoteIdentifier(kind, cols[i]);
      values += fmt::format("{}:p{}", i ? ", " : "", i);
    }
    std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", QuoteIdentifier(kind, T::kName), names, values);
    if (kind == Kind::kPostgres) sql += " RETURNING id";

    R out = record;
    // soci::use keeps references, so the bound values live in locals that outlast the callback,
    // and the vector must not grow once binding starts.
    std::vector<std::string> texts;
    for (const auto& [name, member] : T::Texts()) texts.push_back(out.*member);
    std::int32_t number = 0;
    if constexpr (T::kHasInt) number = *T::Int(out);
    std::string at = db_->TimeParam(out.UpdateAt);
    long long id = 0;
    Error err = db_->Run(ctx_, sql, [&](soci::session& s, long long& rows) {
      soci::statement st(s);
      st.alloc();
      for (auto& t : texts) st.exchange(soci::use(t));
      if constexpr (T::kHasInt) st.exchange(soci::use(number));
      st.exchange(soci::use(at));
      // The output has to be registered before define_and_bind; execute(true) then fetches the
      // RETURNING row into id.
      if (kind == Kind::kPostgres) st.exchange(soci::into(id));
      st.prepare(sql, soci::details::st_one_time_query);
      st.define_and_bind();
      st.execute(true);
      // LAST_INSERT_ID is kept per connection, so it must be read on this same session; concurrent
      // inserts on other connections can't change it.
      if (kind == Kind::kMySQL) s << "SELECT LAST_INSERT_ID()", soci::into(id);
      rows = 1;
      return Error();
    });
    if (err) return {R{}, err};
    // The ID in the caller's record is neither inserted nor changed; only the returned copy
    // carries the generated one.
    out.ID = id;
    return {std::move(out), {}};
  }

  // The comparison is strict, so a row stamped exactly at the cut-off stays. Deleting nothing
  // still counts as success.
  Error DeleteOutdated(model::Time before) override {
    if (!db_) return noHandle();
    const Kind kind = db_->GetKind();
    const std::string sql = fmt::format("DELETE FROM {} WHERE {} < :t", QuoteIdentifier(kind, T::kName), QuoteIdentifier(kind, "update_at"));
    std::string t = db_->TimeParam(before);
    return db_->Run(ctx_, sql, [&](soci::session& s, long long& rows) {
      soci::statement st = (s.prepare << sql, soci::use(t));
      st.execute(true);
      rows = st.get_affected_rows();
      return Error();
    });
  }

  Result<R> GetLatest() override { return fetchLatest(); }

  Error Delete(const std::string& id) override {
    if (!db_) return noHandle();
    long long number = 0;
    try {
      size_t used = 0;
      number = std::stoll(id, &used);
      // stoll stops at the first character that isn't part of the number: "1 OR 1=1" gives 1 with
      // used = 1 against a size of 8, and is rejected. Empty and out-of-range text make stoll
      // throw, and end in the same error.
      if (used != id.size()) throw std::invalid_argument(id);
    } catch (...) {
      return Error(fmt::format("invalid {} id \"{}\"", T::kKind, id));
    }
    const Kind kind = db_->GetKind();
    const std::string sql = fmt::format("DELETE FROM {} WHERE id = :id", QuoteIdentifier(kind, T::kName));
    long long affected = 0;
    Error err = db_->Run(ctx_, sql, [&](soci::session& s, long long& rows) {
      soci::statement st = (s.prepare << sql, soci::use(number));
      st.execute(true);
      rows = affected = st.get_affected_rows();
      return Error();
    });
    if (err) return err;
    // Decided after Run, so a delete that matches nothing is a completed statement to Run, whereas
    // an empty table in fetchLatest fails inside the callback.
    if (affected == 0) return Error(fmt::format("{} {} not found", T::kKind, id), ErrorKind::kNotFound);
    return Error();
  }

 protected:
  using T = Table<R>;
  static Error noHandle() { return Error("database handle is not set"); }

  // The newest row.
  Result<R> fetchLatest() {
    if (!db_) return {R{}, noHandle()};
    const std::string sql = RowSql<R>(db_->GetKind());
    client::db::Row cells;
    Error err = db_->Run(ctx_, sql, [&](soci::session& s, long long& rows) {
      // The count must equal the number of columns RowSql selects: 2 + 4 + 1 = 7 for
      // ResourceSummary, 2 + 3 = 5 for PodSummary.
      const bool got = intoCells(s, sql, 2 + T::Texts().size() + (T::kHasInt ? 1 : 0), cells);
      rows = got ? 1 : 0;
      return got ? Error() : NotFoundError();
    });
    if (err) return {R{}, err};
    return DecodeRow<R>(cells);
  }

  // Runs `sql` and reads the first row's `n` columns as text (the form the
  // event loops' connections hand rows out in); false when there is no row.
  static bool intoCells(soci::session& s, const std::string& sql, size_t n, client::db::Row& cells) {
    // Both vectors get their full size up front because soci::into keeps references to the
    // elements.
    std::vector<std::string> texts(n);
    std::vector<soci::indicator> inds(n, soci::i_ok);
    soci::statement st(s);
    st.alloc();
    for (size_t i = 0; i < n; ++i) st.exchange(soci::into(texts[i], inds[i]));
    st.prepare(sql, soci::details::st_one_time_query);
    st.define_and_bind();
    // execute(true) also fetches the first row; without one, cells is left untouched.
    if (!st.execute(true)) return false;
    cells.assign(n, std::nullopt);
    for (size_t i = 0; i < n; ++i) {
      // A NULL column stays nullopt, which keeps it distinct from empty text.
      if (inds[i] != soci::i_null) cells[i] = std::move(texts[i]);
    }
    return true;
  }

  // One column of the newest row.
  Result<R> getColumn(const char* column, std::string R::*member) {
    // Newest means highest id, whatever update_at says. Only the given member is filled, so the
    // other views are not transferred and ID keeps its default.
    if (!db_) return {R{}, noHandle()};
    const Kind kind = db_->GetKind();
    const std::string sql =
        fmt::format("SELECT {} FROM {} ORDER BY id DESC LIMIT 1", QuoteIdentifier(kind, column), QuoteIdentifier(kind, T::kName));
    std::string text;
    soci::indicator ind = soci::i_ok;
    Error err = db_->Run(ctx_, sql, [&](soci::session& s, long long& rows) {
      // The indicator is needed because SOCI throws when it fetches NULL without one; NULL then
      // becomes an empty string below.
      s << sql, soci::into(text, ind);
      rows = s.got_data() ? 1 : 0;
      return s.got_data() ? Error() : NotFoundError();
    });
    if (err) return {R{}, err};
    R out{};
    out.*member = ind == soci::i_null ? std::string() : text;
    return {std::move(out), {}};
  }

  // Shared ownership lets a store outlive the domain that made it.
  std::shared_ptr<Database> db_;
  Context ctx_;
};

class PodSummaryStore : public SnapshotStore<model::PodSummary, IPodSummaryDb> {
 public:
  using SnapshotStore::SnapshotStore;
  Result<model::PodSummary> GetClusterView() override {
    return getColumn("cluster_view", &model::PodSummary::ClusterView);
  }
  Result<model::PodSummary> GetNamespaceView() override {
    return getColumn("namespace_view", &model::PodSummary::NamespaceView);
  }
  Result<model::PodSummary> GetPodView() override { return getColumn("pod_view", &model::PodSummary::PodView); }
};

class SqlOskelDomain : public OskelDomain {
 public:
  explicit SqlOskelDomain(std::shared_ptr<Database> handle) : handle_(std::move(handle)) {}

  std::unique_ptr<IAlertSummaryDb> AlertSummary(const Context& ctx) const override {
    return std::make_unique<SnapshotStore<model::AlertSummary, IAlertSummaryDb>>(handle(), ctx);
  }
  std::unique_ptr<IPodSummaryDb> PodSummary(const Context& ctx) const override {
    return std::make_unique<PodSummaryStore>(handle(), ctx);
  }
  std::unique_ptr<IProductListDb> Products(const Context& ctx) const override {
    return std::make_unique<SnapshotStore<model::ProductList, IProductListDb>>(handle(), ctx);
  }
  std::unique_ptr<IResourcesDb> ResourceSummary(const Context& ctx) const override {
    return std::make_unique<SnapshotStore<model::ResourceSummary, IResourcesDb>>(handle(), ctx);
  }
  std::unique_ptr<IUsageDb> Usage(const Context& ctx) const override {
    return std::make_unique<SnapshotStore<model::Usage, IUsageDb>>(handle(), ctx);
  }

 private:
  // Evaluated for each store made, not once per domain, so a domain without its own handle picks
  // up whatever GlobalDB returns at that moment. Stores already made keep the handle they got.
  std::shared_ptr<Database> handle() const { return handle_ ? handle_ : client::db::GlobalDB(); }
  std::shared_ptr<Database> handle_;
};

}  // namespace

std::unique_ptr<OskelDomain> NewOskelDomain() { return std::make_unique<SqlOskelDomain>(nullptr); }

// A null handle here behaves like the overload without arguments.
std::unique_ptr<OskelDomain> NewOskelDomain(std::shared_ptr<client::db::Database> handle) {
  return std::make_unique<SqlOskelDomain>(std::move(handle));
}

}  // namespace oskel::db
