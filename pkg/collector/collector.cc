// Construction, the loop with its two timers, one cycle, and the clean-up.

#include "pkg/collector/collector.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pkg/client/db/connect.h"
#include "pkg/client/external/clients.h"
#include "pkg/collector/call.h"
#include "pkg/config/db_options.h"
#include "pkg/config/version.h"
#include "pkg/db/oskel_domain.h"
#include "pkg/logger/logger.h"
#include "pkg/util/tracer.h"
#include "platform/otel/tracer.h"
#include "platform/rpc/deadline.h"

namespace oskel::collector {

// Runs periodic collection cycles and stores their results as database rows. Run connects the
// database if asked, finishes a first cycle on its own thread, then polls two steady-clock timers,
// one for further cycles and one for deleting old rows. Collect runs five tasks side by side, and
// runCollection takes each through collect, convert, stamp and insert. Later cycles run on
// detached threads that use the collector's clients and stores, so cycles can overlap, and the
// collector must outlive them. The mutex-guarded count of running cycles lets WaitForCycles tell
// when they have ended.
std::string StatusText(const grpc::Status& status) {
  // The position in the table is the numeric gRPC code, so the order must not change: code 4 gives
  // "DeadlineExceeded".
  static const char* const kNames[] = {"OK",
                                       "Canceled",
                                       "Unknown",
                                       "InvalidArgument",
                                       "DeadlineExceeded",
                                       "NotFound",
                                       "AlreadyExists",
                                       "PermissionDenied",
                                       "ResourceExhausted",
                                       "FailedPrecondition",
                                       "Aborted",
                                       "OutOfRange",
                                       "Unimplemented",
                                       "Internal",
                                       "Unavailable",
                                       "DataLoss",
                                       "Unauthenticated"};
  const int code = static_cast<int>(status.error_code());
  // The range check guards the table's 17 entries; a code outside it is printed as a number, so 17
  // becomes "Code(17)".
  const std::string name = code >= 0 && code <= 16 ? kNames[code] : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + status.error_message();
}

// Takes over the client context and passes it on to CallInSpan. The lambda borrows the request and
// the client by reference, so it must not be run after this function returns.
rpc::Result<::trevik::api::clusters::ListClustersResponse> ListAllClusters(
    ::trevik::io::api::v1alpha1::ClusterClient& client, const char* tracerName, const otel::Context& parent,
    std::unique_ptr<grpc::ClientContext> cc) {
  ::trevik::api::clusters::ListClustersRequest request;
  request.set_page_size(-1);
  return CallInSpan(tracerName, "TrevikClusterClient.ListClusters", parent, std::move(cc),
                    [&](grpc::ClientContext* context) { return client.ListClusters(context, request); });
}

std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::duration period,
                                               std::chrono::steady_clock::time_point now) {
  // A period of zero or less would break the division below; returning `now` makes the timer due
  // again at once.
  if (period <= std::chrono::steady_clock::duration::zero()) return now;
  if (due > now) return due;
  // Whole periods that passed since `due`, rounded down. With due 10, period 5 and now 22, missed
  // is 2 and the result is 10 + 3 * 5 = 25. The result is later than `now` and stays on the
  // original grid, so late service does not shift the schedule. With due equal to now, missed is 0
  // and one period is added.
  const auto missed = (now - due) / period;
  return due + (missed + 1) * period;
}

// Five ticks, but at least 60 seconds: an interval of 10 gives 50 and is raised to 60, while 30
// gives 150. Zero and negative intervals also end at 60. The interval is widened to 64 bits before
// the multiplication, so a large one cannot overflow int.
std::chrono::milliseconds CallTimeoutFor(int intervalSeconds) {
  return std::max<std::chrono::milliseconds>(kMinCallTimeout,
                                             std::chrono::seconds(static_cast<std::int64_t>(intervalSeconds) * kCallTimeoutTicks));
}

// The call timeout is computed from `settings_` and `opt`, not from the moved-from parameters.
// Members are initialised in the order the class declares them, so `callTimeout_` must stay
// declared after both.
OskelCollector::OskelCollector(config::OskelCollectorOption option, std::shared_ptr<const db::OskelDomain> d,
                               Clients clients, Settings settings)
    : opt(std::move(option)),
      domain(std::move(d)),
      clients_(std::move(clients)),
      settings_(std::move(settings)),
      callTimeout_(settings_.callTimeout.value_or(CallTimeoutFor(opt.TickerInterval))) {}

