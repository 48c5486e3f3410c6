#include "pkg/server/server.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <thread>

#include "api/oskel/v1alpha1/oskel_gateway.h"
#include "pkg/auth/auth.h"
#include "pkg/client/db/connect.h"
#include "pkg/client/external/clients.h"
#include "pkg/config/db_options.h"
#include "pkg/config/version.h"
#include "pkg/db/loop_snapshots.h"
#include "pkg/logger/logger.h"
#include "pkg/db/tables.h"
#include "pkg/server/descriptors.h"
#include "pkg/server/grpc_calls.h"
#include "pkg/server/loop_calls.h"
#include "pkg/server/http2_bounds.h"
#include "pkg/server/memory.h"
#include "pkg/service/footer_theme.h"
#include "pkg/service/loop_service.h"
#include "pkg/util/tracer.h"
#include "platform/gateway/http_server.h"
#include "platform/gateway/mux.h"
#include "platform/jwt/jwt.h"
#include "platform/jwt/verify_cache.h"
#include "platform/net/budget.h"
#include "platform/net/connection_table.h"
#include "platform/net/h2_guard.h"
#include "platform/net/splitter.h"

namespace oskel::server {
namespace {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;

// The listener comes first, so a port that is taken or out of range is
// reported before tracing or the database are touched. It listens on every
// interface; the splitter sorts each connection by its first bytes, which is
// how gRPC and REST share the one port.
//
// A returned error ends the process through the command, which prints
// "Error: server failed to start: ..." and the usage text and exits with
// status 1. Every start-up fault ends this way except three that end the
// process on the spot (database, theme client, Kubernetes configuration).
config::Result<std::unique_ptr<net::ConnSplitter>> Listen(boost::asio::io_context& io, int port) {
  if (port < 1 || port > 65535) {
    // Taken modulo 65536 it would listen somewhere else.
    std::string text = "listen tcp: address " + std::to_string(port) +
                       ": invalid port: insecurePort must be between 1 and 65535";
    logger::Errorf("TCP Listen err: %v\n", text);
    return config::Error{text};
  }
  try {
    return std::make_unique<net::ConnSplitter>(io, static_cast<unsigned short>(port));
  } catch (const std::exception& e) {
    std::string text = "listen tcp :" + std::to_string(port) + ": " + e.what();
    logger::Errorf("TCP Listen err: %v\n", text);
    return config::Error{text};
  }
}

// A descriptor limit too small to serve is a fault of the environment, as
// an unreachable database: the process ends here with the line that says
// which limit it needs, status 1, without the command's usage text.
void RefuseTooFewDescriptors(const DescriptorPlan& plan) {
  logger::Errorf("%s", TooFewDescriptors(plan));
  logger::Flush();
  std::_Exit(1);
}

// What the process holds of its own once started, and opens later by
// itself: each event loop's connection to each snapshot table (opened at its
// first read) and a margin. Before the loops run, `loops_to_come` counts the
// descriptors each will take at its start (its reactor's three).
DescriptorPlan PlanFor(std::uint64_t limit, int loops, int loops_to_come) {
  const long open = OpenDescriptors();
  const std::uint64_t later = static_cast<std::uint64_t>(loops) * db::kTableCount +
                              static_cast<std::uint64_t>(loops_to_come) * 3 + kDescriptorsForLater;
  return PlanDescriptors(limit, open > 0 ? static_cast<std::uint64_t>(open) : 0, later, kMaxConnections,
                         kDescriptorsReservedPercent, kLeastConnections);
}

// What the splitter holds connections to: the process's bound on them,
// below the descriptor limit by the reserve the process keeps for its own
// descriptors, as counted now that it has started; and the opening time
// limit. The budget is the server's; it outlives every connection, as each
// connection's record keeps it too.
net::ConnectionBounds ConnectionBounds(const std::shared_ptr<net::ConnectionBudget>& connections,
                                       std::uint64_t descriptors, int loops) {
  const DescriptorPlan plan = PlanFor(descriptors, loops, 0);
  if (!plan.Enough()) RefuseTooFewDescriptors(plan);
  const std::uint64_t bound = plan.bound;
  net::ConnectionBounds b;
  connections->SetBound(bound);
  b.connections = connections;
  b.opening_limit = kOpeningTimeLimit;
  // Let past the bound while shed ones close: at most half of what the
  // reserve holds beyond the process's own.
  const std::uint64_t spare = descriptors > bound + plan.own ? descriptors - bound - plan.own : 0;
  b.past_bound = std::min(bound, spare / 2);
  b.shed_at_once = kConnectionsShedAtOnce;
  b.min_idle = kIdleBeforeShed;
  b.line_every = kWarningLineEvery;
  b.accept_backoff_min = kAcceptBackoffMin;
  b.accept_backoff_max = kAcceptBackoffMax;
  logger::Infof("connections bounded to %v (descriptor limit %v, %v of them the process's own)", bound, descriptors,
                plan.own);
  return b;
}

// The token key is read before anything is served: without one (and
// without skipAuth) the server refuses to start. Null with skipAuth.
config::Result<std::shared_ptr<const jwt::Verifier>> TokenKey(const config::OskelServerOption& opt) {
  if (opt.SkipAuth) return std::shared_ptr<const jwt::Verifier>();
  std::string why;
  std::shared_ptr<const jwt::Verifier> key;
  if (!opt.Auth.TokenKey.empty()) {
    key = jwt::Verifier::FromPublicKeySetting(opt.Auth.TokenKey, &why);
  } else if (!opt.Auth.TokenSecretFile.empty()) {
    key = jwt::Verifier::FromSecretFile(opt.Auth.TokenSecretFile, &why);
  } else if (const char* secret = std::getenv("OSKEL_TOKEN_SECRET"); secret && *secret) {
    key = jwt::Verifier::FromSecret(secret);
  } else {
    why = "no token verification key: set auth.tokenKey or auth.tokenSecretFile (or OSKEL_TOKEN_SECRET), or skipAuth";
  }
  if (!key) return config::Error{why};
  // A caller sends the same token call after call: its signature is
  // checked once, and the token is remembered (by its hash) until it expires.
  return std::shared_ptr<const jwt::Verifier>(std::make_shared<jwt::CachingVerifier>(std::move(key)));
}

// The gRPC server may send replies as large as the gateway accepts. It
// listens on no port of its own: the splitter hands it each HTTP/2
// connection once it is started.
void ConfigureGrpc(grpc::ServerBuilder& builder) {
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  BoundHttp2Connections(builder);
  // No bandwidth probes: they only size the windows for what clients send,
  // and the service's requests are a few bytes. Each probe is a ping and a
  // timer on the connection; with one call at a time per connection they
  // cost a fifth of the gRPC face's throughput, and their timers grow gRPC's
  // timer threads under load.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
}

// The database is connected without migrating: the collector owns the
// schema, the server only reads it. A database that cannot be reached is a
// fault of the environment, not of the command line: the process ends here
// with the error line and status 1, without the command's usage text.
// std::_Exit, because other threads (the signal watcher, the trace exporter)
// are running and the static destructors must not run under them.
void ConnectDatabase(const config::OskelServerOption& opt) {
  client::db::Options db = config::ToDbOptions(opt.DB);
  if (auto err = client::db::ConnectDB(db, opt.FixturePath, false); !err.Ok()) {
    logger::Errorf("%s", err.Text());
    logger::Flush();
    std::_Exit(1);
  }
}

// What answers calls: the event loops, one thread each, as many as the
// cores the process may use. REST connections live on them, and the
// snapshot and version methods are answered on them without waiting: each
// loop reads the newest rows through non-blocking connections of its own.
// The footer theme asks the theme service on gRPC's callback API; when its
// client cannot be built, the fatal level writes its line and ends the
// process itself, with status 1.
//
// The loops stop first when this goes, so nothing runs on them once what
// they use is gone; the footer theme's calls still out are then cancelled,
// and their ends posted to the stopped loops are dropped with them.
struct ServingCore {
  ServingCore(const config::OskelServerOption& opt, const client::db::AsyncTarget& target)
      : loops(EventLoops::DefaultCount()) {
    for (int i = 0; i < loops.size(); ++i) {
      snapshots.push_back(std::make_unique<db::LoopSnapshots>(loops.at(i), target, kMaxWaitingPerTable, rows));
      services.push_back(std::make_unique<service::LoopOskel>(*snapshots.back(), opt.Threshold, sharedReplies));
      perLoop.push_back(services.back().get());
    }
    auto stub = external::NewPravixThemeStub(opt.ExternalSource.PravixServer);
    if (!stub.ok()) logger::Fatalf("failed to create oskel service: %v", stub.status().error_message());
    footerTheme = std::make_unique<service::FooterTheme>(stub.TakeResponse());
  }
  ~ServingCore() { loops.Stop(); }

