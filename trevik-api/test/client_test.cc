// The Cluster, Core and Apiextensions clients against an in-process gRPC
// server on a loopback port that answers any method with bytes the test
// sets, and records the full method name, request bytes and metadata of
// every call.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trevik-api/v1alpha1/apiextensions_client.h"
#include "trevik-api/v1alpha1/cluster_client.h"
#include "trevik-api/v1alpha1/core_client.h"

namespace {

namespace pb = google::protobuf;
namespace svc = trevik::api::services;
namespace types = trevik::api::types;
namespace core = trevik::api::core;
namespace clusters = trevik::api::clusters;
namespace apiextensions = trevik::api::apiextensions;

// What the server answers to one method.
struct Reply {
  grpc::Status status;
  std::string message;       // serialised response
  bool send_message = true;  // also with an error status: a partial answer
};

struct Received {
  std::string method;
  std::string request;
  std::multimap<std::string, std::string> metadata;
};

class FakeServer : public grpc::CallbackGenericService {
 public:
  FakeServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  ~FakeServer() override { server_->Shutdown(); }

  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

  void Answer(const std::string& method, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[method] = std::move(reply);
  }
  void Answer(const std::string& method, const pb::Message& response) {
    Answer(method, Reply{grpc::Status::OK, response.SerializeAsString(), true});
  }

  std::vector<Received> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(this, ctx);
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(FakeServer* server, grpc::GenericCallbackServerContext* ctx) : server_(server), ctx_(ctx) {
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      grpc::Slice slice;
      std::string request;
      if (request_.DumpToSingleSlice(&slice).ok()) {
        request.assign(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      Reply reply = server_->Record(ctx_, std::move(request));
      if (!reply.send_message) {
        Finish(reply.status);
        return;
      }
      grpc::Slice out(reply.message);
      response_ = grpc::ByteBuffer(&out, 1);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), reply.status);
    }
    void OnDone() override { delete this; }

   private:
    FakeServer* server_;
    grpc::GenericCallbackServerContext* ctx_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
  };

