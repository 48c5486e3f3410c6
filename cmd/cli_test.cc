// Runs the built executable and checks what it writes and how it ends.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/test_env.h"
#include "test/support/free_port.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using oskel::config::testing::TempDir;

// What is left of a finished run: both outputs are copied out of their files, so a later run in
// the same directory does not change an earlier Outcome.
struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A file that is not there reads as empty text, the same as a program that wrote nothing.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `binary args...` in `cwd` with the process environment minus every
// variable the programs read, plus `env`; with `descriptors`, under that
// descriptor limit (soft and hard).
Outcome Exec(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
         const std::map<std::string, std::string>& env = {}, rlim_t descriptors = 0) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Settings in the shell that starts the tests would otherwise override the config files
    // written here and change the expected messages.
    if (kv.starts_with("OSKEL_") || kv.starts_with("RESOURCE_THRESHOLD=") || kv.starts_with("USAGE_THRESHOLD=")) {
      continue;
    }
    envs.push_back(kv);
  }
  // Added after the filter, so a test can set the very variables that were just removed.
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());

  // Both files lie in the run's own directory and are truncated by each run.
  std::string outPath = cwd + "/.stdout";
  std::string errPath = cwd + "/.stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    // execve wants null-terminated arrays of pointers. These point into the strings of argv and
    // envs, which must stay unchanged until the call.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    // Done before execve, so a relative binary path would be looked up from `cwd`, not from where
    // the tests were started.
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    FILE* o = std::freopen(outPath.c_str(), "w", stdout);
    FILE* r = std::freopen(errPath.c_str(), "w", stderr);
    if (o == nullptr || r == nullptr) _exit(127);
    // Lowered only once the output files are open; the limit survives execve and so applies to the
    // program under test. Zero means leave the limit alone.
    if (descriptors != 0) {
      const rlimit lim{descriptors, descriptors};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
    }
    ::execve(binary.c_str(), a.data(), e.data());
    // Reached only if execve failed. _exit skips the exit handlers and stream buffers the child
    // inherited from the test process, and 127 is the shell's status for a command that could not
    // be run.
    _exit(127);
  }
  Outcome run;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A process killed by SIGABRT, signal 6, gives 134, so a test that expects status 1 also rules
  // out a crash.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  // Read only after waitpid, when the process has ended and its output is complete.
  run.out = Slurp(outPath);
  run.err = Slurp(errPath);
  return run;
}

// It has neither a token key nor skipAuth, so a server started with it gets past loading and then
// ends by itself at the token check; no test has to stop it.
const char* kConfig = R"(insecurePort: 8080
database:
  type: mysql
  host: 127.0.0.1
  port: 3306
log:
  level: info
externalSource:
  pravixServer: 127.0.0.1:9001
)";

// The database has a type but no host or port, so the collector loads this file and then ends when
// it fails to connect.
const char* kCollectorConfig = R"(tickerInterval: 60
fixturePath: .
database:
  type: postgres
log:
  level: info
)";

// A port nothing listens on now.
class CliTest : public ::testing::Test {
 protected:
  // Runs the built program inside dir_. GoogleTest makes a new fixture for each test, so files
  // written by one test are not seen by the next.
  Outcome Oskel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                rlim_t descriptors = 0) {
    return Exec(OSKEL_BINARY, args, dir_.path(), env, descriptors);
  }
  TempDir dir_;
};

// Used with regex_match, which must cover the whole text: one line, ended by the newline inside
// the raw string, with nothing before or after it. The tree state has to be empty, while the other
// fields must have content.
const std::regex kVersionLine(
    R"(service\.VersionInfo\{GitVersion:"[^"]+", GitCommit:"[^"]+", GitTreeState:"", BuildDate:"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", ToolchainVersion:"[^"]+", Compiler:"[^"]+", Platform:"[a-z0-9]+/[a-z0-9]+"\}
)");

