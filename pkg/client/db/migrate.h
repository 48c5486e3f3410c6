#pragma once
// Schema migrations from versioned files in one directory:
//   <version>_<title>.up.<ext>    applied in version order
//   <version>_<title>.down.<ext>  the reverse step (not applied here)
// The applied version and a dirty flag live in schema_migrations(version,
// dirty) of the same database. A version is marked dirty before its file
// runs and clean after it succeeded, so a failure leaves it dirty and every
// later run refuses to go on until the schema has been repaired.

#include <memory>
#include <string>
#include <vector>

#include "pkg/client/db/database.h"
#include "pkg/client/db/error.h"

namespace oskel::client::db {

struct MigrationFile {
  long long Version = 0;
  std::string Title;
  std::string UpPath;    // empty when the version has no up file
  std::string DownPath;  // empty when the version has no down file
};

struct MigrationState {
  long long Version = -1;  // -1: nothing applied yet
  bool Dirty = false;
};

// The per-kind bookkeeping and script execution, on one session held for
// the whole run (the migration lock belongs to that session).
class MigrationDriver {
 public:
  virtual ~MigrationDriver() = default;
  virtual Error Lock() = 0;
  virtual Error Unlock() = 0;
  virtual Result<MigrationState> Version() = 0;
  virtual Error SetVersion(long long version, bool dirty) = 0;
  virtual Error RunScript(const std::string& script) = 0;
};

class Migrate {
 public:
  // sourceURL is "file://" and an absolute directory.
  static Result<std::unique_ptr<Migrate>> New(const std::string& sourceURL, std::unique_ptr<MigrationDriver> driver);

  // Applies every pending up file in version order. Nothing pending gives
  // an error of kind kNoChange ("no change").
  Error Up();
  Result<MigrationState> Version();
  const std::vector<MigrationFile>& Files() const { return files_; }

 private:
  Migrate(std::vector<MigrationFile> files, std::unique_ptr<MigrationDriver> driver)
      : files_(std::move(files)), driver_(std::move(driver)) {}
  Error up();
  std::vector<MigrationFile> files_;
  std::unique_ptr<MigrationDriver> driver_;
};

// Reads the migration files of a directory; fails on an unreadable
// directory or two files for the same version and direction.
Result<std::vector<MigrationFile>> ReadMigrationDir(const std::string& dir);

// The drivers: bound to the open pool, checking the connection and making
// sure schema_migrations exists.
Result<std::unique_ptr<MigrationDriver>> NewMySQLMigrationDriver(const std::shared_ptr<Database>& db);
Result<std::unique_ptr<MigrationDriver>> NewPostgresMigrationDriver(const std::shared_ptr<Database>& db);

Result<std::unique_ptr<Migrate>> newMysqlMigrateSession(const std::shared_ptr<Database>& db,
                                                        const std::string& sourceURL);
Result<std::unique_ptr<Migrate>> newPostgresMigrateSession(const std::shared_ptr<Database>& db,
                                                           const std::string& sourceURL);

// Applies the pending migrations of <sqlPath>/<kind> (sqlPath made absolute).
Error shouldMigrate(const std::shared_ptr<Database>& db, const std::string& sqlPath);

}  // namespace oskel::client::db