  Reply Record(grpc::GenericCallbackServerContext* ctx, std::string request) {
    Received call{ctx->method(), std::move(request), {}};
    for (const auto& [k, v] : ctx->client_metadata()) {
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    auto it = replies_.find(call.method);
    if (it == replies_.end()) {
      return Reply{grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no answer set"), "", false};
    }
    return it->second;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Received> calls_;
};

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  FakeServer server_;
  std::shared_ptr<grpc::Channel> channel_ = server_.Channel();
  std::unique_ptr<svc::ClusterClient> cluster_ = svc::NewClusterClient(channel_);
  std::unique_ptr<svc::CoreClient> core_ = svc::NewCoreClient(channel_);
  std::unique_ptr<svc::ApiextensionsClient> apiext_ = svc::NewApiextensionsClient(channel_);
};

// The collector's six calls: exact full method name, request bytes, and the
// fields it reads of the answer.
TEST_F(ClientTest, ListClusters) {
  clusters::ListClustersResponse answer;
  auto* item = answer.add_items();
  item->mutable_metadata()->set_name("c1");
  (*item->mutable_metadata()->mutable_labels())["region"] = "north";
  item->mutable_spec()->set_provider(clusters::REDHAT_OPENSHIFT4);
  item->mutable_status()->set_phase(clusters::Running);
  item->mutable_status()->mutable_node_summary()->set_total_num(3);
  item->mutable_status()->mutable_node_summary()->set_ready_num(2);
  item->mutable_status()->mutable_pod_summary()->set_total_num(40);
  item->mutable_status()->mutable_pod_summary()->set_ready_num(39);
  server_.Answer("/trevik.io.api.v1alpha1.Cluster/ListClusters", answer);

  clusters::ListClustersRequest req;
  req.set_page_size(-1);
  grpc::ClientContext ctx;
  auto result = cluster_->ListClusters(&ctx, req);
  ASSERT_TRUE(result.ok()) << result.status().error_message();

  const auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/trevik.io.api.v1alpha1.Cluster/ListClusters");
  EXPECT_EQ(Hex(calls[0].request), "18 ff ff ff ff ff ff ff ff ff 01");
  ASSERT_EQ(result->items_size(), 1);
  const auto& got = result->items(0);
  EXPECT_EQ(got.metadata().name(), "c1");
  EXPECT_EQ(got.metadata().labels().at("region"), "north");
  EXPECT_EQ(got.spec().provider(), clusters::REDHAT_OPENSHIFT4);
  EXPECT_EQ(got.status().phase(), clusters::Running);
  EXPECT_EQ(got.status().node_summary().ready_num(), 2);
  EXPECT_EQ(got.status().pod_summary().total_num(), 40);
}

TEST_F(ClientTest, CoreCallsOfTheCollector) {
  {
    core::ListNodesResponse answer;
    auto* node = answer.add_items();
    node->mutable_status()->mutable_system_info()->set_architecture("arm64");
    node->mutable_status()->mutable_system_info()->set_container_runtime_version("containerd://1.7");
    server_.Answer("/trevik.io.api.v1alpha1.Core/ListNodes", answer);
    core::ListNodesRequest req;
    req.set_cluster("c1");
    req.set_page_size(-1);
    grpc::ClientContext ctx;
    auto result = core_->ListNodes(&ctx, req);
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->items_size(), 1);
    EXPECT_EQ(result->items(0).status().system_info().architecture(), "arm64");
    EXPECT_EQ(result->items(0).status().system_info().container_runtime_version(), "containerd://1.7");
  }
  {
    core::ListPodsResponse answer;
    auto* pod = answer.add_items();
    pod->mutable_metadata()->set_name("kube-apiserver-m1");
    pod->mutable_spec()->add_containers()->set_image("registry/kube-apiserver:v1.27.5");
    pod->mutable_status()->set_phase(core::PodStatus::Running);
    answer.mutable_pagination()->set_total(7);
    server_.Answer("/trevik.io.api.v1alpha1.Core/ListPods", answer);
    core::ListPodsRequest req;
    req.set_cluster("c1");
    req.set_namespace_("default");
    req.set_page_size(100);
    req.set_phase(core::PodStatus::Succeeded);
    grpc::ClientContext ctx;
    auto result = core_->ListPods(&ctx, req);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->pagination().total(), 7);
    EXPECT_EQ(result->items(0).metadata().name(), "kube-apiserver-m1");
    EXPECT_EQ(result->items(0).spec().containers(0).image(), "registry/kube-apiserver:v1.27.5");
    EXPECT_EQ(result->items(0).status().phase(), core::PodStatus::Running);
  }
  {
    core::ListClusterNamespacesResponse answer;
    auto* ns = answer.add_items();
    ns->mutable_metadata()->set_name("default");
    ns->mutable_metadata()->set_cluster("c1");
    server_.Answer("/trevik.io.api.v1alpha1.Core/ListClusterNamespaces", answer);
    core::ListClusterNamespacesRequest req;
    req.set_cluster("c1");
    req.set_page_size(100);
    grpc::ClientContext ctx;
    auto result = core_->ListClusterNamespaces(&ctx, req);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->items(0).metadata().cluster(), "c1");
  }
  {
    core::ListClusterNamespaceSummaryResponse answer;
    answer.add_data()->set_name("a");
    answer.add_data()->set_name("b");
    server_.Answer("/trevik.io.api.v1alpha1.Core/ListClusterNamespaceSummary", answer);
    core::ListClusterNamespaceSummaryRequest req;
    req.set_cluster("c1");
    grpc::ClientContext ctx;
    auto result = core_->ListClusterNamespaceSummary(&ctx, req);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->data_size(), 2);
  }
  const auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "/trevik.io.api.v1alpha1.Core/ListNodes");
  EXPECT_EQ(Hex(calls[0].request), "0a 02 63 31 18 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(calls[1].method, "/trevik.io.api.v1alpha1.Core/ListPods");
  EXPECT_EQ(Hex(calls[1].request), "0a 02 63 31 12 07 64 65 66 61 75 6c 74 20 64 40 04");
  EXPECT_EQ(calls[2].method, "/trevik.io.api.v1alpha1.Core/ListClusterNamespaces");
  EXPECT_EQ(Hex(calls[2].request), "0a 02 63 31 30 64");
  EXPECT_EQ(calls[3].method, "/trevik.io.api.v1alpha1.Core/ListClusterNamespaceSummary");
  EXPECT_EQ(Hex(calls[3].request), "0a 02 63 31");
}

