// The validation rules the Oskel schema declares: which fields must hold a
// declared enum value. The engine itself is tested on its own schema.
#include "platform/validate/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "api/oskel/v1alpha1/types.h"

namespace {

namespace v1 = oskel::io::api::oskel::v1alpha1;
using oskel::validation::Validate;
using oskel::validation::ValidateAll;

// Shared ending of the enum errors; the cases put the field path in front of it.
constexpr const char* kEnum = "value must be one of the defined enum values";

// Each case builds one message and compares the full error text, so a change in field naming, list
// index or nesting shows up as well as a wrong verdict.
TEST(OskelValidators, DeclaredEnumValuesTable) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    std::string text;  // empty: valid
  };
  // The casts let the cases store numbers that the enums do not declare, such as 10 or -1.
  auto product = [](int id, std::initializer_list<int> features) {
    auto p = std::make_unique<v1::Product>();
    p->set_id(static_cast<v1::ProductID>(id));
    for (int f : features) p->add_features(static_cast<v1::ProductFeature>(f));
    return p;
  };
  // Takes a setter, so each case touches one field and leaves the rest at their defaults, which
  // have to pass for the expected error to be the one reported.
  auto cluster = [](auto set) {
    auto c = std::make_unique<v1::ClusterInfo>();
    set(*c);
    return c;
  };
  const std::string e = std::string(": ") + kEnum;
  // Cases sit on both sides of a limit: product 9 passes and 10 fails. Feature 22 fails though 21
  // and 23 pass, so the rule is membership in the enum and not a range. The index in the text is
  // the position of the bad element: {1, 22} reports Features[1], {30} reports Features[0].
  const std::vector<Case> cases = {
      {"last product", [&] { return product(9, {}); }, ""},
      {"unspecified product", [&] { return product(0, {}); }, ""},
      {"product past the last", [&] { return product(10, {}); }, "invalid Product.Id" + e},
      {"negative product", [&] { return product(-1, {}); }, "invalid Product.Id" + e},
      {"declared features", [&] { return product(1, {1, 21, 23, 29}); }, ""},
      {"feature in the gap", [&] { return product(1, {1, 22}); }, "invalid Product.Features[1]" + e},
      {"feature past the last", [&] { return product(1, {30}); }, "invalid Product.Features[0]" + e},
      {"product in a list",
       [&] {
         auto r = std::make_unique<v1::ListProductsResponse>();
         // The bad value sits one level down, so the expected text names the list element first
         // and then the inner field as its cause.
         r->add_items()->set_id(static_cast<v1::ProductID>(10));
         return r;
       },
       "invalid ListProductsResponse.Items[0]: embedded message failed validation | caused by: invalid Product.Id" + e},
      {"provider", [&] { return cluster([](v1::ClusterInfo& c) { c.set_provider(static_cast<v1::ClusterProvider>(12)); }); },
       "invalid ClusterInfo.Provider" + e},
      {"last provider", [&] { return cluster([](v1::ClusterInfo& c) { c.set_provider(static_cast<v1::ClusterProvider>(11)); }); },
       ""},
      {"node arch", [&] { return cluster([](v1::ClusterInfo& c) { c.add_node_arch(static_cast<v1::NodeArch>(9)); }); },
       "invalid ClusterInfo.NodeArch[0]" + e},
      {"container runtime",
       [&] { return cluster([](v1::ClusterInfo& c) { c.add_node_container_runtime(static_cast<v1::NodeContainerRuntime>(3)); }); },
       "invalid ClusterInfo.NodeContainerRuntime[0]" + e},
      {"cluster feature",
       [&] { return cluster([](v1::ClusterInfo& c) { c.add_cluster_features(static_cast<v1::ClusterFeature>(7)); }); },
       "invalid ClusterInfo.ClusterFeatures[0]" + e},
      {"node os", [&] { return cluster([](v1::ClusterInfo& c) { c.add_node_os(static_cast<v1::NodeOS>(7)); }); },
       "invalid ClusterInfo.NodeOs[0]" + e},
      {"pod summary type",
       [&] {
         auto r = std::make_unique<v1::GetPodSummaryRequest>();
         r->set_type(static_cast<v1::displayType>(3));
         return std::unique_ptr<google::protobuf::Message>(std::move(r));
       },
       "invalid GetPodSummaryRequest.Type" + e},
  };
  for (const auto& c : cases) {
    auto m = c.make();
    auto err = Validate(*m);
    if (c.text.empty()) {
      // The streamed text is evaluated only when the check fails, and err is then not null, so a
      // passing case never dereferences it.
      EXPECT_EQ(err, nullptr) << c.what << ": " << err->Error();
    } else {
      // Fatal, because the next line dereferences err; a failure here also skips the remaining
      // cases.
      ASSERT_NE(err, nullptr) << c.what;
      EXPECT_EQ(err->Error(), c.text) << c.what;
    }
  }
}

// Fills nested and repeated fields with unusual values, so that a pass shows the absence of rules
// and not just empty messages.
TEST(OskelValidators, RepliesWithoutRulesAlwaysPass) {
  v1::GetResourceUsageResponse u;
  u.mutable_cpu()->add_history()->set_value("x");
  u.add_thresholds(2);
  EXPECT_EQ(ValidateAll(u), nullptr);
  v1::GetPodSummaryResponse p;
  // A negative total is accepted because the schema sets no numeric limit on it.
  p.add_items()->mutable_pod_count()->set_total(-3);
  EXPECT_EQ(ValidateAll(p), nullptr);
  v1::icps i;
  i.add_names()->set_link(true);
  EXPECT_EQ(ValidateAll(i), nullptr);
}

}  // namespace