// Makes a new context on every call, because a gRPC client context serves one RPC and cannot be
// reused.
std::unique_ptr<grpc::ClientContext> OskelCollector::callContext() const {
  auto cc = std::make_unique<grpc::ClientContext>();
  // A deadline past what the clock holds (an interval of decades) is none.
  if (auto deadline = rpc::DeadlineAfter<std::chrono::system_clock>(rpc::SaturatingNanos(callTimeout_)))
    cc->set_deadline(*deadline);
  return cc;
}

// Called anew for every insert and delete, so one slow table does not use up the time of the next.
db::Context OskelCollector::storeContext() const { return db::Context::WithTimeout(callTimeout_); }

// Cut to microseconds, the precision of model::Time. Row stamps and clean-up cut-offs both come
// from here, so they are compared on the same clock.
model::Time OskelCollector::now() const { return std::chrono::time_point_cast<std::chrono::microseconds>(settings_.clock()); }

// The first client that cannot be made ends the construction with its status message; clients
// already made are released by their owners.
config::Result<std::unique_ptr<OskelCollector>> NewOskelCollector(const config::OskelCollectorOption& option) {
  const auto& src = option.ExternalSource;
  Clients c;
  logger::Infof("connecting trevik apiserver with addr: %s", src.TrevikServer);
  auto cluster = external::NewClusterClient(src.TrevikServer);
  if (!cluster.ok()) return config::Error{"failed to create trevik cluster client: " + cluster.status().error_message()};
  auto core = external::NewCoreClient(src.TrevikServer);
  if (!core.ok()) return config::Error{"failed to create trevik cluster client: " + core.status().error_message()};
  auto crd = external::NewApiextensionsClient(src.TrevikServer);
  if (!crd.ok()) return config::Error{"failed to create trevik cluster client: " + crd.status().error_message()};
  c.TrevikClusterClient = cluster.TakeResponse();
  c.TrevikCoreClient = core.TakeResponse();
  c.TrevikApiextensionsClient = crd.TakeResponse();

  logger::Infof("connecting lumarch server with addr: %s", src.LumarchServer);
  auto alert = external::NewAlertClient(src.LumarchServer);
  if (!alert.ok()) return config::Error{"failed to create lumarch alert client: " + alert.status().error_message()};
  c.LumarchAlertClient = alert.TakeResponse();

  logger::Infof("connecting lumarch server with addr: %s", src.LumarchServer);
  auto metric = external::NewMetricClient(src.LumarchServer);
  if (!metric.ok()) return config::Error{"failed to create lumarch metric client: " + metric.status().error_message()};
  c.LumarchMetricClient = metric.TakeResponse();

  logger::Infof("connecting pravix server with addr: %s", src.PravixServer);
  auto products = external::NewPravixProductsClient(src.PravixServer);
  if (!products.ok())
    return config::Error{"failed to create pravix product client: " + products.status().error_message()};
  c.PravixProductsClient = products.TakeResponse();

  // Settings keep their defaults, so Run connects the database itself before the first insert.
  return std::make_unique<OskelCollector>(option, std::shared_ptr<const db::OskelDomain>(db::NewOskelDomain()),
                                          std::move(c));
}

namespace {

// One collection task: a root span, the collection, its conversion and the
// insert, each failure logged with its own text.
template <class Collect, class Convert, class Store>
void runCollection(const char* name, const char* dataName, const char* storeFailure, model::Time stamp,
                   Collect&& collect, Convert&& convert, Store&& store) {
  auto span = otel::GetTracer(name)->StartSpan(name, otel::StartSpanOptions().Parent(otel::Context()));
  const otel::Context ctx = otel::Context().WithSpan(span);
  auto result = collect(ctx);
  if (!result.ok()) {
    logger::Errorw(result.error->text);
    // The span is ended by hand on each way out; a new early return needs its own End.
    span->End();
    return;
  }
  auto record = convert(result.value);
  if (!record.ok()) {
    logger::Errorw("failed to convert " + std::string(dataName) + " data: " + record.error->text);
    span->End();
    return;
  }
  // Set after the conversion, so the cycle's stamp replaces whatever time the converter left in
  // the record.
  record.value.UpdateAt = stamp;
  // The collection got its context as an argument, but the store callback takes none, so the span
  // is made current on this thread before the insert.
  otel::Scope scope(ctx);
  if (!store(record.value)) logger::Errorw(storeFailure);
  span->End();
}

}  // namespace