TEST_F(ClientTest, ListCustomResourceDefinitions) {
  apiextensions::ListCustomResourceDefinitionsResponse answer;
  answer.add_items()->mutable_metadata()->set_name("widgets.example.io");
  server_.Answer("/trevik.io.api.v1alpha1.Apiextensions/ListCustomResourceDefinitions", answer);
  apiextensions::ListCustomResourceDefinitionsRequest req;
  req.set_cluster("c1");
  req.set_page_size(-1);
  grpc::ClientContext ctx;
  auto result = apiext_->ListCustomResourceDefinitions(&ctx, req);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->items(0).metadata().name(), "widgets.example.io");
  const auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/trevik.io.api.v1alpha1.Apiextensions/ListCustomResourceDefinitions");
  EXPECT_EQ(Hex(calls[0].request), "0a 02 63 31 18 ff ff ff ff ff ff ff ff ff 01");
}

// Every operation of a client, in order: it matches its service's method
// (name, request and response type), sends the caller's request unchanged
// under the method's full name, and returns a response of its own type.
struct Operation {
  std::string name;
  const pb::Descriptor* request;
  const pb::Descriptor* response;
  // Makes the call with a request carrying `marker`; true when it returned
  // a response of the operation's type. `sent` receives the request bytes.
  std::function<bool(grpc::ClientContext*, uint64_t marker, std::string* sent)> call;
};

void CheckOperations(FakeServer& server, const std::string& service, const std::vector<Operation>& ops) {
  const pb::ServiceDescriptor* d =
      pb::DescriptorPool::generated_pool()->FindServiceByName("trevik.io.api.v1alpha1." + service);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(static_cast<int>(ops.size()), d->method_count());
  for (size_t i = 0; i < ops.size(); ++i) {
    const auto& op = ops[i];
    SCOPED_TRACE(service + "." + op.name);
    const pb::MethodDescriptor* m = d->method(static_cast<int>(i));
    EXPECT_EQ(m->name(), op.name);
    EXPECT_EQ(m->input_type(), op.request);
    EXPECT_EQ(m->output_type(), op.response);
    const std::string full = "/trevik.io.api.v1alpha1." + service + "/" + op.name;
    server.Answer(full, Reply{grpc::Status::OK, "", true});
    const size_t before = server.Calls().size();
    grpc::ClientContext ctx;
    std::string sent;
    EXPECT_TRUE(op.call(&ctx, 1000 + i, &sent));
    const auto calls = server.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, full);
    EXPECT_EQ(Hex(calls.back().request), Hex(sent));
  }
}

// The request carries the marker as an unknown field, so it arrives byte
// for byte or not at all.
#define TREVIK_TEST_OPERATION(Client, Method, Request, Response)                                   \
  Operation{#Method, Request::descriptor(), Response::descriptor(),                                \
            [&](grpc::ClientContext* ctx, uint64_t marker, std::string* sent) {                    \
              Request req;                                                                         \
              req.GetReflection()->MutableUnknownFields(&req)->AddVarint(4000, marker);            \
              *sent = req.SerializeAsString();                                                     \
              auto r = (Client)->Method(ctx, req);                                                 \
              return r.ok() && r->GetDescriptor() == Response::descriptor();                       \
            }},

TEST_F(ClientTest, EveryClusterOperationReachesItsMethod) {
#define CLUSTER_OP(M, Req, Resp) TREVIK_TEST_OPERATION(cluster_, M, Req, Resp)
  CheckOperations(server_, "Cluster", {TREVIK_CLUSTER_METHODS(CLUSTER_OP)});
#undef CLUSTER_OP
}

TEST_F(ClientTest, EveryCoreOperationReachesItsMethod) {
#define CORE_OP(M, Req, Resp) TREVIK_TEST_OPERATION(core_, M, Req, Resp)
  CheckOperations(server_, "Core", {TREVIK_CORE_METHODS(CORE_OP)});
#undef CORE_OP
}

TEST_F(ClientTest, EveryApiextensionsOperationReachesItsMethod) {
#define APIEXT_OP(M, Req, Resp) TREVIK_TEST_OPERATION(apiext_, M, Req, Resp)
  CheckOperations(server_, "Apiextensions", {TREVIK_APIEXTENSIONS_METHODS(APIEXT_OP)});
#undef APIEXT_OP
}

TEST_F(ClientTest, DeleteAnswersWithAnEmptyMessage) {
  server_.Answer("/trevik.io.api.v1alpha1.Cluster/DeleteCluster", pb::Empty());
  clusters::ClusterRequest req;
  req.set_name("c1");
  grpc::ClientContext ctx;
  auto result = cluster_->DeleteCluster(&ctx, req);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->ByteSizeLong(), 0u);
  std::unique_ptr<pb::Empty> owned = result.TakeResponse();
  EXPECT_NE(owned, nullptr);
}

