#pragma once
// Connecting to the snapshot database and the process-wide handle.
//
//   client::db::Options opts = ...;            // from the configuration
//   if (auto err = client::db::ConnectDB(opts, fixturePath, /*needMigrate=*/true)) {
//     ... err.Text() ...
//   }
//   auto handle = client::db::GlobalDB();      // what the stores use

#include <memory>
#include <string>

#include "pkg/client/db/async_conn.h"
#include "pkg/client/db/database.h"
#include "pkg/client/db/error.h"
#include "pkg/client/db/options.h"

namespace oskel::client::db {

// Builds the connection string when options.DSN is empty, opens the pool
// (first contact included), publishes it as the process-wide handle and, with
// needMigrate, applies the migrations of <fixturePath>/db/<kind>. Fills
// options.DSN (when empty) and options.Advanced (when absent), and
// overwrites options.Database and options.Host with the values parsed from
// the connection string. Neither logs nor retries.
Error ConnectDB(Options& options, const std::string& fixturePath, bool needMigrate);

// The same steps without publishing or migrating: a handle of one's own.
Result<std::shared_ptr<Database>> OpenDB(Options& options, PoolLimits limits = {});

// Where the event loops' non-blocking connections go: the server, database
// and settings `options` name, as the pooled sessions get them.
Result<AsyncTarget> AsyncTargetFor(Options options);

// The process-wide handle; empty before ConnectDB.
std::shared_ptr<Database> GlobalDB();
void SetGlobalDB(std::shared_ptr<Database> db);

// Statement log settings from "database.advanced" (see options.h): what it
// leaves out is the default's; a value it cannot take is an error naming the
// key and the values it takes.
Result<StatementLogSettings> StatementLogFromAdvanced(const AdvancedSettings& advanced);

}  // namespace oskel::client::db
