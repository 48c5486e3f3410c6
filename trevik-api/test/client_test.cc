// The Cluster, Core and Apiextensions clients against the in-process fakes
// of the container-management service over real gRPC on loopback: the
// collector's calls against the fakes of the methods the collector uses,
// and every operation against fakes of every method. The fakes record the
// full method name of every call and each method's requests and metadata.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test/fakes/sibling/named_service.h"
#include "test/fakes/sibling/sibling_fake.h"
#include "test/fakes/sibling/sibling_server.h"
#include "test/fakes/sibling/trevik_server_fake.h"
#include "test/support/hex.h"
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
using oskel::fakes::ScriptRegistry;
using oskel::fakes::SiblingServer;
using oskel::fakes::UnaryScript;
using oskel::testing::Hex;

// The clients against the fakes of the methods the collector calls; the
// other methods answer UNIMPLEMENTED.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Start();
    channel_ = grpc::CreateChannel(fake_.Address(), grpc::InsecureChannelCredentials());
    cluster_ = svc::NewClusterClient(channel_);
    core_ = svc::NewCoreClient(channel_);
    apiext_ = svc::NewApiextensionsClient(channel_);
  }

  oskel::fakes::TrevikServerFake fake_;
  SiblingServer& server_ = fake_.server;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<svc::ClusterClient> cluster_;
  std::unique_ptr<svc::CoreClient> core_;
  std::unique_ptr<svc::ApiextensionsClient> apiext_;
};

// The collector's six calls: exact full method name, request bytes (the
// request as the fake received it, encoded again: a request of canonical
// encoding comes out byte for byte), and the fields it reads of the answer.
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
  fake_.cluster.script.ListClusters.Reply(answer);

  clusters::ListClustersRequest req;
  req.set_page_size(-1);
  grpc::ClientContext ctx;
  auto result = cluster_->ListClusters(&ctx, req);
  ASSERT_TRUE(result.ok()) << result.status().error_message();

  EXPECT_EQ(server_.Methods(), std::vector<std::string>{"/trevik.io.api.v1alpha1.Cluster/ListClusters"});
  EXPECT_EQ(Hex(fake_.cluster.script.ListClusters.LastRequest().SerializeAsString()),
            "18 ff ff ff ff ff ff ff ff ff 01");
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
    fake_.core.script.ListNodes.Reply(answer);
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
    fake_.core.script.ListPods.Reply(answer);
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
    fake_.core.script.ListClusterNamespaces.Reply(answer);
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
    fake_.core.script.ListClusterNamespaceSummary.Reply(answer);
    core::ListClusterNamespaceSummaryRequest req;
    req.set_cluster("c1");
    grpc::ClientContext ctx;
    auto result = core_->ListClusterNamespaceSummary(&ctx, req);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->data_size(), 2);
  }
  EXPECT_EQ(server_.Methods(), (std::vector<std::string>{
                                   "/trevik.io.api.v1alpha1.Core/ListNodes",
                                   "/trevik.io.api.v1alpha1.Core/ListPods",
                                   "/trevik.io.api.v1alpha1.Core/ListClusterNamespaces",
                                   "/trevik.io.api.v1alpha1.Core/ListClusterNamespaceSummary",
                               }));
  const auto& script = fake_.core.script;
  EXPECT_EQ(Hex(script.ListNodes.LastRequest().SerializeAsString()), "0a 02 63 31 18 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(Hex(script.ListPods.LastRequest().SerializeAsString()),
            "0a 02 63 31 12 07 64 65 66 61 75 6c 74 20 64 40 04");
  EXPECT_EQ(Hex(script.ListClusterNamespaces.LastRequest().SerializeAsString()), "0a 02 63 31 30 64");
  EXPECT_EQ(Hex(script.ListClusterNamespaceSummary.LastRequest().SerializeAsString()), "0a 02 63 31");
}

