/*
 * Checks the loading of both option records end to end: YAML text is written to a temporary file,
 * variables come from a map the test passes, and the decoded record or the error text is compared.
 * The fixture's two helpers share one directory and one diagnostic stream, so within a test a
 * later call takes the place of the earlier call's file and output. Tests that need another file
 * name, a missing file or the example configuration call the loaders directly. The variable naming
 * and the logger built from a level word have small tests of their own.
 */
#include "pkg/config/load.h"

#include <sstream>

#include <gtest/gtest.h>

#include "test/support/test_env.h"

namespace oskel::config {
namespace {

using testing::MapEnv;
using testing::TempDir;

// Holds neither `database.dsn` nor `database.advanced`, so the test that decodes it can also check
// what absent keys leave behind: an empty DSN and no advanced settings.
const char* kServerFile = R"(insecurePort: 8080
database:
  type: mysql
  host: 127.0.0.1
  port: 3306
  user: oskel
  password: secret
  database: oskel
fixturePath: /srv/oskel
log:
  level: debug
openTelemetry:
  trace:
    enabled: true
    host: http://127.0.0.1:4318
externalSource:
  pravixServer: 127.0.0.1:9001
skipAuth: true
)";

// Gives the database by `dsn` alone and fills all three sibling addresses. The `trevikApiserver`
// key lands in the field TrevikServer, so a key's name can't be read off its field.
const char* kCollectorFile = R"(tickerInterval: 60
fixturePath: .
database:
  type: postgres
  dsn: host=127.0.0.1 dbname=oskel
externalSource:
  trevikApiserver: 127.0.0.1:9010
  lumarchServer: 127.0.0.1:9011
  pravixServer: 127.0.0.1:9012
log:
  level: WARN
openTelemetry:
  trace:
    enabled: false
)";

class LoadTest : public ::testing::Test {
 protected:
  // Empties the stream first, so afterwards diag_ holds what this load alone wrote. The file name
  // is fixed, which lets a test predict the path in the announcement and in error texts from
  // dir_.path().
  Result<OskelServerOption> Server(const std::string& text, std::map<std::string, std::string> env = {}) {
    diag_.str("");
    return LoadOption(dir_.Write("config.yaml", text), MapEnv(std::move(env)), diag_);
  }
  Result<OskelCollectorOption> Collector(const std::string& text, std::map<std::string, std::string> env = {}) {
    diag_.str("");
    return LoadCollectorOption(dir_.Write("config.yaml", text), MapEnv(std::move(env)), diag_);
  }
  // googletest builds a new fixture object for each TEST_F, so the directory and the stream are
  // shared between the calls of one test but not between tests.
  TempDir dir_;
  std::ostringstream diag_;
};

TEST_F(LoadTest, ServerFileDecodesEveryKey) {
  auto opt = Server(kServerFile);
  // ASSERT rather than EXPECT: a failed load must leave the test here, because operator-> reads
  // the record with std::get, which throws when the Result holds an Error.
  ASSERT_TRUE(opt.ok()) << opt.error();
  EXPECT_EQ(opt->InsecurePort, 8080);
  EXPECT_EQ(opt->DB.Type, "mysql");
  EXPECT_EQ(opt->DB.Host, "127.0.0.1");
  EXPECT_EQ(opt->DB.Port, 3306);
  EXPECT_EQ(opt->DB.User, "oskel");
  EXPECT_EQ(opt->DB.Password, "secret");
  EXPECT_EQ(opt->DB.Database, "oskel");
  EXPECT_EQ(opt->DB.DSN, "");
  EXPECT_FALSE(opt->DB.Advanced.has_value());
  EXPECT_EQ(opt->FixturePath, "/srv/oskel");
  EXPECT_EQ(opt->Log.Level, "debug");
  EXPECT_TRUE(opt->OpenTelemetry.Trace.Enabled);
  EXPECT_EQ(opt->OpenTelemetry.Trace.Host, "http://127.0.0.1:4318");
  EXPECT_EQ(opt->ExternalSource.PravixServer, "127.0.0.1:9001");
  EXPECT_TRUE(opt->SkipAuth);
  // The environment is empty, so these are the built-in thresholds. No key of the file feeds them;
  // the other fields come from the YAML tree.
  EXPECT_FLOAT_EQ(opt->Threshold.ResourceThreshold, 0.7f);
  EXPECT_FLOAT_EQ(opt->Threshold.UsageHealthyThreshold, 0.7f);
  EXPECT_FLOAT_EQ(opt->Threshold.UsageSubHealthyThreshold, 0.5f);
  // The whole stream is compared, not just searched, so a second line or a repeated announcement
  // would fail too.
  EXPECT_EQ(diag_.str(), "Using config file: " + dir_.path() + "/config.yaml\n");
}

