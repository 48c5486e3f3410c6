#pragma once
// The snapshot stores: one interface per table. Each store is bound to the
// caller's context and the database handle it was made with; it holds no
// other state, so a store may be used from any task, and every operation is
// a single statement.

#include <memory>
#include <string>

#include "pkg/client/db/context.h"
#include "pkg/client/db/error.h"
#include "pkg/model/model.h"

namespace oskel::db {

using client::db::Context;
using client::db::Error;
using client::db::Result;

// The operations every store has (R is the store's record):
//   Create(r)          inserts r as one new row; returns r with ID set
//   DeleteOutdated(t)  deletes the rows whose update_at is earlier than t
//   GetLatest()        the row with the highest ID; "record not found" when empty
//   Delete(id)         deletes the row with that ID (decimal text); an error
//                      naming the record kind when no row matched
template <class R>
class ISnapshotDb {
 public:
  virtual ~ISnapshotDb() = default;
  virtual Result<R> Create(const R& record) = 0;
  virtual Error DeleteOutdated(model::Time before) = 0;
  virtual Result<R> GetLatest() = 0;
  virtual Error Delete(const std::string& id) = 0;
};

class IResourcesDb : public ISnapshotDb<model::ResourceSummary> {};
class IAlertSummaryDb : public ISnapshotDb<model::AlertSummary> {};
class IProductListDb : public ISnapshotDb<model::ProductList> {};
class IUsageDb : public ISnapshotDb<model::Usage> {};

class IPodSummaryDb : public ISnapshotDb<model::PodSummary> {
 public:
  // One column of the newest row each; the other fields (ID too) stay empty.
  virtual Result<model::PodSummary> GetClusterView() = 0;
  virtual Result<model::PodSummary> GetNamespaceView() = 0;
  virtual Result<model::PodSummary> GetPodView() = 0;
};

// Hands out the stores, each bound to the given context.
class OskelDomain {
 public:
  virtual ~OskelDomain() = default;
  virtual std::unique_ptr<IAlertSummaryDb> AlertSummary(const Context& ctx) const = 0;
  virtual std::unique_ptr<IPodSummaryDb> PodSummary(const Context& ctx) const = 0;
  virtual std::unique_ptr<IProductListDb> Products(const Context& ctx) const = 0;
  virtual std::unique_ptr<IResourcesDb> ResourceSummary(const Context& ctx) const = 0;
  virtual std::unique_ptr<IUsageDb> Usage(const Context& ctx) const = 0;
};

}  // namespace oskel::db
