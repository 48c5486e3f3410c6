// gRPC side of the server benchmark.
//
//   oskel_bench_grpc dump --target H:P --method M --out FILE
//       one call, the reply written in binary form
//   oskel_bench_grpc bare --listen H:P --dir DIR
//       a bare Oskel gRPC server answering GetResourceSummary and
//       GetPodSummary with the replies dumped to DIR/summary.pb and
//       DIR/pods.pb, from memory
//   oskel_bench_grpc load --target H:P --method M --conns N --seconds S
//       N threads, each with its own connection, calling M back to back;
//       prints "rps=<r> p50_us=<u> p99_us=<u> calls=<n> errors=<n>"
// Methods: summary (GetResourceSummary), pods (GetPodSummary, pod view),
// version (GetVersion: no database, a small reply; load only).

#include <grpcpp/create_channel.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/oskel/v1alpha1/service.h"

namespace {

namespace v1 = ::oskel::io::api::oskel::v1alpha1;
using Clock = std::chrono::steady_clock;

// Arguments are taken in pairs from index 2, after the mode word, so each flag needs a value:
// "--conns 8" becomes f["conns"] = "8". A last argument with no partner is dropped, a pair whose
// first half lacks "--" is skipped whole, and a repeated flag keeps its last value.
std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> f;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) == 0) f[k.substr(2)] = argv[i + 1];
  }
  return f;
}

