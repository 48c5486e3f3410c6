#include "pkg/client/db/dsn.h"

#include <gtest/gtest.h>

#include "pkg/client/db/connect.h"

namespace oskel::client::db {
namespace {

TEST(MySQLDSN, BuiltStringParsesBack) {
  std::string dsn = BuildMySQLDSN("u", "p@ss:w/rd", "db.local", 3307, "snap");
  EXPECT_EQ(dsn,
            "u:p@ss:w/rd@tcp(db.local:3307)/snap?charset=utf8mb4&parseTime=True&loc=Local&multiStatements=true&"
            "timeout=10s");
  // A '/' in the password is where this syntax gives up: the last slash
  // separates the database name, as the driver's parser does.
  auto [cfg, err] = ParseMySQLDSN(BuildMySQLDSN("u", "p@ss:word", "db.local", 3307, "snap"));
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(cfg.User, "u");
  EXPECT_EQ(cfg.Password, "p@ss:word");
  EXPECT_EQ(cfg.Addr, "db.local:3307");
  EXPECT_EQ(cfg.HostName(), "db.local");
  EXPECT_EQ(cfg.PortNumber(), 3307);
  EXPECT_EQ(cfg.DBName, "snap");
  EXPECT_TRUE(cfg.MultiStatements);
  EXPECT_EQ(cfg.Timeout.count(), 10000);
  EXPECT_EQ(cfg.Charset, "utf8mb4");
}

TEST(MySQLDSN, Cases) {
  struct Case {
    std::string dsn;
    std::string addr, db, user;
    bool multi;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"/", "127.0.0.1:3306", "", "", false, ""},
      {"root@tcp(localhost)/x", "localhost:3306", "x", "root", false, ""},
      {"u:p@unix(/run/my.sock)/x?multiStatements=1", "/run/my.sock", "x", "u", true, ""},
      {"u:p@tcp(127.0.0.1:9)/x?multiStatements=false", "127.0.0.1:9", "x", "u", false, ""},
      {"u:p@tcp(127.0.0.1:9)/x", "127.0.0.1:9", "x", "u", false, ""},
      {"u:p@tcp(127.0.0.1:9", "", "", "", false, "invalid DSN: missing the slash separating the database name"},
      {"u:p@tcp(127.0.0.1:9/x", "", "", "", false,
       "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:p@tcp(h)/x?timeout=10", "", "", "", false, "invalid DSN: invalid duration \"10\" for timeout"},
      {"u:p@tcp(h)/x?multiStatements=yes", "", "", "", false, "invalid bool value: yes"},
      // Ports outside 1-65535 would reach the client library modulo 65536.
      {"u:p@tcp(h:65535)/x", "h:65535", "x", "u", false, ""},
      {"u:p@tcp(h:65536)/x", "", "", "", false, "invalid DSN: invalid port in address h:65536"},
      {"u:p@tcp(h:-1)/x", "", "", "", false, "invalid DSN: invalid port in address h:-1"},
      {"u:p@tcp(h:0)/x", "", "", "", false, "invalid DSN: invalid port in address h:0"},
      {"u:p@tcp([::1]:99999)/x", "", "", "", false, "invalid DSN: invalid port in address [::1]:99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto [cfg, err] = ParseMySQLDSN(c.dsn);
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), c.error);
      continue;
    }
    ASSERT_TRUE(err.Ok()) << err.Text();
    EXPECT_EQ(cfg.Addr, c.addr);
    EXPECT_EQ(cfg.DBName, c.db);
    EXPECT_EQ(cfg.User, c.user);
    EXPECT_EQ(cfg.MultiStatements, c.multi);
  }
}

TEST(PostgresDSN, BuiltStringKeepsTimeZoneAsSessionSetting) {
  std::string dsn = BuildPostgresDSN("pg.local", "u", "pw", "snap", 5433);
  EXPECT_EQ(dsn, "host=pg.local user=u password=pw dbname=snap port=5433 sslmode=disable TimeZone=Asia/Shanghai");
  auto [cfg, err] = ParsePostgresDSN(dsn);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(cfg.Host, "pg.local");
  EXPECT_EQ(cfg.DBName, "snap");
  ASSERT_EQ(cfg.RuntimeParams.size(), 1u);
  EXPECT_EQ(cfg.RuntimeParams[0].first, "TimeZone");
  EXPECT_EQ(cfg.RuntimeParams[0].second, "Asia/Shanghai");
  EXPECT_EQ(LibpqConninfo(cfg),
            "host='pg.local' user='u' password='pw' dbname='snap' port='5433' sslmode='disable' "
            "client_encoding='UTF8'");
}

TEST(PostgresDSN, QuotingAndURLForm) {
  auto [cfg, err] = ParsePostgresDSN(R"(host = h password='it''s' dbname=d)");
  EXPECT_FALSE(err.Ok());  // '' is not an escape in this syntax; a stray quote follows
  auto [q, qerr] = ParsePostgresDSN(R"(host=h password='a b\'c\\' dbname=d)");
  ASSERT_TRUE(qerr.Ok()) << qerr.Text();
  EXPECT_EQ(q.Password, "a b'c\\");
  EXPECT_EQ(LibpqConninfo(q), R"(host='h' password='a b\'c\\' dbname='d' client_encoding='UTF8')");

  auto [u, uerr] = ParsePostgresDSN("postgres://me:s%40cret@[::1]:6543/snap?sslmode=disable&TimeZone=UTC");
  ASSERT_TRUE(uerr.Ok()) << uerr.Text();
  EXPECT_EQ(u.Host, "::1");
  EXPECT_EQ(u.Password, "s@cret");
  EXPECT_EQ(u.DBName, "snap");
  ASSERT_EQ(u.RuntimeParams.size(), 1u);
  EXPECT_EQ(u.RuntimeParams[0].second, "UTC");
}

