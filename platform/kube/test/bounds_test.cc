// The bounds of the client's connections and requests, through real sockets:
// a server that accepts and stays silent, one that never completes a
// connect, and a watch that goes quiet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/kube/oskel_kube/informer.h"
#include "platform/kube/oskel_kube/rest.h"
#include "test/fakes/kube/fake_apiserver.h"
#include "test/support/eventually.h"

namespace kube = oskel::kube;
namespace fake = oskel::fakes::kube;
using kube::Json;
using oskel::testing::Eventually;
using namespace std::chrono_literals;

namespace {

// A resource with nothing but its type and object metadata. The log texts expected further down
// contain kTypeName, so the two must change together.
struct Gadget : kube::ObjectBase<Gadget> {
  static constexpr const char* kTypeName = "*test.Gadget";
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  OSKEL_KUBE_FIELDS {
    v("apiVersion", s.TypeMeta.APIVersion, kube::kOmitEmpty);
    v("kind", s.TypeMeta.Kind, kube::kOmitEmpty);
    v("metadata", s.ObjectMeta);
  }
};
struct GadgetList : kube::ListBase<GadgetList, Gadget> {
  static constexpr const char* kTypeName = "*test.GadgetList";
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::vector<Gadget> Items;
  OSKEL_KUBE_FIELDS {
    v("metadata", s.ListMeta);
    v("items", s.Items);
  }
};

// The JSON of a gadget as the API server would hold it. The namespace is the one that the requests
// in these tests ask for, so "a" ends up in an informer's store under "ns/a".
Json G(const std::string& name) {
  return Json{{"apiVersion", "test.io/v1"}, {"kind", "Gadget"}, {"metadata", {{"name", name}, {"namespace", "ns"}}}};
}

// What the process logged through spdlog, with the place each line names.
class Recorder : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Owns its strings, because a log message only lends its text for the duration of the sink call.
  struct Line {
    spdlog::level::level_enum level;
    std::string file, text;
  };
  // mutex_ belongs to base_sink, which also holds it while a line is recorded. A copy is returned,
  // so a test can go through the lines while other threads keep logging.
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Warnings whose text contains `part`.
  std::vector<Line> Warnings(const std::string& part) {
    std::vector<Line> out;
    for (auto& l : Lines())
      if (l.level == spdlog::level::warn && l.text.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking it here would deadlock. A line
  // logged without a source location has a null file name, which is stored as an empty string.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, msg.source.filename ? msg.source.filename : "",
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  // Lines go straight into memory, so there is nothing to flush.
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// Installs a recording default logger for the life of the test.
class RecordLog {
 public:
  RecordLog() : sink(std::make_shared<Recorder>()), old_(spdlog::default_logger()) {
    auto l = std::make_shared<spdlog::logger>("kube-bounds-test", sink);
    // A new logger starts at the info level; trace lets the lower levels through as well.
    l->set_level(spdlog::level::trace);
    spdlog::set_default_logger(l);
  }
  ~RecordLog() { spdlog::set_default_logger(old_); }
  std::shared_ptr<Recorder> sink;

 private:
  std::shared_ptr<spdlog::logger> old_;
};

// GoogleTest builds a new fixture for each test, so a server made silent or filled with gadgets in
// one test does not affect the next.
class Bounds : public ::testing::Test {
 protected:
  void SetUp() override { server.AddResource("test.io", "v1", "gadgets", "Gadget", true); }

  // Makes both clients from one config, so that the bounds apply to the connections the requests
  // really use. An empty host stands for the fake server; the connect test passes a listener of
  // its own instead.
  std::shared_ptr<kube::RESTClient> Client(const kube::ConnectionBounds& b, kube::Duration timeout = {},
                                           std::string host = "") {
    kube::Config c;
    c.Host = host.empty() ? server.URL() : host;
    c.APIPath = "/apis";
    c.GroupVersion_ = kube::GroupVersion{"test.io", "v1"};
    // A negative QPS leaves the client without a rate limiter, so waiting for tokens cannot blur
    // the times these tests measure.
    c.QPS = -1;
    c.Timeout = timeout;
    c.Bounds = b;
    std::shared_ptr<kube::HTTPClient> http;
    EXPECT_FALSE(kube::HTTPClient::New(c, &http));
    std::shared_ptr<kube::RESTClient> rest;
    EXPECT_FALSE(kube::RESTClient::ForConfigAndClient(c, http, &rest));
    return rest;
  }

  // The calls end when `stop` closes, so that a test that fails leaves none behind.
  static kube::ListWatch Source(std::shared_ptr<kube::RESTClient> rest, const kube::StopChannel& stop) {
    kube::ListWatch lw;
    // Both functions below capture the context and the client by copy, so they stay usable for as
    // long as an informer keeps the ListWatch.
    const kube::Context ctx = kube::Context::FromStop(stop);
    lw.List = [rest, ctx](const kube::ListOptions& o, std::shared_ptr<kube::Object>* out) {
      auto l = std::make_shared<GadgetList>();
      auto err = rest->Get().Namespace("ns").Resource("gadgets").Params(o.ToQuery()).Do(ctx).Into(*l);
      *out = l;
      return err;
    };
    lw.Watch = [rest, ctx](const kube::ListOptions& o, std::unique_ptr<kube::WatchInterface>* out) {
      // The caller's options are const, so the watch flag is set on a copy.
      kube::ListOptions c = o;
      c.Watch = true;
      return rest->Get().Namespace("ns").Resource("gadgets").Params(c.ToQuery()).Watch(
          ctx, [] { return std::make_shared<Gadget>(); }, out);
    };
    return lw;
  }

  // Counts the requests without a "watch" parameter. The tests that use this only list and watch,
  // so what remains are the lists.
  int ListRequests() {
    int n = 0;
    for (const auto& r : server.Requests())
      if (r.Param("watch").empty()) ++n;
    return n;
  }

  fake::FakeApiServer server;
};

// Bounds short enough for a test to run into them. A plain request may be silent for 300 ms; a
// watch with timeoutSeconds=1 may be silent for 1 s plus the margin of 500 ms, so 1.5 s.
kube::ConnectionBounds Short() {
  kube::ConnectionBounds b;
  b.Connect = 2s;
  b.Stall = 300ms;
  b.WatchIdleMargin = 500ms;
  return b;
}

// An informer running on a task of its own until the test stops it or leaves.
class Running {
 public:
  // The thread starts in the initializer list and copies stop_, which is therefore declared before
  // run_. The informer is held by reference and has to outlive this object.
  Running(kube::SharedIndexInformer& inf, kube::StopChannel stop)
      : stop_(std::move(stop)), run_([&inf, s = stop_] { inf.Run(s); }) {}
  ~Running() { Stop(); }
  void Stop() {
    // Closing comes before the join, which waits for Run to return. The joinable check lets the
    // destructor call Stop again after a test has already done so.
    stop_.Close();
    if (run_.joinable()) run_.join();
  }

 private:
  kube::StopChannel stop_;
  std::thread run_;
};

// A call of the client on a task of its own, cancelled when the test
// leaves, so that a failed wait leaves nothing hanging.
class Call {
 public:
  // std::launch::async starts the call at once. A deferred call would run only when Err asks for
  // the result, and Ended would never see it ready.
  explicit Call(std::function<kube::Error(const kube::Context&)> f)
      : result_(std::async(std::launch::async, [f = std::move(f), ctx = ctx_] { return f(ctx); })) {}
  // The future of std::async waits for its task when it is destroyed, which happens after this
  // body. Cancelling first lets that wait end.
  ~Call() { ctx_.Cancel(); }
  void Cancel() { ctx_.Cancel(); }
  // Waits (at most 20 s) for the call to end.
  bool Ended() { return result_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
  // Blocks until the call has ended, and works once only: get() leaves the future without a
  // result.
  kube::Error Err() { return result_.get(); }

 private:
  // Declared before result_, because the task started there copies it.
  kube::Context ctx_ = kube::Context::Background().WithCancel();
  std::future<kube::Error> result_;
};

// idle and interval are in seconds, userTimeout in milliseconds. The starting values differ from
// what the test expects, so an option that could not be read fails the comparison.
struct SocketOptions {
  int keepalive = -1, idle = -1, interval = -1, count = -1;
  unsigned int userTimeout = 0;
};

// The options of this process's TCP sockets connected to 127.0.0.1:port
// (the client's ends; the server's ends have the port on their own side).
std::vector<SocketOptions> SocketsTo(int port) {
  std::vector<SocketOptions> out;
  // This directory lists each open descriptor of the process under its number, which finds the
  // client's sockets without any access to the client's internals.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Fails for files, pipes and listening sockets, which have no peer.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != port) continue;
    SocketOptions o;
    socklen_t l = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &o.keepalive, &l);
    // getsockopt writes the size it used back into l, so the size is set anew before each call.
    l = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.idle, &l);
    l = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.interval, &l);
    l = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &o.count, &l);
    l = sizeof(unsigned int);
    getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &o.userTimeout, &l);
    out.push_back(o);
  }
  return out;
}

}  // namespace

