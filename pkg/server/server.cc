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
#include "pkg/db/oskel_domain.h"
#include "pkg/logger/logger.h"
#include "pkg/server/grpc_calls.h"
#include "pkg/server/local_calls.h"
#include "pkg/server/loop_calls.h"
#include "pkg/server/memory_bounds.h"
#include "pkg/service/footer_theme.h"
#include "pkg/service/loop_service.h"
#include "pkg/service/oskel_service.h"
#include "pkg/util/tracer.h"
#include "platform/gateway/http_server.h"
#include "platform/gateway/mux.h"
#include "platform/jwt/jwt.h"
#include "platform/jwt/verify_cache.h"
#include "platform/net/splitter.h"
#include "platform/otel/grpc_tracing.h"

namespace oskel::server {
namespace {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;

// Runs the call under a server span made from the incoming trace context.
rpc::MessageResult Traced(rpc::CallContext& ctx, const google::protobuf::Message& req,
                          const rpc::UnaryServerInfo& info, const rpc::UnaryHandler& next) {
  if (!otel::TracingEnabled()) return next(ctx, req);
  // Calls of the gateway inside the process carry their metadata in ctx.
  std::multimap<grpc::string_ref, grpc::string_ref> local;
  if (ctx.server() == nullptr) {
    for (const auto& [k, v] : ctx.AllMetadata()) local.emplace(grpc::string_ref(k), grpc::string_ref(v));
  }
  auto span = otel::grpctrace::StartServerSpan(ctx.server() ? ctx.server()->client_metadata() : local,
                                               info.full_method);
  otel::Scope scope(span.context);
  rpc::MessageResult r = next(ctx, req);
  otel::grpctrace::EndServerSpan(*span.span, r.status());
  return r;
}

}  // namespace

rpc::UnaryServerInterceptor ServerInterceptors(rpc::UnaryServerInterceptor auth) {
  return rpc::ChainUnaryInterceptors({Traced, std::move(auth)});
}

config::Result<void> oskelServer::Server() {
  BoundMallocArenas();
  // The listener comes first, so a port that is taken or out of range is
  // reported before tracing or the database are touched. It listens on every
  // interface; the splitter sorts each connection by its first bytes, which is
  // how gRPC and REST share the one port.
  boost::asio::io_context io;
  std::unique_ptr<net::ConnSplitter> connSplitter;
  if (opt.InsecurePort < 1 || opt.InsecurePort > 65535) {
    // Taken modulo 65536 it would listen somewhere else.
    std::string text = "listen tcp: address " + std::to_string(opt.InsecurePort) +
                       ": invalid port: insecurePort must be between 1 and 65535";
    logger::Errorf("TCP Listen err: %v\n", text);
    // A returned error ends the process through the command, which prints
    // "Error: server failed to start: ..." and the usage text and exits with
    // status 1. Every start-up fault ends this way except the three below
    // that end the process on the spot (database, handlers, Kubernetes
    // configuration).
    return config::Error{text};
  }
  try {
    connSplitter = std::make_unique<net::ConnSplitter>(io, static_cast<unsigned short>(opt.InsecurePort));
  } catch (const std::exception& e) {
    std::string text = "listen tcp :" + std::to_string(opt.InsecurePort) + ": " + e.what();
    logger::Errorf("TCP Listen err: %v\n", text);
    return config::Error{text};
  }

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

  // The token key is read before anything is served: without one (and
  // without skipAuth) the server refuses to start.
  std::shared_ptr<const jwt::Verifier> key;
  if (!opt.SkipAuth) {
    std::string why;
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
    key = std::make_shared<jwt::CachingVerifier>(std::move(key));
  }

  // The gRPC server may send replies as large as the gateway accepts. It
  // listens on no port of its own: the splitter hands it each HTTP/2
  // connection once it is started (below).
  grpc::ServerBuilder builder;
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  BoundHttp2Connections(builder);
  // No bandwidth probes: they only size the windows for what clients send,
  // and the service's requests are a few bytes. Each probe is a ping and a
  // timer on the connection; with one call at a time per connection they
  // cost a fifth of the gRPC face's throughput, and their timers grow gRPC's
  // timer threads under load.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);

  // The database is connected without migrating: the collector owns the
  // schema, the server only reads it.
  client::db::Options db = config::ToDbOptions(opt.DB);
  if (auto err = client::db::ConnectDB(db, opt.FixturePath, false); !err.Ok()) {
    // A database that cannot be reached is a fault of the environment, not
    // of the command line: the process ends here with the error line and
    // status 1, without the command's usage text. std::_Exit, because other
    // threads (the signal watcher, the trace exporter) are running and the
    // static destructors must not run under them.
    logger::Errorf("%s", err.Text());
    logger::Flush();
    std::_Exit(1);
  }

  // The handlers, over stores of their own. The service dials the theme
  // service; when that client cannot be built, the fatal level writes its
  // line and ends the process itself, with status 1.
  auto svc = service::NewOskelService(db::NewOskelDomain(), opt.Threshold, opt.ExternalSource.PravixServer);
  if (!svc.ok()) logger::Fatalf("failed to create oskel service: %v", svc.status().error_message());
  std::unique_ptr<service::OskelService> handlers = svc.TakeResponse();
  auto authSlot = std::make_shared<rpc::UnaryServerInterceptor>();
  // The synchronous form of the service, with the whole interceptor chain,
  // for any method the event loops do not answer.
  auto registered = std::make_unique<rpc::DescribedService>(
      v1::Oskel_serviceDesc, static_cast<v1::OskelServer*>(handlers.get()),
      ServerInterceptors([authSlot](rpc::CallContext& c, const google::protobuf::Message& r,
                                    const rpc::UnaryServerInfo& i, const rpc::UnaryHandler& n) {
        return (*authSlot)(c, r, i, n);
      }));

  // The event loops: one thread each, as many as the cores the process may
  // use. REST connections live on them, and the snapshot and version
  // methods are answered on them without waiting: each loop reads the
  // newest rows through non-blocking connections of its own.
  EventLoops loops(EventLoops::DefaultCount());
  std::vector<std::unique_ptr<db::LoopSnapshots>> snapshots;
  std::vector<std::unique_ptr<service::LoopOskel>> loopServices;
  std::vector<service::LoopOskel*> perLoop;
  service::SharedReplies sharedReplies;
  // The loops' connections go where the pooled sessions went.
  auto [target, targetErr] = client::db::AsyncTargetFor(db);
  if (targetErr) return config::Error{targetErr.Text()};
  auto rows = std::make_shared<db::SharedRows>();  // each row once in the process, whichever loop read it
  for (int i = 0; i < loops.size(); ++i) {
    snapshots.push_back(std::make_unique<db::LoopSnapshots>(loops.at(i), target, kMaxWaitingPerTable, rows));
    loopServices.push_back(std::make_unique<service::LoopOskel>(*snapshots.back(), opt.Threshold, sharedReplies));
    perLoop.push_back(loopServices.back().get());
  }
  // The footer theme asks the theme service on gRPC's callback API. It is
  // used on the loops, so it goes once they have stopped; its calls still
  // out are then cancelled, and their ends posted to the stopped loops are
  // dropped with them.
  auto themeStub = external::NewPravixThemeStub(opt.ExternalSource.PravixServer);
  if (!themeStub.ok()) logger::Fatalf("failed to create oskel service: %v", themeStub.status().error_message());
  service::FooterTheme footerTheme(themeStub.TakeResponse());
  // Nothing may run on the loops once the objects they use are gone.
  struct StopLoops {
    EventLoops& loops;
    ~StopLoops() { loops.Stop(); }
  } stopLoops{loops};

  // The gateway: its calls are answered inside the process, through the
  // same interceptors and with the same metadata as calls through the port,
  // 20 MiB replies, the matched pattern as metadata. A method the loops do
  // not answer (none of the service's today) would run through the
  // registered service on a thread of its own.
  LocalCalls::Options localOptions;
  localOptions.threads = 1;
  localOptions.max_reply_size = kMaxMessageSize;
  auto local = std::make_shared<LocalCalls>(*registered, localOptions);
  LoopCalls::Options loopOptions;
  loopOptions.max_reply_size = kMaxMessageSize;
  auto loopCalls = std::make_shared<LoopCalls>(loops, perLoop, &footerTheme, authSlot.get(), *local, loopOptions);
  auto GatewayServerMux = std::make_shared<gateway::ServeMux>(gateway::MuxOptions{{gateway::PathPatternAnnotator()}});
  grpc::Status reg = v1::RegisterOskelHandlerClient(*GatewayServerMux, std::static_pointer_cast<gateway::MessageInvoker>(loopCalls));
  if (!reg.ok()) return config::Error{reg.error_message()};

  // gRPC calls on the callback API, into the same invoker: a call waiting
  // for its read holds no thread.
  GrpcCalls grpcCalls(*loopCalls, v1::Oskel_serviceDesc);
  builder.RegisterService(grpcCalls.Methods());
  builder.RegisterCallbackGenericService(&grpcCalls);
  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer) return config::Error{"failed to start the gRPC server"};