std::shared_ptr<grpc::Channel> Dial(const std::string& target, int index) {
  grpc::ChannelArguments args;
  // A channel of its own per thread: no shared subchannel, one TCP connection each.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // gRPC compares channel arguments when it looks for a subchannel to reuse, so a different index
  // makes two channels to the same target differ as well.
  args.SetInt("oskel.bench.channel", index);
  // Replies over gRPC's default receive limit of 4 MiB would fail the call; ServeBare sets the
  // same 20 MiB for sending.
  args.SetMaxReceiveMessageSize(20 * 1024 * 1024);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// One call of the method; the reply goes to `out` when given.
bool Call(v1::OskelClient& c, const std::string& method, std::string* out, std::string* why) {
  // A ClientContext may serve one call only, so each call makes its own.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  // The call waits for the connection instead of failing at once while the server is still coming
  // up. The deadline above bounds that wait too: with nobody listening, the call fails after 5
  // seconds.
  ctx.set_wait_for_ready(true);
  if (method == "version") {
    auto r = c.GetVersion(&ctx, v1::Empty());
    if (!r.ok()) {
      if (why) *why = r.status().error_message();
      return false;
    }
    if (out) *out = r.response()->SerializeAsString();
    return true;
  }
  if (method == "summary") {
    auto r = c.GetResourceSummary(&ctx, v1::Empty());
    if (!r.ok()) {
      if (why) *why = r.status().error_message();
      return false;
    }
    if (out) *out = r.response()->SerializeAsString();
    return true;
  }
  // No name is checked here: whatever is neither "version" nor "summary", an absent --method
  // included, ends up as the pods call.
  v1::GetPodSummaryRequest req;
  req.set_type(v1::BY_POD);
  auto r = c.GetPodSummary(&ctx, req);
  if (!r.ok()) {
    if (why) *why = r.status().error_message();
    return false;
  }
  if (out) *out = r.response()->SerializeAsString();
  return true;
}

// Writes the serialized reply that Bare later parses, so the output belongs at DIR/summary.pb or
// DIR/pods.pb. The output file is opened only after the call succeeded, so a failed call leaves an
// earlier dump as it was.
int Dump(std::map<std::string, std::string>& f) {
  auto client = v1::NewOskelClient(Dial(f["target"], 0));
  std::string body, why;
  if (!Call(*client, f["method"], &body, &why)) {
    std::cerr << "dump: " << why << "\n";
    return 1;
  }
  std::ofstream(f["out"], std::ios::binary) << body;
  return 0;
}

// Reads in binary mode, since the bytes are serialized protobuf. A file that cannot be opened
// gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses both dumps once in the constructor, so no file is read while serving. Methods not
// overridden here keep the behaviour of UnimplementedOskelServer.
class Bare : public v1::UnimplementedOskelServer {
 public:
  explicit Bare(const std::string& dir) {
    summary_.ParseFromString(ReadFile(dir + "/summary.pb"));
    pods_.ParseFromString(ReadFile(dir + "/pods.pb"));
  }
  oskel::rpc::Result<v1::GetResourceSummaryResponse> GetResourceSummary(oskel::rpc::CallContext&,
                                                                        const v1::Empty&) override {
    // The result takes over a message of its own, so each call pays for one copy; summary_ itself
    // is only read after construction, also by calls that overlap.
    return oskel::rpc::Result<v1::GetResourceSummaryResponse>::Ok(
        std::make_unique<v1::GetResourceSummaryResponse>(summary_));
  }
  oskel::rpc::Result<v1::GetPodSummaryResponse> GetPodSummary(oskel::rpc::CallContext&,
                                                              const v1::GetPodSummaryRequest&) override {
    // The request is not looked at: the answer is the dumped pod view, whatever type the caller
    // asks for.
    return oskel::rpc::Result<v1::GetPodSummaryResponse>::Ok(std::make_unique<v1::GetPodSummaryResponse>(pods_));
  }

 private:
  v1::GetResourceSummaryResponse summary_;
  v1::GetPodSummaryResponse pods_;
};

int ServeBare(std::map<std::string, std::string>& f) {
  // Declared first and so destroyed last: the server goes before the registration and the service
  // object it calls into.
  Bare impl(f["dir"]);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(f["listen"], grpc::InsecureServerCredentials());
  builder.SetMaxSendMessageSize(20 * 1024 * 1024);
  auto registered = v1::RegisterOskelServer(builder, &impl);
  auto server = builder.BuildAndStart();
  // BuildAndStart reports a failed start, such as a port already taken, by returning null.
  if (!server) {
    std::cerr << "bare: cannot listen on " << f["listen"] << "\n";
    return 1;
  }
  std::cerr << "bare: serving on " << f["listen"] << "\n";
  // Blocks until the server is shut down; nothing here does that, so the process runs until it is
  // ended from outside.
  server->Wait();
  return 0;
}

// Runs in three phases: each thread connects and makes a warm-up call, the main thread fixes the
// end time and releases them together, and after the joins the results are merged. Thread i writes
// only lat[i] and errors[i], so these need no lock, and the main thread reads them only after
// join.
int Load(std::map<std::string, std::string>& f) {
  // A missing or non-numeric --conns gives 0 from atoi and is raised to one connection.
  const int conns = std::max(1, std::atoi(f["conns"].c_str()));
  const double seconds = f.count("seconds") ? std::atof(f["seconds"].c_str()) : 3.0;
  const std::string method = f["method"];
  std::vector<std::vector<std::uint32_t>> lat(conns);
  std::vector<long> errors(conns, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Not atomic, so the order matters: it is written before `go` is set, and threads read it only
  // after seeing `go` true, which makes the write visible to them.
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      auto client = v1::NewOskelClient(Dial(f["target"], i));
      std::string why;
      if (!Call(*client, method, nullptr, &why)) {  // connects, warms up
        std::cerr << "load: " << why << "\n";
        // The thread carries on after a failed warm-up, because the main thread waits until
        // `ready` reaches conns. The failure is part of the printed error count.
        ++errors[i];
      }
      // Room for 65536 samples is set aside before the clock starts, so the vector does not grow
      // during the measured loop until that many calls are in.
      lat[i].reserve(1 << 16);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (;;) {
        auto t0 = Clock::now();
        // The time is checked only before a call, so a call begun just before `end` still
        // completes and is counted.
        if (t0 >= end) break;
        bool ok = Call(*client, method, nullptr, nullptr);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        // Only successful calls leave a latency; a fast failure would otherwise pull the
        // percentiles down.
        if (ok) lat[i].push_back(static_cast<std::uint32_t>(us));
        else ++errors[i];
      }
    });
  }
  while (ready.load() < conns) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  end = start + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
  go = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, so it includes the last calls running past `end`, which are also in the
  // call count.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<std::uint32_t> all;
  long errs = 0;
  for (int i = 0; i < conns; ++i) {
    all.insert(all.end(), lat[i].begin(), lat[i].end());
    errs += errors[i];
  }
  std::sort(all.begin(), all.end());
  // Picks from the sorted samples by truncated index: with 5 samples, 0.50 gives 2.5 and so index
  // 2, the median, and 0.99 gives 4.95 and so index 4, the largest. The cap keeps the index in
  // range, and no samples give 0.
  auto pct = [&](double p) -> std::uint32_t {
    if (all.empty()) return 0;
    return all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))];
  };
  // The rate and the call count cover successful calls only; failures show up in errors alone.
  std::printf("rps=%.0f p50_us=%u p99_us=%u calls=%zu errors=%ld\n", static_cast<double>(all.size()) / elapsed,
              pct(0.50), pct(0.99), all.size(), errs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: oskel_bench_grpc dump|bare|load --flag value...\n";
    return 2;
  }
  // The mode word is argv[1], which Flags skips. A wrong command line exits with 2, a failed run
  // with 1.
  auto f = Flags(argc, argv);
  std::string mode = argv[1];
  if (mode == "dump") return Dump(f);
  if (mode == "bare") return ServeBare(f);
  if (mode == "load") return Load(f);
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