TEST_F(CliTest, VersionPrintsOneLineOnStderrAndStartsNothing) {
  // The last two cases name a config file that does not exist, before and after the subcommand:
  // status 0 shows that version never needs the file.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"server", "version"},
           {"collector", "version"},
           {"server", "-c", "/nonexistent/oskel.yaml", "version"},
           {"server", "version", "--config", "/nonexistent/oskel.yaml"},
       }) {
    Outcome r = Oskel(args);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, kVersionLine)) << r.err;
  }
}

// The temporary directory is empty, so the default path is missing. The server reports this on
// stdout, without a usage text, and the repeated prefix is part of the exact message.
TEST_F(CliTest, ServerWithoutConfigFileWritesOnStdout) {
  Outcome r = Oskel({"server"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "failed to load configuration from disk: failed to load configuration from disk: open "
            "config/config.yaml: No such file or directory\n");
  EXPECT_EQ(r.err, "");
}

// Unlike the server, the collector returns a load failure as a command error, so the message and
// the usage text are on stderr and stdout stays empty.
TEST_F(CliTest, CollectorWithoutConfigFileFailsWithUsage) {
  Outcome r = Oskel({"collector", "-c", "missing.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: failed to load configuration from disk: Failed to load configuration "
                                "from disk:open missing.yaml: No such file or directory\nUsage:\n  oskel collector "
                                "[flags]\n"))
      << r.err;
  EXPECT_NE(r.err.find("  -c, --config string   Config file path. (default \"config/config.yaml\")\n"),
            std::string::npos);
}

TEST_F(CliTest, ServerAnnouncesConfigThenRunsTheServer) {
  std::string path = dir_.Write("oskel.yaml", kConfig);
  Outcome r = Oskel({"server", "-c", path});
  EXPECT_EQ(r.status, 1);
  // The token error comes from starting the server, so seeing it after the config line proves that
  // the file was loaded and control went on to the server.
  EXPECT_TRUE(r.err.starts_with("Using config file: " + path + "\nError: server failed to start: no token verification key: set "
                                "auth.tokenKey or auth.tokenSecretFile (or OSKEL_TOKEN_SECRET), or skipAuth\nUsage:\n  oskel server [flags]\n  oskel server [command]\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  // The default path is relative to the working directory.
  std::filesystem::create_directories(dir_.path() + "/config");
  dir_.Write("config/config.yaml", kConfig);
  // Without -c the announced path is the relative default, not the full path of the directory the
  // run started in.
  Outcome d = Oskel({"server"});
  EXPECT_EQ(d.status, 1);
  EXPECT_TRUE(d.err.starts_with("Using config file: config/config.yaml\n")) << d.err;
}

TEST_F(CliTest, CollectorRunsTheCollector) {
  std::string path = dir_.Write("collector.yaml", kCollectorConfig);
  Outcome r = Oskel({"collector", "--config=" + path});
  EXPECT_EQ(r.status, 1);
  // The configuration names no reachable database: the collector dials its
  // clients, then fails to connect.
  // The failure is logged, and nothing else is said: no command error, no usage.
  EXPECT_TRUE(r.err.starts_with("Using config file: " + path + "\n")) << r.err;
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  // Log output goes to stdout, so the steps the collector reached are looked for there; the file
  // name between tabs shows which source logged the error.
  EXPECT_NE(r.out.find("connecting trevik apiserver with addr: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tERROR\tcollector/collector.cc:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failed to connect db\t{\"error\":"), std::string::npos) << r.out;
}

TEST_F(CliTest, ThresholdAndOverrideErrorsEndTheServer) {
  std::string path = dir_.Write("oskel.yaml", kConfig);
  // One number where two separated by a comma are wanted. The file is announced on stderr first,
  // so the override is examined after the file was found, and the error itself goes to stdout.
  Outcome bad = Oskel({"server", "-c", path}, {{"USAGE_THRESHOLD", "0.5"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out,
            "failed to load configuration from disk: got wrong env USAGE_THRESHOLD \"0.5\", should be two float "
            "divided by comma\n");
  EXPECT_EQ(bad.err, "Using config file: " + path + "\n");

  // Here the value parses as a number but lies outside the open interval from 0 to 1, which gives
  // a different message from the one above.
  Outcome range = Oskel({"server", "-c", path}, {{"RESOURCE_THRESHOLD", "-0.1"}});
  EXPECT_EQ(range.status, 1);
  EXPECT_EQ(range.out,
            "failed to load configuration from disk: failed to set threshold RESOURCE_THRESHOLD to -0.1, must in "
            "(0,1)\n");

  // The variable replaces the valid 8080 of the file, and the message must name both the config
  // key and the variable the bad text came from.
  Outcome port = Oskel({"server", "-c", path}, {{"OSKEL_INSECUREPORT", "http"}});
  EXPECT_EQ(port.status, 1);
  EXPECT_EQ(port.out,
            "failed to load configuration from disk: failed to unmarshal configuration from disk: cannot decode "
            "'insecurePort': expected an integer, got \"http\" (from OSKEL_INSECUREPORT)\n");
}

TEST_F(CliTest, PortsOutOfRangeEndTheServer) {
  // Values just outside the range would turn into usable ports if cut to 16 bits: 65537 would
  // become 1 and -1 would become 65535. The expected text shows the full number, so the check has
  // to come before any such cut. The last case brings the value in through the environment over a
  // valid file.
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::string want;  // on standard error, after "Error: server failed to start: "
  } cases[] = {
      {"insecurePort: -1\n", {}, "listen tcp: address -1: invalid port"},
      {"insecurePort: 0\n", {}, "listen tcp: address 0: invalid port"},
      {"insecurePort: 65536\n", {}, "listen tcp: address 65536: invalid port"},
      {"insecurePort: 65537\n", {}, "listen tcp: address 65537: invalid port"},
      {"insecurePort: 8080\n", {{"OSKEL_INSECUREPORT", "65537"}}, "listen tcp: address 65537: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // skipAuth carries the run past the token check, which would otherwise end it before the port
    // is looked at.
    std::string path = dir_.Write("port.yaml", c.file + "skipAuth: true\n");
    Outcome r = Oskel({"server", "-c", path}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: server failed to start: " + c.want), std::string::npos) << r.err;
    // The same failure must show twice: as the command error on stderr and as a log entry on
    // stdout.
    EXPECT_NE(r.out.find("TCP Listen err: " + c.want), std::string::npos) << r.out;
  }
  // Database ports: refused before any connection is tried.
  const oskel::testing::FreePort port;
  // Each text completes the database block: it starts after the two spaces written below and
  // brings its own indent for the port line, so both keys land under "database".
  for (const char* db : {"type: mysql\n  port: 70000", "type: postgres\n  port: -1", "type: mysql\n  port: 65536"}) {
    SCOPED_TRACE(db);
    // A free port for the server itself leaves the database port as the value that ends the run.
    std::string path = dir_.Write("db.yaml", "insecurePort: " + std::to_string(port.Port()) +
                                                 "\nskipAuth: true\ndatabase:\n  host: 127.0.0.1\n  " + db + "\n");
    Outcome r = Oskel({"server", "-c", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ERROR\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("invalid database port"), std::string::npos) << r.out;
  }
}

// A descriptor limit too small to serve on: the server does not start, and
// says which limit it needs; nothing aborts.
TEST_F(CliTest, TooFewDescriptorsEndTheServerWithTheLimitItNeeds) {
  std::filesystem::create_directories(dir_.path() + "/config");
  dir_.Write("config/config.yaml", kConfig);
  // Two limits, both too small, so that the refusal is seen to name the limit actually in force
  // rather than a fixed number.
  for (rlim_t n : {20, 48}) {
    SCOPED_TRACE(n);
    Outcome r = Oskel({"server"}, {}, n);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\tERROR\tserver/server.cc:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the descriptor limit of " + std::to_string(n) + " leaves too little for connections"),
              std::string::npos)
        << r.out;
    const std::size_t at = r.out.find("(ulimit -n ");
    // This has to be an ASSERT: with no match, the offset computed from npos below would wrap
    // round to a small number and read unrelated text.
    ASSERT_NE(at, std::string::npos) << r.out;
    // The searched text is 11 characters long, so at + 11 is the first digit, and stoul stops at
    // the first character that is not one. The suggested limit must be larger than the one that
    // was refused.
    EXPECT_GT(std::stoul(r.out.substr(at + 11)), n) << r.out;
    // This is how the GNU C++ runtime begins its message when an exception is not caught.
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, LevelWords) {
  // The text appended to kConfig repeats the "log" key, and the expected error shows that the
  // later level, not "info", is the one that counts.
  std::string path = dir_.Write("oskel.yaml", std::string(kConfig) + "log:\n  level: verbose\n");
  Outcome r = Oskel({"server", "-c", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "unsupported level flag.\n");
  std::string upper = dir_.Write("upper.yaml", "insecurePort: 1\nlog:\n  level: WARN\n");
  Outcome w = Oskel({"server", "-c", upper});
  // Upper case is accepted as a level word: only stdout is checked, because the run still ends for
  // want of a token key.
  EXPECT_EQ(w.out, "");
  // The file's level is valid, so this error can only come from the variable.
  Outcome env = Oskel({"server", "-c", upper}, {{"OSKEL_LOG_LEVEL", "nonsense"}});
  EXPECT_EQ(env.out, "unsupported level flag.\n");
}

TEST_F(CliTest, HelpAndUsage) {
  // With no command at all the program prints its help on stdout and succeeds; an unknown command,
  // tested further down, fails instead.
  Outcome root = Oskel({});
  EXPECT_EQ(root.status, 0);
  EXPECT_EQ(root.out,
            "Start oskel app\n\nUsage:\n  oskel [command]\n\nAvailable Commands:\n  collector   collect data\n"
            "  server      Run server with grpc and http service\n\nFlags:\n  -h, --help   help for oskel\n\n"
            "Use \"oskel [command] --help\" for more information about a command.\n");
  EXPECT_EQ(root.err, "");

  Outcome help = Oskel({"server", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out,
            "Run server with grpc and http service\n\nUsage:\n  oskel server [flags]\n  oskel server [command]\n\n"
            "Available Commands:\n  version     Print the version of oskel server\n\nFlags:\n"
            "  -c, --config string   Config file path. (default \"config/config.yaml\")\n"
            "  -h, --help            help for server\n\n"
            "Use \"oskel server [command] --help\" for more information about a command.\n");

  // Help wins over running the subcommand: the version line is not printed. The config flag, which
  // belongs to the parent command, is listed under the global flags.
  Outcome version = Oskel({"collector", "version", "-h"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out,
            "Print the version of oskel collector\n\nUsage:\n  oskel collector version [flags]\n\nFlags:\n"
            "  -h, --help   help for version\n\nGlobal Flags:\n"
            "  -c, --config string   Config file path. (default \"config/config.yaml\")\n");
  EXPECT_EQ(version.err, "");
}

TEST_F(CliTest, BadCommandLinesFailWithUsage) {
  // The usage shown belongs to the command the parser had reached: the root for an unknown first
  // word, "server" for a flag that server does not know.
  struct Case {
    std::vector<std::string> args;
    std::string errorLine;
    std::string usageStart;
  } cases[] = {
      {{"serve"}, "Error: unknown command \"serve\" for \"oskel\"\n", "Usage:\n  oskel [command]\n"},
      {{"server", "--port", "1"}, "Error: unknown flag: --port\n", "Usage:\n  oskel server [flags]\n"},
      {{"collector", "version", "extra"}, "Error: unknown command \"extra\" for \"oskel collector version\"\n",
       "Usage:\n  oskel collector version [flags]\n"},
  };
  for (const Case& c : cases) {
    Outcome r = Oskel(c.args);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Joining the two texts also checks that the usage follows the error line directly.
    EXPECT_TRUE(r.err.starts_with(c.errorLine + c.usageStart)) << r.err;
  }
  Outcome missing = Oskel({"server", "-c"});
  EXPECT_EQ(missing.status, 1);
  // Only the prefix and the usage are checked here, not the wording for a flag without its value.
  EXPECT_TRUE(missing.err.starts_with("Error: ")) << missing.err;
  EXPECT_NE(missing.err.find("\nUsage:\n  oskel server [flags]\n"), std::string::npos) << missing.err;
}

// -c/--config given more than once: refused in our words, naming the files,
// before anything is read.
TEST_F(CliTest, ConfigGivenTwiceIsRefused) {
  // None of the named files exists in the directory, so an attempt to read one would give a
  // different error. Short and long spellings count together, in the order given, and so do flags
  // on both sides of a subcommand, where the usage shown is that of the subcommand.
  struct Case {
    std::vector<std::string> args;
    std::string errorLine;
    std::string usageStart;
  } cases[] = {
      {{"server", "-c", "a.yaml", "-c", "b.yaml"},
       "Error: -c/--config given 2 times (\"a.yaml\", \"b.yaml\"): give one config file\n",
       "Usage:\n  oskel server [flags]\n"},
      {{"collector", "--config=a.yaml", "-c", "b.yaml", "--config", "c.yaml"},
       "Error: -c/--config given 3 times (\"a.yaml\", \"b.yaml\", \"c.yaml\"): give one config file\n",
       "Usage:\n  oskel collector [flags]\n"},
      {{"server", "-c", "a.yaml", "version", "-c", "b.yaml"},
       "Error: -c/--config given 2 times (\"a.yaml\", \"b.yaml\"): give one config file\n",
       "Usage:\n  oskel server version [flags]\n"},
  };
  for (const Case& c : cases) {
    Outcome r = Oskel(c.args);
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.errorLine + c.usageStart)) << r.err;
  }
}

// A file that is not YAML: the error names the file as well as the line and
// column (nothing before it has named the file).
TEST_F(CliTest, SyntaxErrorNamesTheFile) {
  const std::string path = dir_.Write("broken.yaml", "insecurePort: 8080\ndatabase:\n  host: [127.0.0.1\n");
  Outcome server = Oskel({"server", "-c", path});
  EXPECT_EQ(server.status, 1);
  EXPECT_EQ(server.out, "failed to load configuration from disk: failed to load configuration from disk: While parsing "
                        "config: " + path + ": line 4, column 1: end of sequence flow not found\n");
  // The usual "Using config file" line must be missing, since loading failed before the file was
  // announced.
  EXPECT_EQ(server.err, "");
  // The same parse error reaches the user by the collector's other route: on stderr, as a command
  // error followed by the usage.
  Outcome collector = Oskel({"collector", "-c", path});
  EXPECT_EQ(collector.status, 1);
  EXPECT_TRUE(collector.err.starts_with("Error: failed to load configuration from disk: Failed to load configuration "
                                        "from disk:While parsing config: " + path +
                                        ": line 4, column 1: end of sequence flow not found\nUsage:\n"))
      << collector.err;
}

TEST_F(CliTest, SignalsEndTheProcessWithStatusOne) {
  // The whole output must be this one log line, newline included; the captured group is the
  // signal's name.
  const std::regex line(
      R"re(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\tERROR\tcmd/signal\.cc:\d+\tprogram will exit now cause receiving signal\t\{"signal":"(SIG[A-Z]+)"\}
$)re");
  for (const char* sig : {"TERM", "INT", "HUP", "QUIT"}) {
    // A separate program is run here instead of the command line tool, with the short signal name
    // as its only argument.
    Outcome r = Exec(OSKEL_SIGNAL_PROBE, {sig}, dir_.path());
    SCOPED_TRACE(sig);
    // Status 1 means the signal was handled and the process exited by itself; killed by SIGTERM,
    // signal 15, it would give 143.
    EXPECT_EQ(r.status, 1);
    std::smatch m;
    // ASSERT, because the captured group read below has a meaning only after a match.
    ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
    EXPECT_EQ(m[1], std::string("SIG") + sig);
  }
}

}  // namespace