TEST_F(ClientTest, ListCustomResourceDefinitions) {
  apiextensions::ListCustomResourceDefinitionsResponse answer;
  answer.add_items()->mutable_metadata()->set_name("widgets.example.io");
  fake_.apiextensions.script.ListCustomResourceDefinitions.Reply(answer);
  apiextensions::ListCustomResourceDefinitionsRequest req;
  req.set_cluster("c1");
  req.set_page_size(-1);
  grpc::ClientContext ctx;
  auto result = apiext_->ListCustomResourceDefinitions(&ctx, req);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->items(0).metadata().name(), "widgets.example.io");
  EXPECT_EQ(server_.Methods(),
            std::vector<std::string>{"/trevik.io.api.v1alpha1.Apiextensions/ListCustomResourceDefinitions"});
  EXPECT_EQ(Hex(fake_.apiextensions.script.ListCustomResourceDefinitions.LastRequest().SerializeAsString()),
            "0a 02 63 31 18 ff ff ff ff ff ff ff ff ff 01");
}

// A fake of every method of one container-management service, each served
// by its script; an unscripted method answers an empty response.
class EveryMethodFake : public oskel::fakes::NamedUnaryService, public oskel::fakes::SiblingFake {
 public:
  grpc::Service* GrpcService() override { return this; }

 protected:
  explicit EveryMethodFake(std::string service) : service_(std::move(service)) {}
  template <class Req, class Resp>
  void Add(const char* method, UnaryScript<Req, Resp>& script) {
    names_.push_back("/trevik.io.api.v1alpha1." + service_ + "/" + method);
    AddUnary(names_.back().c_str(), script);
  }

 private:
  std::string service_;
  std::deque<std::string> names_;  // the registered names, which must stay put
};

#define TREVIK_TEST_SCRIPT(Method, Request, Response) UnaryScript<Request, Response> Method{this};
#define TREVIK_TEST_ADD(Method, Request, Response) Add(#Method, script.Method);
#define TREVIK_TEST_EVERY_METHOD_FAKE(Name, Service, METHODS)        \
  struct Name final : EveryMethodFake {                              \
    struct Scripts : ScriptRegistry {                                \
      METHODS(TREVIK_TEST_SCRIPT)                                    \
    };                                                               \
    Scripts script;                                                  \
    Name() : EveryMethodFake(Service) { METHODS(TREVIK_TEST_ADD) }   \
    ScriptRegistry& Registry() override { return script; }           \
  };

TREVIK_TEST_EVERY_METHOD_FAKE(EveryClusterMethod, "Cluster", TREVIK_CLUSTER_METHODS)
TREVIK_TEST_EVERY_METHOD_FAKE(EveryCoreMethod, "Core", TREVIK_CORE_METHODS)
TREVIK_TEST_EVERY_METHOD_FAKE(EveryApiextensionsMethod, "Apiextensions", TREVIK_APIEXTENSIONS_METHODS)

// The clients against fakes of every method of the three services.
class EveryOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Add(cluster_fake_);
    server_.Add(core_fake_);
    server_.Add(apiext_fake_);
    server_.Start();
    channel_ = grpc::CreateChannel(server_.Address(), grpc::InsecureChannelCredentials());
    cluster_ = svc::NewClusterClient(channel_);
    core_ = svc::NewCoreClient(channel_);
    apiext_ = svc::NewApiextensionsClient(channel_);
  }

  EveryClusterMethod cluster_fake_;
  EveryCoreMethod core_fake_;
  EveryApiextensionsMethod apiext_fake_;
  SiblingServer server_;  // declared after the fakes: stops before they go
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<svc::ClusterClient> cluster_;
  std::unique_ptr<svc::CoreClient> core_;
  std::unique_ptr<svc::ApiextensionsClient> apiext_;
};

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
  // The bytes of the last request the operation's method received.
  std::function<std::string()> received;
};

void CheckOperations(SiblingServer& server, const std::string& service, const std::vector<Operation>& ops) {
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
    const size_t before = server.Methods().size();
    grpc::ClientContext ctx;
    std::string sent;
    EXPECT_TRUE(op.call(&ctx, 1000 + i, &sent));
    const auto methods = server.Methods();
    ASSERT_EQ(methods.size(), before + 1);
    EXPECT_EQ(methods.back(), full);
    EXPECT_EQ(Hex(op.received()), Hex(sent));
  }
}