// Reads the options from the kernel while a request is under way, for a plain request and for a
// watch, with the default bounds and with others. The silent server holds each request open long
// enough to look.
TEST_F(Bounds, EverySocketKeepsAliveAndHasAUserTimeout) {
  kube::ConnectionBounds custom;
  custom.KeepaliveIdle = 7s;
  custom.KeepaliveInterval = 3s;
  custom.KeepaliveCount = 4;
  custom.UserTimeout = 12500ms;
  struct Case {
    const char* name;
    kube::ConnectionBounds bounds;
    // In the field order of SocketOptions: an idle time of 7s, an interval of 3s, a count of 4 and
    // a user timeout of 12500ms give {1, 7, 3, 4, 12500}, where the 1 means that keepalive is on.
    SocketOptions want;
  } cases[] = {{"defaults", kube::ConnectionBounds{}, {1, 30, 10, 3, 30000}},
               {"set", custom, {1, 7, 3, 4, 12500}}};
  server.SetSilent(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rest = Client(c.bounds);
    for (bool watch : {false, true}) {
      Call call([&](const kube::Context& ctx) {
        if (!watch) return rest->Get().Namespace("ns").Resource("gadgets").Do(ctx).Err();
        std::unique_ptr<kube::WatchInterface> w;
        return rest->Get().Namespace("ns").Resource("gadgets").Param("watch", "true").Watch(
            ctx, [] { return std::make_shared<Gadget>(); }, &w);
      });
      // A request held by the server proves that the socket is connected; looking sooner might
      // find none.
      ASSERT_TRUE(Eventually([&] { return server.HeldRequests() == 1; })) << "waiting for the request to be held";
      auto sockets = SocketsTo(server.Port());
      ASSERT_EQ(sockets.size(), 1u);
      EXPECT_EQ(sockets[0].keepalive, c.want.keepalive);
      EXPECT_EQ(sockets[0].idle, c.want.idle);
      EXPECT_EQ(sockets[0].interval, c.want.interval);
      EXPECT_EQ(sockets[0].count, c.want.count);
      EXPECT_EQ(sockets[0].userTimeout, c.want.userTimeout);
      call.Cancel();
      ASSERT_TRUE(call.Ended()) << "waiting for the cancelled call to return";
      EXPECT_EQ(call.Err().Message(), "context canceled");
      // The next round expects exactly one held request and one socket, so this round's connection
      // has to be gone first.
      ASSERT_TRUE(Eventually([&] { return server.HeldRequests() == 0; })) << "waiting for the connection to close";
    }
  }
}

