// Collector cycles against a large fake platform and a real PostgreSQL:
// cycle time, sibling calls made, the sequential floor (calls x injected
// latency) and the process's peak memory beside the largest reply served.
//
//   oskel_bench_collector --clusters N [--namespaces 100] --latency-ms L
//                         [--cycles K] --fixture <folder holding db/>
//
// The database comes from OSKEL_TEST_PG_{HOST,PORT,USER,PASSWORD,DATABASE}.
// The fakes run in a child process (forked before anything starts a thread),
// so the memory measured is the collector's alone; the two share only the
// call tally. Prints a human summary on standard error and one line
// "RESULT key=value ..." on standard output.

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/collector/platform.h"
#include "pkg/client/db/connect.h"
#include "pkg/collector/collector.h"
#include "pkg/db/oskel_domain.h"
#include "pkg/logger/logger.h"

namespace {

using oskel::bench::kMethodCount;
using oskel::bench::Tally;
using SteadyClock = std::chrono::steady_clock;

struct Args {
  int clusters = 10;
  int namespaces = 100;
  int latencyMs = 0;
  int cycles = 1;
  std::string fixture;
};

// What the fake process and the measuring process share.
struct Shared {
  Tally tally;
  std::atomic<int> state;  // 0 starting, 1 serving, 2 failed
  char trevik[64];
  char lumarch[64];
  char pravix[64];
  oskel::bench::Totals totals;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] void Usage(const char* why) {
  std::cerr << "oskel_bench_collector: " << why
            << "\nusage: oskel_bench_collector --clusters N [--namespaces 100] --latency-ms L [--cycles K] --fixture DIR\n";
  std::exit(2);
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage(("missing value of " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--clusters") a.clusters = std::atoi(value.c_str());
    else if (flag == "--namespaces") a.namespaces = std::atoi(value.c_str());
    else if (flag == "--latency-ms") a.latencyMs = std::atoi(value.c_str());
    else if (flag == "--cycles") a.cycles = std::atoi(value.c_str());
    else if (flag == "--fixture") a.fixture = value;
    else Usage(("unknown flag " + flag).c_str());
  }
  if (a.clusters < 0 || a.namespaces < 0 || a.latencyMs < 0 || a.cycles < 1) Usage("bad value");
  if (a.fixture.empty()) Usage("--fixture is needed");
  return a;
}

void CopyAddress(char (&to)[64], const std::string& from) {
  std::snprintf(to, sizeof to, "%s", from.c_str());
}

// The child: serves the platform until the parent ends it (or dies).
int ServeFakes(const Args& a, Shared* shared, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    oskel::bench::Platform platform({a.clusters, a.namespaces}, &shared->tally);
    oskel::fakes::TrevikServerFake trevik;
    oskel::fakes::LumarchServerFake lumarch;
    oskel::fakes::PravixServerFake pravix;
    platform.Script(trevik, lumarch, pravix);
    const std::vector<oskel::fakes::ScriptRegistry*> registries = {
        &trevik.cluster.script, &trevik.core.script,  &trevik.apiextensions.script,
        &lumarch.alert.script,  &lumarch.metric.script, &pravix.quorlents.script};
    for (auto* r : registries) {
      r->DelayAll(std::chrono::milliseconds(a.latencyMs));
      r->KeepRequestsAll(false);
    }
    trevik.Start();
    lumarch.Start();
    pravix.Start();
    CopyAddress(shared->trevik, trevik.Address());
    CopyAddress(shared->lumarch, lumarch.Address());
    CopyAddress(shared->pravix, pravix.Address());
    shared->totals = platform.totals();
    shared->state = 1;
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::cerr << "fakes: " << e.what() << "\n";
    shared->state = 2;
    return 1;
  }
  // Calls in flight are cut: nothing is left to measure.
  _exit(0);
}

// CPU time of the whole process (every thread) so far, in milliseconds.
double ProcessCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

long StatusKib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// Starts the peak-RSS mark afresh from the current RSS.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

struct Snapshot {
  std::uint64_t calls[kMethodCount];
  std::uint64_t fakeNanos;
};
Snapshot Take(const Tally& t) {
  Snapshot s{};
  for (int m = 0; m < kMethodCount; ++m) s.calls[m] = t.calls[m].load();
  s.fakeNanos = t.fakeNanos.load();
  return s;
}

// Milliseconds per call of `calls`, made one after the other with the bare
// client; each with a deadline `timeout` ahead when that is positive.
double Sequential(trevik::io::api::v1alpha1::CoreClient& core, const std::vector<trevik::api::core::ListPodsRequest>& calls,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  const auto t0 = SteadyClock::now();
  for (const auto& req : calls) {
    grpc::ClientContext cc;
    if (timeout.count() > 0) cc.set_deadline(std::chrono::system_clock::now() + timeout);
    auto r = core.ListPods(&cc, req);
    if (!r.ok()) {
      std::cerr << "bench: probe call failed: " << r.status().error_message() << "\n";
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count() / static_cast<double>(calls.size());
}

struct LatestIds {
  std::int64_t ids[5] = {0, 0, 0, 0, 0};
  oskel::model::Time stamps[5]{};
};
LatestIds Latest(const oskel::db::OskelDomain& d) {
  const auto ctx = oskel::client::db::Context::Background();
  LatestIds out;
  auto r = d.ResourceSummary(ctx)->GetLatest();
  auto p = d.PodSummary(ctx)->GetLatest();
  auto a = d.AlertSummary(ctx)->GetLatest();
  auto q = d.Products(ctx)->GetLatest();
  auto u = d.Usage(ctx)->GetLatest();
  out.ids[0] = r.error.Ok() ? r.value.ID : 0;
  out.ids[1] = p.error.Ok() ? p.value.ID : 0;
  out.ids[2] = a.error.Ok() ? a.value.ID : 0;
  out.ids[3] = q.error.Ok() ? q.value.ID : 0;
  out.ids[4] = u.error.Ok() ? u.value.ID : 0;
  out.stamps[0] = r.value.UpdateAt;
  out.stamps[1] = p.value.UpdateAt;
  out.stamps[2] = a.value.UpdateAt;
  out.stamps[3] = q.value.UpdateAt;
  out.stamps[4] = u.value.UpdateAt;
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Measure(const Args& a, Shared* shared) {
  oskel::logger::Install(oskel::logger::New("warn"));

  oskel::client::db::Options db;
  db.Type = "postgres";
  db.Host = Env("OSKEL_TEST_PG_HOST");
  db.Port = std::atoi(Env("OSKEL_TEST_PG_PORT").c_str());
  db.User = Env("OSKEL_TEST_PG_USER");
  db.Password = Env("OSKEL_TEST_PG_PASSWORD");
  db.Database = Env("OSKEL_TEST_PG_DATABASE");
  if (auto err = oskel::client::db::ConnectDB(db, a.fixture, true)) {
    std::cerr << "bench: database: " << err.Text() << "\n";
    return 1;
  }

  oskel::config::OskelCollectorOption option;
  option.TickerInterval = 60;
  option.FixturePath = a.fixture;
  option.DB.Type = db.Type;
  option.DB.Host = db.Host;
  option.DB.Port = db.Port;
  option.DB.User = db.User;
  option.DB.Password = db.Password;
  option.DB.Database = db.Database;
  option.ExternalSource.TrevikServer = shared->trevik;
  option.ExternalSource.LumarchServer = shared->lumarch;
  option.ExternalSource.PravixServer = shared->pravix;
  auto built = oskel::collector::NewOskelCollector(option);
  if (!built) {
    std::cerr << "bench: collector: " << built.error() << "\n";
    return 1;
  }
  auto& collector = *built.value();
  auto domain = std::shared_ptr<const oskel::db::OskelDomain>(oskel::db::NewOskelDomain());

  // References on the collector's own channel, calls one after the other:
  // an empty reply (loopback, gRPC and the injected latency alone), and the
  // pod collection's own calls for the first two clusters made by the bare
  // client (what a sequential cycle costs per call without the collector).
  namespace core1 = trevik::api::core;
  auto& core = *collector.clients().TrevikCoreClient;
  core1::ListPodsRequest empty;
  empty.set_cluster(oskel::bench::ClusterName(0));
  empty.set_namespace_("no-such-namespace");
  empty.set_page_size(100);
  const std::vector<core1::ListPodsRequest> empties(200, empty);
  std::vector<core1::ListPodsRequest> replay;
  for (int c = 0; c < std::min(a.clusters, 2); ++c) {
    for (const auto& ns : oskel::bench::NamespaceNames(a.namespaces)) {
      core1::ListPodsRequest req;
      req.set_cluster(oskel::bench::ClusterName(c));
      req.set_namespace_(ns);
      req.set_page_size(100);
      for (auto phase : {core1::PodStatus::Running, core1::PodStatus::Succeeded, core1::PodStatus::PHASE_UNSPECIFIED}) {
        req.set_phase(phase);
        replay.push_back(req);
      }
    }
  }
  (void)Sequential(core, std::vector<core1::ListPodsRequest>(20, empty));  // connects the channel
  const double callMs = Sequential(core, empties);
  // The two largest replies as the collector holds them: parsed messages
  // take several times their wire size.
  std::uint64_t largestInMemory = 0;
  {
    grpc::ClientContext cc;
    trevik::api::clusters::ListClustersRequest req;
    req.set_page_size(-1);
    auto r = collector.clients().TrevikClusterClient->ListClusters(&cc, req);
    if (r.ok()) largestInMemory = std::max<std::uint64_t>(largestInMemory, r.response()->SpaceUsedLong());
    trevik::api::core::ListPodsRequest pods = empty;
    pods.set_namespace_(oskel::bench::NamespaceNames(a.namespaces).at(a.namespaces > 17 ? 17 : 0));
    grpc::ClientContext pc;
    auto p = core.ListPods(&pc, pods);
    if (p.ok()) largestInMemory = std::max<std::uint64_t>(largestInMemory, p.response()->SpaceUsedLong());
  }
  // Without and with the deadline the collector gives each of its calls,
  // taken in turns, the median of three rounds each (the machine may be
  // shared with other work).
  double replayMs = 0, replayDeadlineMs = 0, replayCpuMs = 0;
  if (!replay.empty()) {
    const auto timeout = oskel::collector::CallTimeoutFor(option.TickerInterval);
    std::vector<double> plain, withDeadline, cpu;
    for (int round = 0; round < 3; ++round) {
      const double cpu0 = ProcessCpuMs();
      plain.push_back(Sequential(core, replay));
      cpu.push_back((ProcessCpuMs() - cpu0) / static_cast<double>(replay.size()));
      withDeadline.push_back(Sequential(core, replay, timeout));
    }
    replayMs = Median(plain);
    replayCpuMs = Median(cpu);
    replayDeadlineMs = Median(withDeadline);
  }

  const bool peakReset = ResetPeak();
  const long rssBase = StatusKib("VmRSS");

  std::vector<double> cycleSeconds;
  Snapshot perCycle{};
  std::uint64_t callsPerCycle = 0;
  bool sameCalls = true;
  bool rowsOk = true;
  double lastFakeNanos = 0;
  double cycleCpuMs = 0;
  for (int k = 0; k < a.cycles; ++k) {
    const LatestIds before = Latest(*domain);
    const Snapshot s0 = Take(shared->tally);
    const double cpu0 = ProcessCpuMs();
    const auto t0 = SteadyClock::now();
    collector.Collect();
    const auto t1 = SteadyClock::now();
    cycleCpuMs = ProcessCpuMs() - cpu0;
    const Snapshot s1 = Take(shared->tally);
    cycleSeconds.push_back(std::chrono::duration<double>(t1 - t0).count());

    std::uint64_t calls = 0;
    for (int m = 0; m < kMethodCount; ++m) {
      perCycle.calls[m] = s1.calls[m] - s0.calls[m];
      calls += perCycle.calls[m];
    }
    lastFakeNanos = static_cast<double>(s1.fakeNanos - s0.fakeNanos);
    if (k > 0 && calls != callsPerCycle) sameCalls = false;
    callsPerCycle = calls;

    // Each of the five collections stored one new row, all with one stamp,
    // and the resource row counted every namespace.
    const LatestIds after = Latest(*domain);
    for (int t = 0; t < 5; ++t) {
      if (after.ids[t] != before.ids[t] + 1 && !(before.ids[t] == 0 && after.ids[t] > 0)) rowsOk = false;
      if (after.stamps[t] != after.stamps[0]) rowsOk = false;
    }
    auto resource = domain->ResourceSummary(oskel::client::db::Context::Background())->GetLatest();
    if (!resource.error.Ok() || resource.value.NamespaceNum != a.clusters * a.namespaces) rowsOk = false;
    std::cerr << "  cycle " << k + 1 << ": " << cycleSeconds.back() << " s, " << calls << " calls"
              << (rowsOk ? "" : "  (rows missing or wrong!)") << "\n";
  }
  const long rssPeak = StatusKib("VmHWM");

  const double latencyS = a.latencyMs / 1000.0;
  const double floorS = static_cast<double>(callsPerCycle) * latencyS;
  const double fakeMs = callsPerCycle ? (lastFakeNanos / 1e6) / static_cast<double>(callsPerCycle) : 0;
  // The pod collection's calls: the longest chain of one cycle.
  using namespace oskel::bench;
  const std::uint64_t podChain =
      1 + perCycle.calls[kListClusterNamespaces] + perCycle.calls[kListPodsByPhase] + perCycle.calls[kListPodsAll];
  const double median = Median(cycleSeconds);
  const double ratio = floorS > 0 ? median / floorS : 0;
  const std::uint64_t largest = shared->tally.largestReply.load();

  std::cerr << "  calls per cycle:";
  for (int m = 0; m < kMethodCount; ++m)
    if (perCycle.calls[m]) std::cerr << " " << MethodName(m) << "=" << perCycle.calls[m];
  std::cerr << "\n";

  std::ostringstream out;
  out << "RESULT clusters=" << a.clusters << " namespaces=" << a.namespaces << " latency_ms=" << a.latencyMs
      << " cycles=" << a.cycles << " cycle_s=" << median
      << " cycle_min_s=" << *std::min_element(cycleSeconds.begin(), cycleSeconds.end())
      << " cycle_max_s=" << *std::max_element(cycleSeconds.begin(), cycleSeconds.end()) << " calls=" << callsPerCycle
      << " same_calls=" << (sameCalls ? 1 : 0) << " floor_s=" << floorS << " ratio=" << ratio
      << " pod_chain_calls=" << podChain << " pod_chain_floor_s=" << static_cast<double>(podChain) * latencyS
      << " call_ms=" << callMs << " replay_ms=" << replayMs
      << " replay_chain_s=" << static_cast<double>(podChain) * replayMs / 1000 << " replay_cpu_ms=" << replayCpuMs
      << " replay_deadline_ms=" << replayDeadlineMs
      << " replay_deadline_chain_s=" << static_cast<double>(podChain) * replayDeadlineMs / 1000
      << " cycle_cpu_ms=" << (callsPerCycle ? cycleCpuMs / static_cast<double>(callsPerCycle) : 0) << " fake_ms=" << fakeMs << " rss_base_kib=" << rssBase << " rss_peak_kib=" << rssPeak
      << " peak_reset=" << (peakReset ? 1 : 0) << " largest_reply_bytes=" << largest
      << " largest_in_memory_bytes=" << largestInMemory << " largest_reply=" << MethodName(shared->tally.largestMethod.load()) << " nodes=" << shared->totals.nodes
      << " pods=" << shared->totals.pods << " crds=" << shared->totals.crds << " rows_ok=" << (rowsOk ? 1 : 0);
  std::cout << out.str() << std::endl;
  return rowsOk && sameCalls ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = Parse(argc, argv);
  // Shared memory and the fork come first, before gRPC or the database
  // client start a thread.
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  auto* shared = new (mem) Shared();
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) _exit(ServeFakes(a, shared, parent));

  int rc = 1;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  while (shared->state.load() == 0 && SteadyClock::now() < deadline) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (shared->state.load() == 1) {
    rc = Measure(a, shared);
  } else {
    std::cerr << "bench: the fakes did not start\n";
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  // The collector's channels and the database pool are not torn down one by
  // one: the process ends here.
  std::cout.flush();
  _exit(rc);
}