  // Authentication is set up once the gRPC server is built but before the
  // splitter serves, so no call can arrive while the interceptor slot is
  // still empty.
  auth::ServerAuth authSetup;
  std::string authError;
  switch (auth::SetUpServerAuth(opt.SkipAuth, opt.ExternalSource.PravixServer, key, &authSetup, &authError)) {
    case auth::SetUpFailure::None:
      break;
    case auth::SetUpFailure::NoKey:
      return config::Error{authError};
    case auth::SetUpFailure::NoKubeConfig:
      // Like an unreachable database: the environment lacks a Kubernetes
      // client configuration, so the process ends here with status 1.
      logger::Errorf("%s", authError);
      logger::Flush();
      std::_Exit(1);
    case auth::SetUpFailure::SdkNotBuilt:
      return config::Error{authError};  // "failed to create pravix sdk client: ..."
  }

  *authSlot = authSetup.interceptor;

  // Only now is the port served: HTTP/2 connections go to the gRPC server,
  // HTTP/1 ones to the gateway, which routes every path under "/". The
  // splitter serves on this thread until it is stopped.
  grpc::Server* g = grpcServer.get();
  connSplitter->OnHttp2([g](int fd, const boost::asio::ip::tcp::endpoint&) { grpc::AddInsecureChannelFromFd(g, fd); });
  std::shared_ptr<const gateway::HttpHandler> router = GatewayServerMux;
  // Each HTTP/1 connection lives on one event loop, taken in turn; its calls
  // are answered on that loop.
  gateway::HttpServeOptions httpOptions;
  httpOptions.tracker = std::make_shared<gateway::AnswerTracker>();
  connSplitter->OnHttp1([router, &loops, httpOptions](boost::asio::ip::tcp::socket s) {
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
  local->Drain();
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