// An error comes back unchanged and without a response, also when the
// server sent a message before its error status, or a reply that does not
// decode.
TEST_F(ClientTest, ErrorsComeBackUnchangedWithoutResponse) {
  clusters::ListClustersResponse partial;
  partial.add_items()->mutable_metadata()->set_name("half");
  const struct {
    const char* what;
    Reply reply;
    grpc::StatusCode code;
    const char* message;
  } cases[] = {
      {"error alone", {grpc::Status(grpc::StatusCode::NOT_FOUND, "no such cluster"), "", false},
       grpc::StatusCode::NOT_FOUND, "no such cluster"},
      {"message, then error",
       {grpc::Status(grpc::StatusCode::UNAVAILABLE, "went away"), partial.SerializeAsString(), true},
       grpc::StatusCode::UNAVAILABLE, "went away"},
      // gRPC reports a reply that does not decode as a unary call without a
      // message.
      {"undecodable reply", {grpc::Status::OK, std::string("\x0a\xff\x01", 3), true},
       grpc::StatusCode::UNIMPLEMENTED, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.Answer("/trevik.io.api.v1alpha1.Cluster/ListClusters", c.reply);
    grpc::ClientContext ctx;
    auto result = cluster_->ListClusters(&ctx, clusters::ListClustersRequest());
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(static_cast<bool>(result));
    EXPECT_EQ(result.status().error_code(), c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(result.status().error_message(), c.message);
    }
    EXPECT_EQ(result.TakeResponse(), nullptr);
  }
}

TEST_F(ClientTest, ServerAndTransportFailuresAreTheCallsStatus) {
  // A method the server has no answer for is refused by the server; a dead
  // address fails in the transport. Both surface as the call's status.
  grpc::ClientContext ctx;
  auto result = core_->GetNode(&ctx, core::GetNodeRequest());
  EXPECT_EQ(result.status().error_code(), grpc::StatusCode::UNIMPLEMENTED);

  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  auto client = svc::NewCoreClient(channel);
  grpc::ClientContext dead;
  dead.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto failed = client->ListNodes(&dead, core::ListNodesRequest());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(ClientTest, CallerContextReachesTheServerUnchanged) {
  server_.Answer("/trevik.io.api.v1alpha1.Core/ListClusterNamespaceSummary",
                 core::ListClusterNamespaceSummaryResponse());
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-request-id", "r-17");
  ctx.AddMetadata("authorization", "Bearer t");
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(core_->ListClusterNamespaceSummary(&ctx, core::ListClusterNamespaceSummaryRequest()).ok());
  const auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& md = calls[0].metadata;
  ASSERT_EQ(md.count("x-request-id"), 1u);
  EXPECT_EQ(md.find("x-request-id")->second, "r-17");
  EXPECT_EQ(md.find("authorization")->second, "Bearer t");
  // Nothing of the client's own beyond what gRPC itself sends.
  for (const auto& [key, value] : md) {
    EXPECT_TRUE(key == "x-request-id" || key == "authorization" || key == "user-agent" ||
                key.rfind("grpc-", 0) == 0)
        << key;
  }
}

TEST_F(ClientTest, ClientsShareTheChannelAndCallsRunConcurrently) {
  server_.Answer("/trevik.io.api.v1alpha1.Core/ListNodes", core::ListNodesResponse());
  {
    auto extra = svc::NewCoreClient(channel_);
    grpc::ClientContext ctx;
    ASSERT_TRUE(extra->ListNodes(&ctx, core::ListNodesRequest()).ok());
  }
  // Dropping a client leaves the channel usable for the others.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        core::ListNodesRequest req;
        req.set_cluster("c" + std::to_string(t));
        grpc::ClientContext ctx;
        if (core_->ListNodes(&ctx, req).ok()) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(server_.Calls().size(), 81u);
}

TEST(CallResult, HoldsExactlyOneOfResponseAndError) {
  using R = svc::CallResult<core::Node>;
  auto node = std::make_unique<core::Node>();
  node->mutable_metadata()->set_name("n1");
  R ok = R::Ok(std::move(node));
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok.status().ok());
  EXPECT_EQ(ok->metadata().name(), "n1");

  R failed = R::Err(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().error_message(), "late");

  // An OK status without a response is not a success.
  R odd = R::Err(grpc::Status::OK);
  EXPECT_FALSE(odd.ok());
  EXPECT_EQ(odd.status().error_code(), grpc::StatusCode::UNKNOWN);
}

}  // namespace