TEST_F(LoadTest, CollectorFileDecodesEveryKey) {
  auto opt = Collector(kCollectorFile);
  ASSERT_TRUE(opt.ok()) << opt.error();
  EXPECT_EQ(opt->TickerInterval, 60);
  EXPECT_EQ(opt->FixturePath, ".");
  EXPECT_EQ(opt->DB.Type, "postgres");
  EXPECT_EQ(opt->DB.DSN, "host=127.0.0.1 dbname=oskel");
  EXPECT_EQ(opt->ExternalSource.TrevikServer, "127.0.0.1:9010");
  EXPECT_EQ(opt->ExternalSource.LumarchServer, "127.0.0.1:9011");
  EXPECT_EQ(opt->ExternalSource.PravixServer, "127.0.0.1:9012");
  EXPECT_EQ(opt->Log.Level, "WARN");
  EXPECT_FALSE(opt->OpenTelemetry.Trace.Enabled);
}

// Three ways for a key to be missing are tried: not written, an empty file, and a key with a null
// value. Each must load without error and leave the field at its zero value.
TEST_F(LoadTest, MissingKeysStayZero) {
  auto opt = Server("log:\n  level: info\n");
  ASSERT_TRUE(opt.ok()) << opt.error();
  EXPECT_EQ(opt->InsecurePort, 0);
  EXPECT_EQ(opt->DB.Type, "");
  EXPECT_FALSE(opt->SkipAuth);
  EXPECT_FALSE(opt->OpenTelemetry.Trace.Enabled);
  auto empty = Server("");
  ASSERT_TRUE(empty.ok()) << empty.error();
  // A bare `key:`, `~` and `null` are three spellings of YAML's null. A null section must not fail
  // as "expected a map", nor a null number as "expected an integer".
  auto nulls = Server("database:\nlog: ~\ninsecurePort: null\n");
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  EXPECT_EQ(nulls->InsecurePort, 0);
}

// The file's spelling matters neither for finding the field nor for building the variable name:
// `HOST` under `DataBase` is still overridden by OSKEL_DATABASE_HOST. The quoted '5432' shows that
// a string scalar is converted to the field's type.
TEST_F(LoadTest, KeysMatchWithoutRegardToCase) {
  auto opt = Server("INSECUREPORT: 81\nDataBase:\n  HOST: db\n  Port: '5432'\nSkipAuth: TRUE\n"
                    "externalsource:\n  PravixServer: p:1\n",
                    {{"OSKEL_DATABASE_HOST", "db2"}});
  ASSERT_TRUE(opt.ok()) << opt.error();
  EXPECT_EQ(opt->InsecurePort, 81);
  EXPECT_EQ(opt->DB.Host, "db2");
  EXPECT_EQ(opt->DB.Port, 5432);
  EXPECT_TRUE(opt->SkipAuth);
  EXPECT_EQ(opt->ExternalSource.PravixServer, "p:1");
  // Keys that differ only in case: the last one wins, the first stays untouched.
  auto twice = Server("insecurePort: 1\nINSECUREPORT: 2\ndatabase:\n  host: a\nDATABASE:\n  port: 3\n");
  ASSERT_TRUE(twice.ok()) << twice.error();
  EXPECT_EQ(twice->InsecurePort, 2);
  // The later section replaces the earlier one as a whole and the two aren't merged: `host: a` is
  // lost with the first `database`, while the port comes from the second.
  EXPECT_EQ(twice->DB.Host, "");
  EXPECT_EQ(twice->DB.Port, 3);
}

// One row of the override table: the file, the variables, and the expected value of five fields.
// Every row states all five, so an override that lands in a wrong field among them shows up as
// well.
struct EnvCase {
  const char* name;
  const char* file;
  std::map<std::string, std::string> env;
  int port;
  std::string host;
  std::string dsn;
  bool skipAuth;
  bool traceEnabled;
};

