// Runs the built oskel program and watches its start from outside: a
// preloaded probe records every schema file protobuf's generated pool is
// handed, in order, and gdb records every route table and pattern built.
// Whatever the command, every file of the container-management,
// observability and multicloud APIs must be registered, package by package in
// file-name order with a file's same-package imports just before it, and
// every route pattern of every API the program carries must be built.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Registered {
  std::string path;
  std::vector<std::string> imports;
  std::vector<std::string> services;
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `argv` with `env` added, output to `out`; the exit status.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    FILE* f = std::freopen(out.c_str(), "w", stdout);
    if (f == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(126);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/oskel-start-test-" + std::to_string(::getpid()) + "-" + name;
}

// The files registered by `oskel <args>`, in order.
std::vector<Registered> RegisteredFiles(const std::vector<std::string>& args) {
  const std::string probe = TempPath("probe");
  const std::string out = TempPath("out");
  std::remove(probe.c_str());
  std::vector<std::string> argv = {OSKEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  RunProgram(argv, {"LD_PRELOAD=" OSKEL_SCHEMA_PROBE, "SCHEMA_PROBE_OUT=" + probe}, out);
  std::vector<Registered> files;
  for (const auto& line : Split(Slurp(probe), '\n')) {
    std::vector<std::string> cols;
    std::stringstream in(line);
    std::string col;
    while (std::getline(in, col, '\t')) cols.push_back(col);
    cols.resize(3);
    files.push_back({cols[0], Split(cols[1], ','), Split(cols[2], ',')});
  }
  std::remove(probe.c_str());
  std::remove(out.c_str());
  return files;
}

bool OfTheSiblingApis(const std::string& path) {
  for (const char* prefix : {"trevik.io/api/", "solvanta.io/api/", "type/", "alert/", "metric/", "feature_gate/",
                             "span_metric/", "graph/", "log/", "resource/", "tracing/", "lumarch/"}) {
    if (path.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string Package(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::vector<std::string> PathsOf(const std::vector<Registered>& files, const std::string& package) {
  std::vector<std::string> out;
  for (const auto& f : files)
    if (Package(f.path) == package) out.push_back(f.path);
  return out;
}

class OskelStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new std::vector<Registered>(RegisteredFiles({"server", "version"})); }
  static void TearDownTestSuite() { delete files_; }
  static std::vector<Registered>* files_;
};
std::vector<Registered>* OskelStart::files_ = nullptr;

TEST_F(OskelStart, RegistersEveryFileOfTheThreeApisOnce) {
  std::map<std::string, int> seen;
  for (const auto& f : *files_)
    if (OfTheSiblingApis(f.path)) ++seen[f.path];
  int trevik = 0, solvanta = 0;
  for (const auto& [path, times] : seen) {
    EXPECT_EQ(times, 1) << path;
    trevik += path.rfind("trevik.io/", 0) == 0;
    solvanta += path.rfind("solvanta.io/", 0) == 0;
  }
  EXPECT_EQ(trevik, 53);
  EXPECT_EQ(solvanta, 23);
  EXPECT_EQ(static_cast<int>(seen.size()) - trevik - solvanta, 23);  // observability
}

// Within a package: file-name order, each file's same-package imports
// (transitively, in import order) registered just before it.
TEST_F(OskelStart, EveryPackageRegistersInFileNameOrderImportsFirst) {
  std::map<std::string, Registered> by_path;
  std::map<std::string, std::vector<std::string>> packages;
  for (const auto& f : *files_) {
    if (!OfTheSiblingApis(f.path)) continue;
    by_path[f.path] = f;
    packages[Package(f.path)].push_back(f.path);
  }
  for (const auto& [package, actual] : packages) {
    std::vector<std::string> names = actual;
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    std::set<std::string> done;
    std::function<void(const std::string&)> reg = [&](const std::string& path) {
      if (!done.insert(path).second) return;
      for (const auto& dep : by_path[path].imports)
        if (Package(dep) == package) reg(dep);
      expected.push_back(path);
    };
    for (const auto& n : names) reg(n);
    EXPECT_EQ(actual, expected) << package;
  }
}

// The orders the packages' descriptions spell out.
TEST_F(OskelStart, RegistrationOrdersAsDescribed) {
  const std::string core = "trevik.io/api/core/v1alpha1/";
  std::vector<std::string> expected;
  for (const char* f : {"configmap", "event", "limitrange", "namespace", "pod", "node", "persistentvolume",
                        "persistentvolumeclaim", "resourcequota", "secret", "service", "serviceaccount"})
    expected.push_back(core + f + ".proto");
  EXPECT_EQ(PathsOf(*files_, "trevik.io/api/core/v1alpha1"), expected);

  expected.clear();
  for (const char* f : {"deployment", "controllerrevision", "daemonset", "replicaset", "request", "statefulset"})
    expected.push_back(std::string("trevik.io/api/apps/v1alpha1/") + f + ".proto");
  EXPECT_EQ(PathsOf(*files_, "trevik.io/api/apps/v1alpha1"), expected);

  EXPECT_EQ(PathsOf(*files_, "alert/v1alpha1"),
            (std::vector<std::string>{"alert/v1alpha1/notify.proto", "alert/v1alpha1/type.proto",
                                      "alert/v1alpha1/alert.proto", "alert/v1alpha1/silence.proto"}));

  std::vector<std::string> multicloud;
  for (const auto& f : *files_)
    if (f.path.rfind("solvanta.io/", 0) == 0) multicloud.push_back(f.path);
  const std::string s = "solvanta.io/api/";
  EXPECT_EQ(multicloud, (std::vector<std::string>{
                            s + "aggregation/v1alpha1/aggregation.proto", s + "types/core.proto",
                            s + "types/objectmeta.proto", s + "types/page.proto", s + "types/types.proto",
                            s + "cluster/v1alpha1/cluster.proto", s + "core/v1alpha1/configmap.proto",
                            s + "core/v1alpha1/event.proto", s + "core/v1alpha1/namespace.proto",
                            s + "core/v1alpha1/pod.proto", s + "core/v1alpha1/persistentvolumeclaim.proto",
                            s + "core/v1alpha1/secret.proto", s + "core/v1alpha1/service.proto",
                            s + "apps/v1alpha1/deployment.proto", s + "cloudshell/v1alpha1/cloudshell.proto",
                            s + "lumarch/v1alpha1/prometheus.proto", s + "instance/v1alpha1/instance.proto",
                            s + "apiextensions/v1/types.proto", s + "policy/v1alpha1/types.proto",
                            s + "policy/v1alpha1/overridepolicy.proto",
                            s + "policy/v1alpha1/popagrationpolicy.proto",
                            s + "workspace/v1alpha1/workspace.proto", s + "v1alpha1/solvanta.proto"}));
}

// A file registers after every file it imports.
TEST_F(OskelStart, ImportsRegisterFirst) {
  std::set<std::string> registered;
  for (const auto& f : *files_) {
    for (const auto& dep : f.imports) {
      if (dep == "google/api/empty.proto") continue;  // a placeholder import of the multicloud services file
      EXPECT_TRUE(registered.count(dep)) << f.path << " before " << dep;
    }
    registered.insert(f.path);
  }
}

// What gdb sees `oskel <args>` build, in order: "service <full name>" when
// the route-table builder reads the bindings of a service, "filter <path>
// ..." for every query filter made, with the field paths it excludes, and
// "pattern <literal> ..." for every route pattern made. The service's full
// name is read from the ServiceDescriptor (protobuf 3.21 keeps its names
// array right after an 8-byte symbol header; the builder returns its list
// through a hidden pointer, so the service is its second argument). The
// filter maker and the pattern maker return through a hidden pointer too;
// their breakpoints fall right after their frame set-up, while the arguments
// are still in their registers: the filter maker's field paths (a vector
// passed by address) second, the pattern maker's version, operations and
// literal pool (vectors passed by address) and verb after the result.
// Each command is watched once; the tests share what was seen.
std::vector<std::string> BuildEvents(const std::vector<std::string>& args) {
  static std::map<std::vector<std::string>, std::vector<std::string>> seen;
  if (auto it = seen.find(args); it != seen.end()) return it->second;
  const std::string script = TempPath("gdb");
  {
    std::ofstream s(script);
    s << "set pagination off\n"
         "set confirm off\n"
         "break oskel::gateway::BindingsOfService\n"
         "commands\n"
         "silent\n"
         "printf \"build-event service %s\\n\", *(char**)(*(char**)((char*)$rsi + 8) + 32)\n"
         "continue\n"
         "end\n"
         "break oskel::gateway::QueryFilter::FromPaths\n"
         "commands\n"
         "silent\n"
         "set $path = *(char**)$rsi\n"
         "set $last = *(char**)((char*)$rsi + 8)\n"
         "printf \"build-event filter\"\n"
         "while $path < $last\n"
         "printf \" %s\", *(char**)$path\n"
         "set $path = $path + 32\n"
         "end\n"
         "printf \"\\n\"\n"
         "continue\n"
         "end\n"
         "break oskel::gateway::Pattern::MustNew\n"
         "commands\n"
         "silent\n"
         "set $lit = *(char**)$rcx\n"
         "set $end = *(char**)((char*)$rcx + 8)\n"
         "printf \"build-event pattern\"\n"
         "while $lit < $end\n"
         "printf \" %s\", *(char**)$lit\n"
         "set $lit = $lit + 32\n"
         "end\n"
         "printf \"\\n\"\n"
         "continue\n"
         "end\n"
         "run\n";
  }
  const std::string out = TempPath("gdb-out");
  std::vector<std::string> argv = {"gdb", "-batch", "-nx", "-x", script, "--args", OSKEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = RunProgram(argv, {}, out);
  std::vector<std::string> events;
  for (const auto& line : Split(Slurp(out), '\n'))
    if (line.rfind("build-event ", 0) == 0) events.push_back(line.substr(12));
  EXPECT_EQ(status, 0) << Slurp(out);
  std::remove(script.c_str());
  std::remove(out.c_str());
  seen[args] = events;
  return events;
}

// Every service of the three sibling APIs' services files gets its route
// table.
TEST_F(OskelStart, BuildsTheRouteTableOfEveryServiceOfTheThreeApis) {
  std::vector<std::string> built;
  for (const auto& e : BuildEvents({"collector", "version"}))
    if (e.rfind("service ", 0) == 0) built.push_back(e.substr(8));

  std::vector<std::string> declared;
  for (const auto& [file, package] : std::vector<std::pair<std::string, std::string>>{
           {"trevik.io/api/v1alpha1/trevik.proto", "trevik.io.api.v1alpha1."},
           {"lumarch/v1alpha1/lumarch.proto", "lumarch.io.api.lumarch.v1alpha1."},
           {"solvanta.io/api/v1alpha1/solvanta.proto", "solvanta.io.api.v1alpha1."}}) {
    auto it = std::find_if(files_->begin(), files_->end(), [&](const Registered& r) { return r.path == file; });
    ASSERT_NE(it, files_->end()) << file;
    for (const auto& service : it->services) declared.push_back(package + service);
  }
  std::vector<std::string> sibling_built;
  for (const auto& b : built)
    if (b.rfind("v1alpha1.", 0) != 0) sibling_built.push_back(b);
  std::sort(sibling_built.begin(), sibling_built.end());
  std::sort(declared.begin(), declared.end());
  EXPECT_EQ(declared.size(), 36u);
  EXPECT_EQ(sibling_built, declared);
}

// The route-table builds one command sees: what was made before the first
// table (the Oskel API's own), then each table in the order it was built,
// with the filters and the patterns it made in the order it made them.
struct TableBuild {
  std::string package;                 // "v1alpha1.workspace."
  std::vector<std::string> made;       // "filter ...", "pattern ..."
};
struct StartBuilds {
  std::vector<std::string> before;     // made before the first table
  std::vector<TableBuild> tables;
};

StartBuilds BuildsOf(const std::vector<std::string>& args) {
  StartBuilds out;
  for (const auto& e : BuildEvents(args)) {
    if (e.rfind("service ", 0) == 0) {
      const std::string service = e.substr(8);
      const std::string package = service.substr(0, service.rfind('.') + 1);
      if (out.tables.empty() || out.tables.back().package != package) out.tables.push_back({package, {}});
    } else if (out.tables.empty()) {
      out.before.push_back(e);
    } else {
      out.tables.back().made.push_back(e);
    }
  }
  return out;
}

size_t CountOf(const std::vector<std::string>& made, const std::string& kind) {
  return std::count_if(made.begin(), made.end(), [&](const std::string& m) { return m.rfind(kind, 0) == 0; });
}

// Whatever the command, before it reads its command line the program builds
// the Oskel API's seven patterns, then every pattern of the Workspace, Users,
// Group, Quorlents and Theme tables and of the three sibling APIs' tables,
// table by table.
TEST_F(OskelStart, BuildsEveryRoutePatternAtStartWhateverTheCommand) {
  const std::vector<std::string> oskel = {
      "pattern apis oskel.io v1alpha1 version",          "pattern apis oskel.io v1alpha1 products",
      "pattern apis oskel.io v1alpha1 resource summary", "pattern apis oskel.io v1alpha1 resource pods",
      "pattern apis oskel.io v1alpha1 alert summary",    "pattern apis oskel.io v1alpha1 resource usage",
      "pattern apis oskel.io v1alpha1 themes footer-theme"};
  const std::vector<std::pair<std::string, size_t>> tables = {
      {"v1alpha1.workspace.", 32},        {"v1alpha1.user.", 15},
      {"v1alpha1.group.", 11},            {"v1alpha1.quorlent.", 1},
      {"v1alpha1.theme.", 11},            {"trevik.io.api.v1alpha1.", 312},
      {"lumarch.io.api.lumarch.v1alpha1.", 88}, {"solvanta.io.api.v1alpha1.", 90}};
  for (const auto& args : std::vector<std::vector<std::string>>{{"server", "version"}, {"collector", "version"}}) {
    SCOPED_TRACE(args[0]);
    const StartBuilds builds = BuildsOf(args);
    EXPECT_EQ(builds.before, oskel);
    std::vector<std::pair<std::string, size_t>> counted;
    for (const auto& t : builds.tables) counted.push_back({t.package, CountOf(t.made, "pattern ")});
    EXPECT_EQ(counted, tables);
  }
}

// The registered-module and theme services' routes, each pattern its path's
// literal segments, in the services' method order.
TEST_F(OskelStart, BuildsTheQuorlentsAndThemePatterns) {
  std::map<std::string, std::vector<std::string>> made;
  for (const auto& t : BuildsOf({"server", "version"}).tables) made[t.package] = t.made;
  const std::string themes = "pattern apis pravix.io v1alpha1 themes ";
  EXPECT_EQ(made["v1alpha1.quorlent."], (std::vector<std::string>{"pattern apis pravix.io v1alpha1 quorlents"}));
  EXPECT_EQ(made["v1alpha1.theme."],
            (std::vector<std::string>{themes + "theme.css", themes + "theme", themes + "theme", themes + "theme reset",
                                      themes + "login_page.css", themes + "login_page", themes + "login_page",
                                      themes + "login_page reset", themes + "footer-theme", themes + "footer-theme",
                                      themes + "footer reset"}));
}

// Each table builds all its query filters, in method order, before the first
// of its route patterns.
TEST_F(OskelStart, EveryTableBuildsItsFiltersBeforeItsPatterns) {
  std::map<std::string, std::vector<std::string>> made;
  for (const auto& t : BuildsOf({"collector", "version"}).tables) {
    SCOPED_TRACE(t.package);
    const auto first_pattern = std::find_if(t.made.begin(), t.made.end(),
                                            [](const std::string& m) { return m.rfind("pattern ", 0) == 0; });
    EXPECT_EQ(CountOf({first_pattern, t.made.end()}, "filter"), 0u);
    made[t.package] = std::vector<std::string>(t.made.begin(), first_pattern);
  }
  // Workspace: methods 1 to 5, 12, 13, 22, 27, 30, 31; the path's variable
  // under its schema and its JSON name.
  const std::string ws = "filter workspace_id workspaceId", folder = "filter folder_id folderId";
  EXPECT_EQ(made["v1alpha1.workspace."],
            (std::vector<std::string>{"filter", ws, ws, ws, ws, ws, "filter", folder, "filter", folder, folder}));
  EXPECT_EQ(made["v1alpha1.user."], (std::vector<std::string>{"filter", "filter id", "filter id", "filter id"}));
  EXPECT_EQ(made["v1alpha1.group."], (std::vector<std::string>{"filter", "filter id", "filter id", "filter id"}));
  EXPECT_TRUE(made["v1alpha1.quorlent."].empty());
  EXPECT_TRUE(made["v1alpha1.theme."].empty());
  EXPECT_EQ(made["lumarch.io.api.lumarch.v1alpha1."].size(), 32u);
}

}  // namespace