// A task that fails logs and ends without stopping the other four, so a cycle may store fewer than
// five rows.
void OskelCollector::Collect() {
  // Read once before the threads start, so all rows of a cycle carry the same stamp however long
  // their collections take.
  const model::Time stamp = now();
  // The resource and usage tasks use this client at the same time, and overlapping cycles share it
  // too. It is dereferenced here, so it must be set before any cycle.
  auto& metric = *clients_.LumarchMetricClient;
  std::vector<std::thread> tasks;
  tasks.emplace_back([&] {
    runCollection(
        "collectResource", "resource", "failed to insert new resource data to db", stamp,
        [&](const otel::Context& ctx) { return collectResource(ctx, metric); }, convertResourceToModel,
        [&](const model::ResourceSummary& r) { return !domain->ResourceSummary(storeContext())->Create(r).error; });
  });
  tasks.emplace_back([&] {
    runCollection(
        "collectPods", "pod summary", "failed to insert new pod summary data to db", stamp,
        [&](const otel::Context& ctx) { return collectPods(ctx); }, convertPodSummaryToModel,
        [&](const model::PodSummary& r) { return !domain->PodSummary(storeContext())->Create(r).error; });
  });
  tasks.emplace_back([&] {
    runCollection(
        "collectAlertSummary", "alert summary", "failed to insert new alert summary data to db", stamp,
        [&](const otel::Context& ctx) { return collectAlertSummary(ctx); }, convertAlertSummaryToModel,
        [&](const model::AlertSummary& r) { return !domain->AlertSummary(storeContext())->Create(r).error; });
  });
  tasks.emplace_back([&] {
    runCollection(
        "collectProduct", "product", "failed to insert new product data to db", stamp,
        [&](const otel::Context& ctx) { return collectProduct(ctx); }, convertProductToModelProduct,
        [&](const model::ProductList& r) { return !domain->Products(storeContext())->Create(r).error; });
  });
  tasks.emplace_back([&] {
    runCollection(
        "collectUsage", "usage", "failed to insert new usage data to db", stamp,
        [&](const otel::Context& ctx) { return collectUsage(ctx, metric); }, convertUsageToModel,
        [&](const model::Usage& r) { return !domain->Usage(storeContext())->Create(r).error; });
  });
  // The tasks capture `stamp` and `metric` by reference, so these locals must live until every
  // thread has been joined.
  for (auto& t : tasks) t.join();
  logger::Infow("finish collect");
}

namespace {
std::string timeText(model::Time t) { return logger::FormatTime(std::chrono::system_clock::time_point(t)); }
}  // namespace

// Runs on the loop's thread, so no new cycle starts until it returns. A failed delete is logged
// and the next table is still tried; its old rows are left for a later clean-up.
void OskelCollector::cleanOutdatedData(model::Time before) {
  auto span = otel::GetTracer("cleanOutdatedData")
                  ->StartSpan("cleanOutdatedData", otel::StartSpanOptions().Parent(otel::Context()));
  otel::Scope scope(otel::Context().WithSpan(span));
  const std::string cut = timeText(before);
  if (domain->AlertSummary(storeContext())->DeleteOutdated(before))
    logger::Errorf("failed to clean alertSummary outdated data before %s", cut);
  if (domain->PodSummary(storeContext())->DeleteOutdated(before))
    logger::Errorf("failed to clean podSummary outdated data before %s", cut);
  if (domain->Products(storeContext())->DeleteOutdated(before))
    logger::Errorf("failed to clean products outdated data before %s", cut);
  if (domain->ResourceSummary(storeContext())->DeleteOutdated(before))
    logger::Errorf("failed to clean resourceSummary outdated data before %s", cut);
  if (domain->Usage(storeContext())->DeleteOutdated(before))
    logger::Errorf("failed to clean usage outdated data before %s", cut);
  span->End();
}

// Sets a flag that the loop reads between steps. It interrupts neither a clean-up nor a running
// cycle, and nothing resets it, so a Run begun afterwards does its first cycle and then returns.
void OskelCollector::Stop() { stop_ = true; }

