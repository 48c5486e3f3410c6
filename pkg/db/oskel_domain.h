#pragma once
// The SQL implementation of OskelDomain.
//
//   auto domain = db::NewOskelDomain();                 // the process-wide handle
//   auto store = domain->ResourceSummary(ctx);
//   auto [row, err] = store->GetLatest();

#include <memory>

#include "pkg/client/db/database.h"
#include "pkg/db/stores.h"

namespace oskel::db {

// Stores on the process-wide handle that ConnectDB published (read when a
// store is made).
std::unique_ptr<OskelDomain> NewOskelDomain();

// Stores on a handle of one's own.
std::unique_ptr<OskelDomain> NewOskelDomain(std::shared_ptr<client::db::Database> handle);

}  // namespace oskel::db