// The request carries the marker as an unknown field, so it arrives byte
// for byte or not at all.
#define TREVIK_TEST_OPERATION(Client, Fake, Method, Request, Response)                             \
  Operation{#Method, Request::descriptor(), Response::descriptor(),                                \
            [&](grpc::ClientContext* ctx, uint64_t marker, std::string* sent) {                    \
              Request req;                                                                         \
              req.GetReflection()->MutableUnknownFields(&req)->AddVarint(4000, marker);            \
              *sent = req.SerializeAsString();                                                     \
              auto r = (Client)->Method(ctx, req);                                                 \
              return r.ok() && r->GetDescriptor() == Response::descriptor();                       \
            },                                                                                     \
            [&] { return (Fake).script.Method.LastRequest().SerializeAsString(); }},

TEST_F(EveryOperationTest, EveryClusterOperationReachesItsMethod) {
#define CLUSTER_OP(M, Req, Resp) TREVIK_TEST_OPERATION(cluster_, cluster_fake_, M, Req, Resp)
  CheckOperations(server_, "Cluster", {TREVIK_CLUSTER_METHODS(CLUSTER_OP)});
#undef CLUSTER_OP
}

TEST_F(EveryOperationTest, EveryCoreOperationReachesItsMethod) {
#define CORE_OP(M, Req, Resp) TREVIK_TEST_OPERATION(core_, core_fake_, M, Req, Resp)
  CheckOperations(server_, "Core", {TREVIK_CORE_METHODS(CORE_OP)});
#undef CORE_OP
}

TEST_F(EveryOperationTest, EveryApiextensionsOperationReachesItsMethod) {
#define APIEXT_OP(M, Req, Resp) TREVIK_TEST_OPERATION(apiext_, apiext_fake_, M, Req, Resp)
  CheckOperations(server_, "Apiextensions", {TREVIK_APIEXTENSIONS_METHODS(APIEXT_OP)});
#undef APIEXT_OP
}

TEST_F(EveryOperationTest, DeleteAnswersWithAnEmptyMessage) {
  cluster_fake_.script.DeleteCluster.Reply(pb::Empty());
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
  using Script = UnaryScript<clusters::ListClustersRequest, clusters::ListClustersResponse>;
  clusters::ListClustersResponse partial;
  partial.add_items()->mutable_metadata()->set_name("half");
  // Field 1 (the items) holding a byte that starts a varint and ends there:
  // no cluster decodes from it.
  clusters::ListClustersResponse undecodable;
  undecodable.GetReflection()->MutableUnknownFields(&undecodable)->AddLengthDelimited(1, "\xff");
  const struct {
    const char* what;
    std::function<void(Script&)> script;
    grpc::StatusCode code;
    const char* message;
  } cases[] = {
      {"error alone", [](Script& s) { s.Fail(grpc::StatusCode::NOT_FOUND, "no such cluster"); },
       grpc::StatusCode::NOT_FOUND, "no such cluster"},
      {"message, then error",
       [&](Script& s) { s.ReplyThenFail(partial, grpc::Status(grpc::StatusCode::UNAVAILABLE, "went away")); },
       grpc::StatusCode::UNAVAILABLE, "went away"},
      // gRPC reports a reply that does not decode as a unary call without a
      // message.
      {"undecodable reply", [&](Script& s) { s.Reply(undecodable); }, grpc::StatusCode::UNIMPLEMENTED, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.script(fake_.cluster.script.ListClusters);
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
  // A method the fake does not serve is refused by the server; a dead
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
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-request-id", "r-17");
  ctx.AddMetadata("authorization", "Bearer t");
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(core_->ListClusterNamespaceSummary(&ctx, core::ListClusterNamespaceSummaryRequest()).ok());
  const auto metadata = fake_.core.script.ListClusterNamespaceSummary.Metadata();
  ASSERT_EQ(metadata.size(), 1u);
  const auto& md = metadata[0];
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
  EXPECT_EQ(fake_.core.script.ListNodes.Calls(), 81u);
  EXPECT_EQ(server_.Methods().size(), 81u);
}

}  // namespace