// Rows come largely in pairs, with and without the key in the file, because a variable applies
// only to a key the tree holds. A null leaf counts as held, so `insecurePort:` takes 7 from its
// variable. DSN is the exception: it is bound even without a `database` section.
TEST_F(LoadTest, EnvironmentOverridesOnlyKeysTheFileHolds) {
  const EnvCase cases[] = {
      {"port overridden", "insecurePort: 8080\n", {{"OSKEL_INSECUREPORT", "9090"}}, 9090, "", "", false, false},
      {"port not in file", "skipAuth: false\n", {{"OSKEL_INSECUREPORT", "9090"}}, 0, "", "", false, false},
      {"empty variable is unset", "insecurePort: 8080\n", {{"OSKEL_INSECUREPORT", ""}}, 8080, "", "", false, false},
      {"nested key", "database:\n  host: a\n", {{"OSKEL_DATABASE_HOST", "b"}}, 0, "b", "", false, false},
      {"nested key not in file", "database:\n  type: mysql\n", {{"OSKEL_DATABASE_HOST", "b"}}, 0, "", "", false,
       false},
      {"bool from text", "skipAuth: false\nopenTelemetry:\n  trace:\n    enabled: false\n",
       {{"OSKEL_SKIPAUTH", "true"}, {"OSKEL_OPENTELEMETRY_TRACE_ENABLED", "1"}}, 0, "", "", true, true},
      {"null leaf overridden", "insecurePort:\n", {{"OSKEL_INSECUREPORT", "7"}}, 7, "", "", false, false},
      {"section without the key", "openTelemetry:\n  trace: {}\n", {{"OSKEL_OPENTELEMETRY_TRACE_ENABLED", "true"}},
       0, "", "", false, false},
      {"dsn without database section", "insecurePort: 1\n", {{"OSKEL_DATABASE_DSN", "x:y@tcp(h:1)/d"}}, 1, "",
       "x:y@tcp(h:1)/d", false, false},
      {"dsn with empty database", "database:\n", {{"OSKEL_DATABASE_DSN", "d1"}}, 0, "", "d1", false, false},
      {"dsn beside other keys", "database:\n  host: h\n", {{"OSKEL_DATABASE_DSN", "d2"}}, 0, "h", "d2", false,
       false},
      {"dsn in file overridden", "database:\n  dsn: file\n", {{"OSKEL_DATABASE_DSN", "env"}}, 0, "", "env", false,
       false},
      {"dsn empty variable", "database:\n  dsn: file\n", {{"OSKEL_DATABASE_DSN", ""}}, 0, "", "file", false, false},
      {"upper-case key in file", "Database:\n  Dsn: file\n", {{"OSKEL_DATABASE_DSN", "env"}}, 0, "", "env", false,
       false},
      {"variable names are upper case", "insecurePort: 1\n", {{"oskel_insecureport", "2"}}, 1, "", "", false,
       false},
  };
  for (const EnvCase& c : cases) {
    // Adds the row's name to any failure below. A failed ASSERT ends the whole test, so the rows
    // after it don't run.
    SCOPED_TRACE(c.name);
    auto opt = Server(c.file, c.env);
    ASSERT_TRUE(opt.ok()) << opt.error();
    EXPECT_EQ(opt->InsecurePort, c.port);
    EXPECT_EQ(opt->DB.Host, c.host);
    EXPECT_EQ(opt->DB.DSN, c.dsn);
    EXPECT_EQ(opt->SkipAuth, c.skipAuth);
    EXPECT_EQ(opt->OpenTelemetry.Trace.Enabled, c.traceEnabled);
  }
}

// Variable names follow the key in the file, not the C++ field: TrevikServer is set through
// OSKEL_EXTERNALSOURCE_TREVIKAPISERVER. The key's inner capitals add no underscore; only a dot
// does.
TEST_F(LoadTest, CollectorTakesOverridesToo) {
  auto opt = Collector(kCollectorFile, {{"OSKEL_TICKERINTERVAL", "15"},
                                        {"OSKEL_EXTERNALSOURCE_TREVIKAPISERVER", "127.0.0.1:1"},
                                        {"OSKEL_DATABASE_DSN", "host=other"},
                                        {"OSKEL_LOG_LEVEL", "error"}});
  ASSERT_TRUE(opt.ok()) << opt.error();
  EXPECT_EQ(opt->TickerInterval, 15);
  EXPECT_EQ(opt->ExternalSource.TrevikServer, "127.0.0.1:1");
  EXPECT_EQ(opt->DB.DSN, "host=other");
  EXPECT_EQ(opt->Log.Level, "error");
}