  EventLoops loops;
  service::SharedReplies sharedReplies;
  // Each row once in the process, whichever loop read it.
  std::shared_ptr<db::SharedRows> rows = std::make_shared<db::SharedRows>();
  std::vector<std::unique_ptr<db::LoopSnapshots>> snapshots;
  std::vector<std::unique_ptr<service::LoopOskel>> services;
  std::vector<service::LoopOskel*> perLoop;
  std::unique_ptr<service::FooterTheme> footerTheme;
};

// The authentication set up once the gRPC server is built but before the
// splitter serves, so no call can arrive while the admission is still
// empty. A missing Kubernetes client configuration is, like an unreachable
// database, a fault of the environment: the process ends here with status 1.
config::Result<void> SetUpAuthentication(const config::OskelServerOption& opt, std::shared_ptr<const jwt::Verifier> key,
                                         rpc::Admission* admission) {
  auth::ServerAuth authSetup;
  std::string authError;
  switch (auth::SetUpServerAuth(opt.SkipAuth, opt.ExternalSource.PravixServer, std::move(key), &authSetup, &authError)) {
    case auth::SetUpFailure::None:
      break;
    case auth::SetUpFailure::NoKey:
      return config::Error{authError};
    case auth::SetUpFailure::NoKubeConfig:
      logger::Errorf("%s", authError);
      logger::Flush();
      std::_Exit(1);
    case auth::SetUpFailure::SdkNotBuilt:
      return config::Error{authError};  // "failed to create pravix sdk client: ..."
  }
  *admission = authSetup.admission;
  return {};
}

// HTTP/2 connections go to the gRPC server, HTTP/1 ones to the gateway,
// which routes every path under "/". Each HTTP/1 connection lives on one
// event loop, taken in turn; its calls are answered on that loop.
void RouteConnections(net::ConnSplitter& splitter, grpc::Server* grpcServer, std::shared_ptr<net::CallBudget> calls, EventLoops& loops,
                      std::shared_ptr<const gateway::HttpHandler> router, const gateway::HttpServeOptions& httpOptions) {
  // Each HTTP/2 connection goes to gRPC with a guard that holds it to the
  // bounds gRPC's transport does not keep (not when the bench measures it off).
  const bool guarded = !Http2GuardSwitchedOff();
  splitter.OnHttp2([grpcServer, guarded, calls, limits = Http2ConnectionLimits()](int fd,
                                                                              const boost::asio::ip::tcp::endpoint& peer) {
    if (!guarded || net::GuardHttp2(fd, peer, limits, calls) >= 0) grpc::AddInsecureChannelFromFd(grpcServer, fd);
  });
  splitter.OnHttp1([router, &loops, httpOptions](boost::asio::ip::tcp::socket s) {
    boost::system::error_code ec;
    auto protocol = s.local_endpoint(ec).protocol();
    if (ec) return;
    boost::asio::io_context& loop = loops.at(loops.NextIndex());
    boost::asio::ip::tcp::socket onLoop(loop);
    onLoop.assign(protocol, s.release(ec), ec);
    if (ec) return;
    boost::asio::post(loop, [router, httpOptions, socket = std::move(onLoop)]() mutable {
      gateway::ServeHttpConnection(std::move(socket), router, httpOptions);
    });
  });
}

}  // namespace

config::Result<void> oskelServer::Server() {
  // Without the guard's socket calls every gRPC connection would be closed
  // while REST answers: stop here instead, status 1, as for a database that
  // cannot be reached.
  if (std::string missing = Http2GuardMissing(); !missing.empty()) {
    logger::Errorf("%s", missing);
    logger::Flush();
    std::_Exit(1);
  }
  BoundMallocArenas();
  // A limit too small to start on is told before anything starts; what the
  // process then holds is counted again once it has (ConnectionBounds).
  const std::uint64_t descriptors = net::RaiseDescriptorLimit();
  const int loops = EventLoops::DefaultCount();
  if (DescriptorPlan early = PlanFor(descriptors, loops, loops); !early.Enough()) RefuseTooFewDescriptors(early);
  boost::asio::io_context io;
  auto listened = Listen(io, opt.InsecurePort);
  if (!listened) return config::Error{listened.error()};
  std::unique_ptr<net::ConnSplitter> connSplitter = std::move(listened).value();

  // Trace export next. Its shutdown, which sends the spans still buffered,
  // runs whenever Server returns from here on; the exits on the spot below
  // skip it, as a signal does, and those spans are lost.
  util::TracerShutdown shutdown = util::SetupTracing(
      {opt.OpenTelemetry.Trace.Enabled, opt.OpenTelemetry.Trace.Host, config::GetVersion().GitVersion});
  struct ShutdownOnReturn {
    util::TracerShutdown& f;
    ~ShutdownOnReturn() {
      if (f) f();
    }
  } shutdown_on_return{shutdown};

  auto key = TokenKey(opt);
  if (!key) return config::Error{key.error()};
  grpc::ServerBuilder builder;
  ConfigureGrpc(builder);
  ConnectDatabase(opt);
  // Read by the calls on the loops: it outlives them.
  rpc::Admission admission;  // empty, so refusing every call, until set up
  // The loops' connections go where the pooled sessions went.
  auto [target, targetErr] = client::db::AsyncTargetFor(config::ToDbOptions(opt.DB));
  if (targetErr) return config::Error{targetErr.Text()};
  // The loops take their descriptors at their start (each its reactor's):
  // out of them, the process ends with the reason rather than at a call.
  std::unique_ptr<ServingCore> serving;
  try {
    serving = std::make_unique<ServingCore>(opt, target);
  } catch (const std::exception& e) {
    logger::Errorf("failed to start the event loops: %v", e.what());
    logger::Flush();
    std::_Exit(1);
  }
  ServingCore& core = *serving;

  // One invoker for both faces: the gateway's calls are answered inside the
  // process, through the same authentication and with the same metadata as
  // calls through the port, 20 MiB replies, the matched pattern as metadata;
  // gRPC calls arrive on the callback API, so a call waiting for its read
  // holds no thread.
  LoopCalls::Options loopOptions;
  loopOptions.max_reply_size = kMaxMessageSize;
  auto loopCalls = std::make_shared<LoopCalls>(core.loops, core.perLoop, core.footerTheme.get(), &admission, loopOptions);
  auto GatewayServerMux = std::make_shared<gateway::ServeMux>(gateway::MuxOptions{{gateway::PathPatternAnnotator()}});
  grpc::Status reg = v1::RegisterOskelHandlerClient(*GatewayServerMux, std::static_pointer_cast<gateway::MessageInvoker>(loopCalls));
  if (!reg.ok()) return config::Error{reg.error_message()};
  GrpcCalls grpcCalls(*loopCalls, v1::Oskel_serviceDesc);
  builder.RegisterService(grpcCalls.Methods());
  builder.RegisterCallbackGenericService(&grpcCalls);
  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer) return config::Error{"failed to start the gRPC server"};