// The first cycle of Run is not counted, as it runs on Run's own thread. While the loop is active
// a new cycle may start right after this returns, so for a final wait let Run return first.
void OskelCollector::WaitForCycles() {
  std::unique_lock<std::mutex> l(cyclesMu_);
  cyclesDone_.wait(l, [&] { return cyclesInFlight_ == 0; });
}

config::Result<void> OskelCollector::Run() {
  util::TracerShutdown shutdown;
  if (opt.OpenTelemetry.Trace.Enabled) shutdown = util::InitTracer(opt.OpenTelemetry.Trace.Host, config::GetVersion().GitVersion);

  if (settings_.connectDatabase) {
    auto options = config::ToDbOptions(opt.DB);
    if (auto err = client::db::ConnectDB(options, opt.FixturePath, true)) {
      // Logged, and the process ends here: this is no command error, so no
      // usage text follows.
      // Connected but not migrated (the migration files, a dirty schema):
      // said as such, not as a failed connect.
      const bool connected = !err.Is(client::db::ErrorKind::kConnect) && !err.Is(client::db::ErrorKind::kConfig) &&
                             !err.Is(client::db::ErrorKind::kParse);
      logger::Errorw(connected ? "failed to migrate db" : "failed to connect db", "error", err.Text());
      // _Exit runs no destructors or exit handlers, so the log must be flushed by hand first.
      logger::Flush();
      std::_Exit(1);
    }
  }

  logger::Infow("start to collect");
  // Finishes before the timers are set, so the first tick counts from its end: with a tick of 30
  // seconds and a cycle of 8, the next starts about 38 seconds after this one.
  Collect();

  using SteadyClock = std::chrono::steady_clock;
  const std::chrono::milliseconds tick =
      settings_.tick.value_or(std::chrono::milliseconds(std::chrono::seconds(opt.TickerInterval)));
  auto nextCollect = SteadyClock::now() + tick;
  // The first clean-up comes one full period after the start, not at once. Both timers use the
  // steady clock, so a change of the system time does not move them.
  auto nextClean = SteadyClock::now() + settings_.cleanPeriod;
  constexpr auto kPoll = std::chrono::milliseconds(200);

  while (!stop_) {
    const auto due = std::min(nextCollect, nextClean);
    const auto nowSteady = SteadyClock::now();
    if (nowSteady < due) {
      // Sleeps in slices of at most 200 ms, so an idle loop notices Stop soon even when the next
      // tick is hours away.
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(due - nowSteady, kPoll));
      continue;
    }
    // When both timers are due the clean-up goes first, and the collection is looked at again on
    // the next pass.
    if (nowSteady >= nextClean) {
      // With both defaults at 12 hours, a row can reach nearly 24: a clean-up at 12:00 cuts at
      // 00:00, so a row stamped 00:01 stays until the one at midnight.
      const model::Time cut = now() - std::chrono::duration_cast<std::chrono::microseconds>(settings_.retention);
      logger::Debugf("start clean outdated data before %s", timeText(cut));
      cleanOutdatedData(cut);
      // Clean-up ticks missed meanwhile are dropped, as are collection ticks
      // beyond the one that waits.
      nextClean = nextTick(nextClean, settings_.cleanPeriod, SteadyClock::now());
      continue;
    }
    logger::Debugw("start collect");
    {
      // Counted before the thread starts; if the thread did it, WaitForCycles could see zero while
      // a cycle was about to begin.
      std::lock_guard<std::mutex> l(cyclesMu_);
      ++cyclesInFlight_;
    }
    // Detached so that a slow cycle delays neither the next tick nor the clean-up.
    std::thread([this] {
      Collect();
      std::lock_guard<std::mutex> l(cyclesMu_);
      // Notifies while still holding the mutex, so a waiter cannot return, and its caller destroy
      // the collector, before the notification is done.
      if (--cyclesInFlight_ == 0) cyclesDone_.notify_all();
    }).detach();
    // At most one tick waits: ticks that passed while the loop was busy are
    // served once, not once each.
    nextCollect = nextTick(nextCollect, tick, SteadyClock::now());
  }
  (void)shutdown;
  // Reached once Stop was called; cycles started by the loop may still be running.
  return {};
}

}  // namespace oskel::collector