// The `advanced` subtree stays a YAML node and is not decoded into fields, but overrides still
// reach its leaves, since they are applied to the tree before decoding. The nodes are read as
// strings here because an override arrives as text.
TEST_F(LoadTest, AdvancedSettingsPassThroughWithOverrides) {
  auto opt = Server("database:\n  advanced:\n    slowThreshold: 200\n    nested:\n      flag: false\n",
                    {{"OSKEL_DATABASE_ADVANCED_SLOWTHRESHOLD", "500"}});
  ASSERT_TRUE(opt.ok()) << opt.error();
  ASSERT_TRUE(opt->DB.Advanced.has_value());
  // The lookup uses the file's own spelling, `slowThreshold`: the node keeps its keys as written,
  // although the variable is all upper case.
  EXPECT_EQ((*opt->DB.Advanced)["slowThreshold"].as<std::string>(), "500");
  EXPECT_EQ((*opt->DB.Advanced)["nested"]["flag"].as<std::string>(), "false");
  auto none = Server("database:\n  advanced:\n");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->DB.Advanced.has_value());
  // `advanced:` with nothing after it is null and counts as absent, while `{}` is a map that
  // happens to be empty and is kept as present.
  auto empty = Server("database:\n  advanced: {}\n");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->DB.Advanced.has_value());
}

TEST_F(LoadTest, BadValuesNameTheKeyAndWhereItCameFrom) {
  struct Case {
    const char* file;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {"insecurePort: abc\n", {},
       "failed to unmarshal configuration from disk: cannot decode 'insecurePort': expected an integer, got \"abc\" "
       "(line 1, column 15)"},
      {"database:\n  port: 99999999999\n", {},
       "failed to unmarshal configuration from disk: cannot decode 'database.port': out of range: expected an "
       "integer from -2147483648 to 2147483647, got \"99999999999\" (line 2, column 9)"},
      {"insecurePort: 1\n", {{"OSKEL_INSECUREPORT", "-2147483649"}},
       "failed to unmarshal configuration from disk: cannot decode 'insecurePort': out of range: expected an "
       "integer from -2147483648 to 2147483647, got \"-2147483649\" (from OSKEL_INSECUREPORT)"},
      {"insecurePort: 99999999999999999999999\n", {},
       "failed to unmarshal configuration from disk: cannot decode 'insecurePort': out of range: expected an "
       "integer from -2147483648 to 2147483647, got \"99999999999999999999999\" (line 1, column 15)"},
      {"insecurePort: 0x1FFFFFFFFFFFFFFFFF\n", {},
       "failed to unmarshal configuration from disk: cannot decode 'insecurePort': out of range: expected an "
       "integer from -2147483648 to 2147483647, got \"0x1FFFFFFFFFFFFFFFFF\" (line 1, column 15)"},
      {"insecurePort: 1e30\n", {},
       "failed to unmarshal configuration from disk: cannot decode 'insecurePort': out of range: expected an "
       "integer from -2147483648 to 2147483647, got \"1e30\" (line 1, column 15)"},
      {"insecurePort: 1e400\n", {},
       "failed to unmarshal configuration from disk: cannot decode 'insecurePort': out of range: expected an "
       "integer from -2147483648 to 2147483647, got \"1e400\" (line 1, column 15)"},
      {"insecurePort: 99999999999.5\n", {},
       "failed to unmarshal configuration from disk: cannot decode 'insecurePort': expected an integer, got "
       "\"99999999999.5\" (line 1, column 15)"},
      {"insecurePort: 1\n", {{"OSKEL_INSECUREPORT", "eighty"}},
       "failed to unmarshal configuration from disk: cannot decode 'insecurePort': expected an integer, got "
       "\"eighty\" (from OSKEL_INSECUREPORT)"},
      {"skipAuth: maybe\n", {},
       "failed to unmarshal configuration from disk: cannot decode 'skipAuth': expected true or false, got "
       "\"maybe\" (line 1, column 11)"},
      {"database: [1, 2]\n", {},
       "failed to unmarshal configuration from disk: cannot decode 'database': expected a map, got a list (line 1, "
       "column 11)"},
      {"log:\n  level:\n    word: x\n", {},
       "failed to unmarshal configuration from disk: cannot decode 'log.level': expected a string, got a map (line "
       "3, column 5)"},
      {"database: mysql\n", {{"OSKEL_DATABASE_DSN", "d"}},
       "failed to unmarshal configuration from disk: cannot decode 'database': expected a map, got \"mysql\" (line "
       "1, column 11)"},
      {"openTelemetry:\n  trace: yes\n", {},
       "failed to unmarshal configuration from disk: cannot decode 'openTelemetry.trace': expected a map, got "
       "\"yes\" (line 2, column 10)"},
  };
  // The row with `database: mysql` also sets the DSN variable: binding it must not turn the scalar
  // into a map, or the file's mistake would go unreported.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto opt = Server(c.file, c.env);
    ASSERT_FALSE(opt.ok());
    EXPECT_EQ(opt.error(), c.error);
    // The announcement is there although the load failed: it is written once the file has been
    // read and parsed, and decoding comes afterwards.
    EXPECT_NE(diag_.str().find("Using config file: "), std::string::npos);
  }
}