  if (auto set = SetUpAuthentication(opt, std::move(key).value(), &admission); !set) return set;

  // Only now is the port served. The splitter serves on this thread until
  // it is stopped.
  gateway::HttpServeOptions httpOptions;
  httpOptions.tracker = std::make_shared<gateway::AnswerTracker>();
  httpOptions.header_limit = kHttpHeaderLimit;
  httpOptions.body_limit = kHttpBodyLimit;
  httpOptions.read_slack = kHttpReadSlack;
  httpOptions.warnings = std::make_shared<gateway::HttpServeWarnings>(kWarningLineEvery);
  // What all HTTP/1 connections together may be reading of request bodies,
  // and the time limits that free what a silent client holds.
  httpOptions.bodies = bounds_.bodies;
  httpOptions.body_timeout = kRequestBodyIdleTimeout;
  httpOptions.body_min_rate = kRequestBodyMinRate;
  httpOptions.head_timeout = kRequestHeadTimeout;
  httpOptions.idle_timeout = kHttpIdleTimeout;
  httpOptions.send_timeout = kHttpSendTimeout;
  httpOptions.send_min_rate = kHttpSendMinRate;
  httpOptions.send_burst_rate = kSendBurstRate;
  // The connections of both faces, bounded below the descriptor limit.
  connSplitter->Bound(ConnectionBounds(bounds_.connections, descriptors, core.loops.size()));
  RouteConnections(*connSplitter, grpcServer.get(), bounds_.calls, core.loops, GatewayServerMux, httpOptions);
  // Freed memory goes back to the system once a burst is over.
  MemoryReturner memoryReturner;
  {
    std::lock_guard lock(mu_);
    if (stopped_) connSplitter->Stop();
    splitter_ = connSplitter.get();
  }
  std::string stopped = connSplitter->Serve(std::max(2u, std::thread::hardware_concurrency() / 2));
  {
    std::lock_guard lock(mu_);
    splitter_ = nullptr;
  }
  grpcServer->Shutdown();
  // Answers still on their way post to the loops; wait for them before
  // they stop.
  httpOptions.tracker->WaitIdle();
  if (!stopped.empty()) return config::Error{stopped};
  return {};
}

void oskelServer::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (splitter_) splitter_->Stop();
}

config::Result<void> Run(const config::OskelServerOption& option) {
  oskelServer s(option);
  return s.Server();
}

}  // namespace oskel::server