TEST(PostgresDSN, ParseErrorsMaskThePassword) {
  const std::string cases[] = {
      "host=h password=Sup3rSecret dbname",
      "host=h password='Sup3rSecret' port=abc",
      "postgres://u:Sup3rSecret@h:notaport/db",
      "host=h password='Sup3rSecret",
  };
  for (const auto& dsn : cases) {
    SCOPED_TRACE(dsn);
    auto [cfg, err] = ParsePostgresDSN(dsn);
    ASSERT_FALSE(err.Ok());
    EXPECT_EQ(err.Text().find("Sup3rSecret"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("xxxxx"), std::string::npos) << err.Text();
  }
}

TEST(Masking, Forms) {
  EXPECT_EQ(MaskMySQLDSN("u:pw@tcp(h:1)/d?x=1"), "u:xxxxx@tcp(h:1)/d?x=1");
  EXPECT_EQ(MaskMySQLDSN("u@tcp(h:1)/d"), "u@tcp(h:1)/d");
  EXPECT_EQ(MaskPostgresDSN("host=h password='a b' user=u"), "host=h password=xxxxx user=u");
  EXPECT_EQ(MaskPostgresDSN("postgres://u:pw@h/d"), "postgres://u:xxxxx@h/d");
  EXPECT_EQ(MaskSecret("login secret1 failed for secret1", "secret1"), "login xxxxx failed for xxxxx");
}

TEST(ConnectDB, RejectsUnknownKindAndBadDSNWithoutPassword) {
  for (const char* type : {"", "sqlite", "oracle"}) {
    Options o;
    o.Type = type;
    EXPECT_EQ(ConnectDB(o, "", false).Text(), "missing DB configuration");
  }
  Options pg;
  pg.Type = "Kingbase";
  pg.DSN = "host=h password=TopSecret99 dbname";
  Error err = ConnectDB(pg, "", false);
  EXPECT_EQ(err.Text().rfind("failed to parse DSN: ", 0), 0u) << err.Text();
  EXPECT_EQ(err.Text().find("TopSecret99"), std::string::npos);

  Options my;
  my.Type = "MySQL";
  my.DSN = "u:TopSecret99@tcp(h";
  err = ConnectDB(my, "", false);
  EXPECT_EQ(err.Text(), "failed to parse DSN: invalid DSN: missing the slash separating the database name");
}

// What "database.advanced" leaves out logs as the default does (warn, failed
// statements at error, 100 ms); a value it cannot take stops the connect.
TEST(Advanced, StatementLogSettings) {
  auto [s, err] = StatementLogFromAdvanced({{"logLevel", "ERROR"}, {"slowThreshold", "250ms"}});
  EXPECT_FALSE(err);
  EXPECT_EQ(s.Level, StatementLogLevel::kError);
  EXPECT_EQ(s.SlowThreshold.count(), 250);
  EXPECT_EQ(StatementLogFromAdvanced({{"logLevel", "Silent"}}).value.Level, StatementLogLevel::kSilent);
  EXPECT_EQ(StatementLogFromAdvanced({{"slowThreshold", "40"}}).value.SlowThreshold.count(), 40);
  for (const AdvancedSettings& a : {AdvancedSettings{}, AdvancedSettings{{"slowThreshold", "100ms"}},
                                    AdvancedSettings{{"prepareStmt", "true"}}}) {
    auto [d, bad] = StatementLogFromAdvanced(a);
    EXPECT_FALSE(bad) << bad.Text();
    EXPECT_EQ(d.Level, StatementLogLevel::kWarn);
    EXPECT_EQ(d.SlowThreshold.count(), 100);
  }
  const struct {
    AdvancedSettings advanced;
    const char* text;
  } refused[] = {
      {{{"logLevel", "warning"}}, "invalid database.advanced.logLevel \"warning\": use one of silent, error, warn, info"},
      {{{"logLevel", ""}}, "invalid database.advanced.logLevel \"\": use one of silent, error, warn, info"},
      {{{"slowThreshold", "fast"}},
       "invalid database.advanced.slowThreshold \"fast\": use a duration such as \"100ms\", \"2s\" or \"1m\", or a "
       "number of milliseconds"},
      {{{"slowThreshold", "-1s"}},
       "invalid database.advanced.slowThreshold \"-1s\": use a duration such as \"100ms\", \"2s\" or \"1m\", or a "
       "number of milliseconds"},
  };
  for (const auto& c : refused) {
    auto [d, bad] = StatementLogFromAdvanced(c.advanced);
    EXPECT_EQ(bad.Text(), c.text);
    EXPECT_TRUE(bad.Is(ErrorKind::kConfig));
  }
  // Refused before any contact with a server.
  Options o;
  o.Type = "postgres";
  o.Host = "127.0.0.1";
  o.Port = 1;
  o.Advanced = AdvancedSettings{{"logLevel", "warning"}};
  EXPECT_EQ(ConnectDB(o, "", false).Text(),
            "invalid database.advanced.logLevel \"warning\": use one of silent, error, warn, info");
}

}  // namespace
}  // namespace oskel::client::db

namespace oskel::client::db {
namespace {
TEST(PostgresDSN, BuiltStringQuotesAwkwardValues) {
  std::string dsn = BuildPostgresDSN("h", "u", "a b'c\\", "", 5432);
  EXPECT_EQ(dsn, R"(host=h user=u password='a b\'c\\' dbname='' port=5432 sslmode=disable TimeZone=Asia/Shanghai)");
  auto [cfg, err] = ParsePostgresDSN(dsn);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(cfg.Password, "a b'c\\");
  EXPECT_EQ(cfg.DBName, "");
}
}  // namespace
}  // namespace oskel::client::db