// Hexadecimal and octal need their prefix, so 0x1F is 16 + 15 = 31 and 0o17 is 8 + 7 = 15, but a
// bare leading zero has no meaning and 017 is 17. A decimal point or exponent is accepted when the
// value is whole, as in 8080.0 and 1e3.
TEST_F(LoadTest, NumbersInOtherForms) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"0x1F", 31}, {"0o17", 15}, {"017", 17}, {"-5", -5}, {"+6", 6}, {"8080.0", 8080}, {"1e3", 1000}};
  for (const Case& c : cases) {
    auto opt = Server(std::string("insecurePort: ") + c.text + "\n");
    ASSERT_TRUE(opt.ok()) << c.text << ": " << opt.error();
    EXPECT_EQ(opt->InsecurePort, c.want) << c.text;
  }
  // The texts go in through the variable, not the file, because the YAML parser would strip the
  // blank from " 1" before the decoder saw it. The empty text is the odd one out: it counts as
  // unset, so the file's 1 stands and the load succeeds.
  for (const char* bad : {"1.5", "", "0x", "12abc", " 1", "true"}) {
    auto opt = Server("insecurePort: 1\n", {{"OSKEL_INSECUREPORT", bad}});
    if (std::string(bad).empty()) {
      EXPECT_TRUE(opt.ok());
      continue;
    }
    EXPECT_FALSE(opt.ok()) << "'" << bad << "'";
  }
}