// Two limits can end an unanswered request, and the one that runs out first is named in the error:
// a stall bound of 300ms with no timeout set, or a timeout of 400ms long before a stall bound of
// 60s.
TEST_F(Bounds, ARequestToASilentServerEndsAtItsTimeLimit) {
  struct Case {
    const char* name;
    kube::Duration stall, timeout;
    std::string cut;
  } cases[] = {{"stall bound", 300ms, {}, "nothing sent or received for 300ms (the stall bound); request ended"},
               {"the settings' timeout first", 60s, 400ms, "no complete answer within the request time limit of 400ms: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kube::ConnectionBounds b;
    b.Stall = c.stall;
    auto rest = Client(b, c.timeout);
    // Set in each round, because the round before ended with the server answering again.
    server.SetSilent(true);
    Call call([&](const kube::Context& ctx) { return rest->Get().Namespace("ns").Resource("gadgets").Do(ctx).Err(); });
    ASSERT_TRUE(call.Ended()) << "waiting for the list to be cut";
    const std::string msg = call.Err().Message();
    // The error has to name the method and the full URL as well as the limit that cut the request.
    EXPECT_NE(msg.find("GET " + server.URL() + "/apis/test.io/v1/namespaces/ns/gadgets: " + c.cut), std::string::npos)
        << msg;
    // The server answers again: the next request is served.
    server.SetSilent(false);
    EXPECT_TRUE(rest->Get().Namespace("ns").Resource("gadgets").Do(kube::Context::Background()));
  }
}

TEST_F(Bounds, AConnectThatNeverCompletesIsBounded) {
  // A listener whose accept queue is full: the kernel drops further SYNs, so
  // a connect waits as it would for a host that is gone.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  // The port stays 0, so the kernel picks a free one and getsockname reads it back below.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog of 0 Linux still queues one connection. The filler takes that place, and since
  // nothing here calls accept, the queue stays full.
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int filler = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string host = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  kube::ConnectionBounds b;
  b.Connect = 300ms;
  auto rest = Client(b, {}, host);
  Call call([&](const kube::Context& ctx) { return rest->Get().Namespace("ns").Resource("gadgets").Do(ctx).Err(); });
  ASSERT_TRUE(call.Ended()) << "waiting for the connect to be cut";
  const std::string msg = call.Err().Message();
  // The text tells a connect that was cut from one that was refused, which would also end the
  // call.
  EXPECT_NE(msg.find(": no connection within the connect bound of 300ms: "), std::string::npos) << msg;
  close(filler);
  // The listener has to stay open until the call has ended, since a connect to a closed port is
  // refused at once.
  close(lfd);
}

TEST_F(Bounds, AWatchHasNoTimeLimitButASilentOneIsEnded) {
  auto rest = Client(Short());  // requests 300ms, watch margin 500ms
  std::unique_ptr<kube::WatchInterface> w;
  // Request::Watch turns timeoutSeconds into the stream's timeout, to which the margin is added: 1
  // s + 500 ms = 1.5 s of allowed silence.
  ASSERT_FALSE(rest->Get().Namespace("ns").Resource("gadgets").Param("watch", "true").Param("timeoutSeconds", "1")
                   .Watch(kube::Context::Background(), [] { return std::make_shared<Gadget>(); }, &w));
  ASSERT_TRUE(Eventually([&] { return server.OpenWatches() == 1; })) << "waiting for the watch to open";
  // Past the request time limit the watch still delivers.
  std::this_thread::sleep_for(600ms);
  // The 600 ms that have passed are twice the stall bound of a plain request, yet well below the
  // 1.5 s of the watch.
  server.Add("gadgets", G("a"));
  kube::Event ev;
  ASSERT_EQ(w->Next(&ev, 20s), kube::NextResult::Event);
  EXPECT_EQ(ev.Type, kube::EventType::Added);
  // Then nothing comes for its timeout plus the margin: the watch is ended
  // with an error event that says what was cut, and the connection closed.
  ASSERT_EQ(w->Next(&ev, 20s), kube::NextResult::Event) << "waiting for the silent watch to be ended";
  EXPECT_EQ(ev.Type, kube::EventType::Error);
  EXPECT_EQ(ev.ErrorStatus.Reason, kube::kReasonTimeout);
  EXPECT_NE(ev.ErrorStatus.Message.find("nothing received for 1.5s (the stream's timeout of 1s plus 500ms); stream ended"),
            std::string::npos)
      << ev.ErrorStatus.Message;
  // The reader queues the error event and marks the stream finished under one lock, so this call
  // finds an empty queue and an ended stream.
  EXPECT_EQ(w->Next(&ev, 20s), kube::NextResult::Closed);
  ASSERT_TRUE(Eventually([&] { return server.OpenWatches() == 0; })) << "waiting for the server to see the close";
}

TEST_F(Bounds, AnInformerSyncsOnceASilentServerAnswers) {
  RecordLog log;
  // Stored before the informer starts, so the first list that is answered already contains it.
  server.Add("gadgets", G("a"));
  server.SetSilent(true);
  kube::StopChannel stop;
  kube::SharedIndexInformer inf(Source(Client(Short()), stop), std::make_shared<Gadget>(), {},
                                {{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  // The first and the longest delay between tries, kept short so that several tries fit into the
  // waits below.
  inf.SetBackoff({50ms, 200ms});
  // Declared after the informer and therefore destroyed before it, so the thread has ended by the
  // time the informer goes away, even when an assertion leaves the test early.
  Running running(inf, stop);
  // The first lists are accepted and never answered; each is cut and tried again.
  ASSERT_TRUE(Eventually([&] { return ListRequests() >= 2; })) << "waiting for a second list";
  EXPECT_FALSE(inf.HasSynced());
  server.SetSilent(false);
  EXPECT_TRUE(Eventually([&] { return inf.HasSynced(); })) << "waiting for the informer to sync";
  EXPECT_NE(inf.GetIndexer()->GetByKey("ns/a"), nullptr);
  // Stopped before counting, so that neither the log nor the server's record of requests grows
  // between the two reads.
  running.Stop();
  // Each cut list was logged once, naming the request and the bound, with
  // the place in the code that logged it.
  auto cut = log.sink->Warnings("failed to list *test.Gadget: GET ");
  // Only the last list was answered: five list requests would leave four warnings.
  EXPECT_EQ(static_cast<int>(cut.size()), ListRequests() - 1);
  for (const auto& l : cut) {
    EXPECT_NE(l.text.find("nothing sent or received for 300ms (the stall bound)"), std::string::npos) << l.text;
    EXPECT_TRUE(l.file.ends_with("informer.cc")) << l.file;
  }
}

TEST_F(Bounds, AnInformersSilentWatchIsEndedAndRenewed) {
  RecordLog log;
  kube::StopChannel stop;
  kube::SharedIndexInformer inf(Source(Client(Short()), stop), std::make_shared<Gadget>(), {},
                                {{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  inf.SetBackoff({50ms, 200ms});
  inf.SetMinWatchTimeout(1s);  // timeoutSeconds 1 or 2
  Running running(inf, stop);
  ASSERT_TRUE(Eventually([&] { return inf.HasSynced(); })) << "waiting for the informer to sync";
  ASSERT_TRUE(Eventually([&] { return server.OpenWatches() == 1; })) << "waiting for the watch to open";
  // Read before the watch goes silent, so that a higher number later proves that another watch was
  // opened.
  const int started = server.WatchesStarted();
  // The open watch goes silent; a change made now reaches the store only
  // through a watch that replaces it.
  server.StallWatches();
  server.Add("gadgets", G("late"));
  // With timeoutSeconds at 1 or 2 and a margin of 500 ms, the silent watch is cut after 1.5 s or
  // 2.5 s, and only then can its successor bring the change.
  EXPECT_TRUE(Eventually([&] { return inf.GetIndexer()->GetByKey("ns/late") != nullptr; }))
      << "waiting for a new watch to bring the change";
  EXPECT_GT(server.WatchesStarted(), started);
  running.Stop();
  auto cut = log.sink->Warnings("watch of *test.Gadget ended with: GET ");
  // Ends the test here when nothing was logged, because the first line is read below.
  ASSERT_FALSE(cut.empty());
  EXPECT_NE(cut[0].text.find("; stream ended"), std::string::npos) << cut[0].text;
  EXPECT_TRUE(cut[0].file.ends_with("informer.cc")) << cut[0].file;
}

TEST_F(Bounds, AnAnswerThatKeepsArrivingIsNeverCutButTheCallsOwnTimeoutIs) {
  for (int i = 0; i < 40; ++i) server.Add("gadgets", G("g" + std::to_string(i)));
  // Sixteen pieces 150 ms apart: over two seconds in all, never silent for
  // the second of the stall bound.
  server.SetTrickle(16, 150ms);
  kube::ConnectionBounds b;
  b.Stall = 1s;
  auto rest = Client(b);
  // Fifteen gaps of 150 ms make the answer last about 2.25 s, so a timeout of 30 s leaves it whole
  // and one of 300 ms cuts it.
  struct Case {
    const char* name;
    kube::Duration timeout;  // the call's own ("timeout" and its deadline); 0: none
    // The expected error text; empty when the call should succeed.
    std::string err;
  } cases[] = {{"no timeout of its own", {}, ""},
               {"a timeout longer than the answer", 30s, ""},
               {"a timeout shorter than the answer", 300ms, "context deadline exceeded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of the round before, so that the single request expected below is this
    // round's.
    server.ClearRequests();
    Call call([&](const kube::Context& ctx) {
      GadgetList l;
      kube::Request r = rest->Get().Namespace("ns").Resource("gadgets");
      // Without this call the request carries no "timeout" parameter, which the last check of the
      // round looks for.
      if (c.timeout.count() > 0) r.Timeout(c.timeout);
      kube::Error err = r.Do(ctx).Into(l);
      // An incomplete list becomes an error too, so that the one comparison of messages below also
      // catches an answer that ended early without a failure.
      if (!err && l.Items.size() != 40) return kube::Error::New("got " + std::to_string(l.Items.size()) + " items");
      return err;
    });
    ASSERT_TRUE(call.Ended()) << "waiting for the list";
    EXPECT_EQ(call.Err().Message(), c.err);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].HasQuery("timeout"), c.timeout.count() > 0);
  }
}

TEST_F(Bounds, AWatchThatEndsAtOnceIsOpenedAgainOnlyAfterABackOffAndLogged) {
  RecordLog log;
  server.SetWatchesEndAtOnce(true);
  kube::StopChannel stop;
  kube::SharedIndexInformer inf(Source(Client(Short()), stop), std::make_shared<Gadget>(), {},
                                {{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  inf.SetBackoff({100ms, 400ms});
  Running running(inf, stop);
  // The times of the watch requests, in the order in which the server recorded them.
  auto watches = [&] {
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& r : server.Requests())
      if (r.Param("watch") == "true") at.push_back(r.At);
    return at;
  };
  // Six watches give the five gaps that are compared below.
  ASSERT_TRUE(Eventually([&] { return watches().size() >= 6; })) << "waiting for six watches";
  running.Stop();
  // Each watch waits for the back-off after the one before: 100 ms, doubling
  // up to 400 ms (a loaded machine makes the gaps longer, never shorter).
  auto at = watches();
  const kube::Duration want[] = {100ms, 200ms, 400ms, 400ms, 400ms};
  // The slack of 20 ms allows for a request being recorded a little after it was sent, which can
  // make the gap that follows it look shorter.
  for (size_t i = 0; i < 5; ++i)
    EXPECT_GE(at[i + 1] - at[i], want[i] - 20ms) << "gap " << i;
  // The list is not asked again: only the watch is renewed.
  EXPECT_EQ(ListRequests(), 1);
  auto lines = log.sink->Warnings(
      "watch of *test.Gadget ended with: very short watch: *test.Gadget: unexpected watch close - watch lasted less "
      "than a second and no items received");
  // Five watches had surely ended before the sixth was opened; whether the end of the sixth is
  // logged depends on when the informer stops.
  EXPECT_GE(lines.size(), 5u);
}

TEST_F(Bounds, ListsComeInPagesAndAnExpiredPageListsWhole) {
  // At 500 per page, 1234 gadgets arrive as 500, 500 and 234. Counting from 10000 gives all names
  // the same length, so sorting by name keeps them in number order.
  for (int i = 0; i < 1234; ++i) server.Add("gadgets", G("g" + std::to_string(10000 + i)));
  struct Case {
    const char* name;
    bool expireAfterFirstPage;
    // limit, continue given, resourceVersion of each list request
    std::vector<std::tuple<std::string, bool, std::string>> lists;
  } cases[] = {
      {"pages", false, {{"500", false, "0"}, {"500", true, ""}, {"500", true, ""}}},
      // The second page's token has expired (410): one whole list follows.
      {"expired token", true, {{"500", false, "0"}, {"500", true, ""}, {"", false, "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    kube::StopChannel stop;
    kube::ListWatch lw = Source(Client(Short()), stop);
    if (c.expireAfterFirstPage) {
      auto inner = lw.List;
      // Held through a shared pointer, so that copies of the function share one count and the
      // function can raise it although its captures are const.
      auto pages = std::make_shared<int>(0);
      lw.List = [this, inner, pages](const kube::ListOptions& o, std::shared_ptr<kube::Object>* out) {
        auto err = inner(o, out);
        // Acts after the first page has been fetched but before the informer sees it, so the token
        // in that page is out of date when it is used.
        if (++*pages == 1) {
          server.Add("gadgets", G("late"));
          server.ExpireHistory();
        }
        return err;
      };
    }
    kube::SharedIndexInformer inf(lw, std::make_shared<Gadget>(), {},
                                  {{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
    Running running(inf, stop);
    ASSERT_TRUE(Eventually([&] { return inf.HasSynced(); })) << "waiting for the informer to sync";
    running.Stop();
    // The expired case adds "late" after the first page, which makes 1234 + 1 = 1235.
    EXPECT_EQ(inf.GetIndexer()->List().size(), c.expireAfterFirstPage ? 1235u : 1234u);
    std::vector<std::tuple<std::string, bool, std::string>> lists;
    for (const auto& r : server.Requests())
      if (r.Param("watch").empty()) lists.emplace_back(r.Param("limit"), r.HasQuery("continue"), r.Param("resourceVersion"));
    EXPECT_EQ(lists, c.lists);
  }
}

TEST_F(Bounds, ARefusedListIsLoggedWithTheRequestAndTheStatus) {
  RecordLog log;
  // The failures are used up one per list, in this order, and the third list succeeds and lets the
  // informer sync.
  server.FailNext("GET", "/gadgets", 1, 401, "Unauthorized", "Unauthorized");
  server.FailNext("GET", "/gadgets", 1, 403, "Forbidden",
                  "gadgets.test.io is forbidden: User \"u\" cannot list resource \"gadgets\"");
  kube::StopChannel stop;
  kube::SharedIndexInformer inf(Source(Client(Short()), stop), std::make_shared<Gadget>(), {},
                                {{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  inf.SetBackoff({50ms, 200ms});
  Running running(inf, stop);
  ASSERT_TRUE(Eventually([&] { return inf.HasSynced(); })) << "waiting for the informer to sync";
  running.Stop();
  // Neither refusal changes what is asked: both tries want the first page of 500 at resource
  // version 0, so both log lines name the same URL.
  const std::string request = "GET " + server.URL() + "/apis/test.io/v1/namespaces/ns/gadgets?resourceVersion=0&limit=500";
  auto lines = log.sink->Warnings("failed to list *test.Gadget: ");
  // Exactly one line per refusal; a different number ends the test before the lines are read by
  // position.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "failed to list *test.Gadget: " + request + ": 401 Unauthorized: Unauthorized");
  EXPECT_EQ(lines[1].text, "failed to list *test.Gadget: " + request +
                               ": 403 Forbidden: gadgets.test.io is forbidden: User \"u\" cannot list resource \"gadgets\"");
}