// Covers the failures that come before decoding: a missing file, broken syntax, a top level that
// is no map, an unknown extension and a directory. The two loaders word their prefix differently,
// "failed ... disk: " for the server and "Failed ... disk:" without a blank for the collector, and
// both spellings are pinned.
TEST_F(LoadTest, UnreadableFilesFailToLoad) {
  std::string missing = dir_.path() + "/missing.yaml";
  auto server = LoadOption(missing, MapEnv({}), diag_);
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error(), "failed to load configuration from disk: open " + missing + ": No such file or directory");
  auto collector = LoadCollectorOption(missing, MapEnv({}), diag_);
  ASSERT_FALSE(collector.ok());
  EXPECT_EQ(collector.error(), "Failed to load configuration from disk:open " + missing + ": No such file or directory");
  EXPECT_EQ(diag_.str(), "");  // nothing read, nothing announced

  // Nothing has named the file yet ("Using config file:" follows a good
  // read): the error does.
  const std::string config = dir_.path() + "/config.yaml";
  auto syntax = Server("insecurePort: [1\n");
  ASSERT_FALSE(syntax.ok());
  // Only the start of the message is compared, up to the word "line". What follows depends on
  // where and how the parser reports the error.
  EXPECT_TRUE(syntax.error().starts_with("failed to load configuration from disk: While parsing config: " + config +
                                         ": line "))
      << syntax.error();
  EXPECT_EQ(diag_.str(), "");
  auto collectorSyntax = Collector("tickerInterval: 1\n  bad: [\n");
  ASSERT_FALSE(collectorSyntax.ok());
  EXPECT_TRUE(collectorSyntax.error().starts_with("Failed to load configuration from disk:While parsing config: " +
                                                  config + ": line "))
      << collectorSyntax.error();

  auto scalar = Server("just text\n");
  ASSERT_FALSE(scalar.ok());
  EXPECT_EQ(scalar.error(),
            "failed to load configuration from disk: While parsing config: " + config + ": the top level is not a map");

  // A name the loader cannot tell the format of: the extensions it reads.
  for (const char* name : {"config.toml", "config", "config.", "config.yaml.bak"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.Write(name, "a: 1\n");
    std::string base = name;
    // Mirrors the extension the message should quote: the text after the last dot, or nothing
    // without a dot. So "config" and "config." both give an empty one, and "config.yaml.bak" gives
    // "bak".
    const std::string ext = base.find('.') == std::string::npos ? "" : base.substr(base.rfind('.') + 1);
    auto server = LoadOption(path, MapEnv({}), diag_);
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error(), "failed to load configuration from disk: Unsupported Config Type \"" + ext +
                                  "\": the file " + path + " needs the extension .yaml, .yml or .json");
    auto collector = LoadCollectorOption(path, MapEnv({}), diag_);
    ASSERT_FALSE(collector.ok());
    EXPECT_EQ(collector.error(), "Failed to load configuration from disk:Unsupported Config Type \"" + ext +
                                     "\": the file " + path + " needs the extension .yaml, .yml or .json");
  }
  // The extension is matched without regard to case. The file must really load, so the value is
  // checked as well.
  auto upper = LoadOption(dir_.Write("config.YML", "insecurePort: 7\n"), MapEnv({}), diag_);
  ASSERT_TRUE(upper.ok()) << upper.error();
  EXPECT_EQ(upper->InsecurePort, 7);

  auto directory = LoadOption(dir_.path() + "/sub.yaml", MapEnv({}), diag_);
  ASSERT_FALSE(directory.ok());

  // The directory is named with a good extension so that it gets past that check. The failure then
  // comes from reading, not opening, and the message says "read" where a missing file says "open".
  std::filesystem::create_directory(dir_.path() + "/dir.yaml");
  auto isDir = LoadOption(dir_.path() + "/dir.yaml", MapEnv({}), diag_);
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error(), "failed to load configuration from disk: read " + dir_.path() + "/dir.yaml: Is a directory");

  // The .json extension goes through the same loader, and the quoted key finds its field like a
  // plain YAML key.
  auto json = LoadOption(dir_.Write("config.json", R"({"insecurePort": 8081})"), MapEnv({}), diag_);
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_EQ(json->InsecurePort, 8081);
}

TEST_F(LoadTest, CollectorMessagesAndTickerCheck) {
  // 4294967296 is 2 to the power 32, whose low 32 bits are all zero. Narrowing it to an int
  // without a range check would give 0 and a misleading complaint about the interval instead.
  auto huge = Collector("tickerInterval: 4294967296\n");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(),
            "Failed to unmarshal configuration from disk:cannot decode 'tickerInterval': out of range: expected an "
            "integer from -2147483648 to 2147483647, got \"4294967296\" (line 1, column 17)");
  auto bad = Collector("tickerInterval: often\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "Failed to unmarshal configuration from disk:cannot decode 'tickerInterval': expected an integer, got "
            "\"often\" (line 1, column 17)");
  // A file without the key fails just as an explicit 0 does, since the field stays 0 and the
  // interval must be positive. This check's message has no "Failed to unmarshal" prefix: the value
  // decoded well but isn't usable.
  for (const char* file : {"tickerInterval: 0\n", "fixturePath: .\n", "tickerInterval: -5\n"}) {
    auto opt = Collector(file);
    ASSERT_FALSE(opt.ok()) << file;
    EXPECT_TRUE(opt.error().starts_with("invalid tickerInterval ")) << opt.error();
    EXPECT_TRUE(opt.error().ends_with(": must be a positive number of seconds")) << opt.error();
  }
  // The interval is checked after the overrides, so a variable can rescue a file that would be
  // refused by itself.
  auto fromEnv = Collector("tickerInterval: 0\n", {{"OSKEL_TICKERINTERVAL", "30"}});
  ASSERT_TRUE(fromEnv.ok()) << fromEnv.error();
  EXPECT_EQ(fromEnv->TickerInterval, 30);
}

// A bad threshold fails the whole server load, even with a good file, and its message is passed on
// without a "failed to load" prefix. These variables carry no OSKEL_ prefix and match no key of
// the file.
TEST_F(LoadTest, ServerThresholdErrorIsTheLoadError) {
  auto opt = Server(kServerFile, {{"RESOURCE_THRESHOLD", "1.2"}});
  ASSERT_FALSE(opt.ok());
  EXPECT_EQ(opt.error(), "failed to set threshold RESOURCE_THRESHOLD to 1.2, must in (0,1)");
  // The sub-healthy value comes first in USAGE_THRESHOLD and the healthy one second, so "0.6,0.9"
  // must put 0.6 in the sub-healthy field.
  auto usage = Server(kServerFile, {{"USAGE_THRESHOLD", "0.6,0.9"}, {"RESOURCE_THRESHOLD", "0.8"}});
  ASSERT_TRUE(usage.ok()) << usage.error();
  EXPECT_FLOAT_EQ(usage->Threshold.ResourceThreshold, 0.8f);
  EXPECT_FLOAT_EQ(usage->Threshold.UsageSubHealthyThreshold, 0.6f);
  EXPECT_FLOAT_EQ(usage->Threshold.UsageHealthyThreshold, 0.9f);
}

// Lower-case paths are included since the result must be upper case whatever the key's spelling.
TEST(EnvNameTest, PathToVariable) {
  EXPECT_EQ(EnvName("database.host"), "OSKEL_DATABASE_HOST");
  EXPECT_EQ(EnvName("insecureport"), "OSKEL_INSECUREPORT");
  EXPECT_EQ(EnvName("opentelemetry.trace.enabled"), "OSKEL_OPENTELEMETRY_TRACE_ENABLED");
}

TEST(LogNewTest, BuildsTheLoggerFromTheLevelWord) {
  Log log{"WARN"};
  auto built = log.New();
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built.value()->GetLevel(), logger::Level::Warn);
}

}  // namespace
}  // namespace oskel::config

namespace oskel::config {
namespace {

// The example beside the sources, wherever the test runs from.
const char* const kExampleConfig = OSKEL_EXAMPLE_CONFIG;

// One file serves both programs, so each loader must accept keys that only the other has a field
// for, such as `tickerInterval` for the server. The collector also needs the interval to be
// positive.
TEST(ExampleConfigTest, ExampleFileLoadsForBothPrograms) {
  std::ostringstream diag;
  auto server = LoadOption(kExampleConfig, testing::MapEnv({}), diag);
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_EQ(server->InsecurePort, 8080);
  EXPECT_EQ(server->ExternalSource.PravixServer, "127.0.0.1:9012");
  EXPECT_FALSE(server->SkipAuth);
  // The empty strings don't prove that the example holds the token keys, as an absent key reads
  // the same. The test of their variables below does.
  EXPECT_EQ(server->Auth.TokenKey, "");
  EXPECT_EQ(server->Auth.TokenSecretFile, "");
  auto collector = LoadCollectorOption(kExampleConfig, testing::MapEnv({}), diag);
  ASSERT_TRUE(collector.ok()) << collector.error();
  EXPECT_EQ(collector->TickerInterval, 60);
  EXPECT_EQ(collector->ExternalSource.TrevikServer, "127.0.0.1:9010");
}

// Variables apply only to keys the file holds: the example holds the token
// settings, so the server's key can come from the environment alone.
TEST(ExampleConfigTest, TokenSettingsTakeTheirVariables) {
  struct Case {
    const char* variable;
    const char* value;
    // A pointer to member lets each row name the field its variable should fill, so one loop body
    // checks both.
    std::string AuthOption::*field;
  };
  const Case cases[] = {
      {"OSKEL_AUTH_TOKENKEY", "/etc/oskel/token-key.pem", &AuthOption::TokenKey},
      {"OSKEL_AUTH_TOKENSECRETFILE", "/etc/oskel/token-secret", &AuthOption::TokenSecretFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    std::ostringstream diag;
    auto server = LoadOption(kExampleConfig, testing::MapEnv({{c.variable, c.value}}), diag);
    ASSERT_TRUE(server.ok()) << server.error();
    // An override reaches the field only when the file holds the key, so removing a token key from
    // the example would make this fail.
    EXPECT_EQ(server->Auth.*c.field, c.value);
  }
  std::ostringstream diag;
  auto server = LoadOption(kExampleConfig, testing::MapEnv({{"OSKEL_SKIPAUTH", "true"}}), diag);
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_TRUE(server->SkipAuth);
}

}  // namespace
}  // namespace oskel::config
