/*
 * Checks route tables built from the schema file that declares oskel.gatewaytest: route order,
 * binding numbers, lookup by name, builder options and the exit for an unknown file. Most tests
 * share the table from Table(), and compare its routes by address as well as by content. Tests
 * that need other options or a second table build their own, so the shared one keeps the default
 * options throughout.
 */
#include "platform/gateway/route_table.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "gatewaytest/service.pb.h"

namespace gw = oskel::gateway;

namespace {

const gw::RouteTable& Table() {
  // Built once, on first use. The tests hold pointers into this table across several calls of
  // Table(), so each call must return the same object.
  static const gw::RouteTable table = gw::BuildRouteTable(*oskel::gatewaytest::Empty::descriptor()->file());
  return table;
}

TEST(RouteTable, ServicesInFileOrderBindingsInRuleOrder) {
  std::vector<std::string> order;
  std::vector<int> bindings;
  // Has to be a reference: BindingOf goes by address, and a copy of the route would lie outside
  // the table and give -1.
  for (const auto& r : Table()) {
    order.push_back(r.http_method + " " + r.grpc_method);
    bindings.push_back(Table().BindingOf(r));
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "GET /oskel.gatewaytest.Things/List", "GET /oskel.gatewaytest.Things/Get",
                       "POST /oskel.gatewaytest.Things/Create", "PUT /oskel.gatewaytest.Things/Create",
                       "GET /oskel.gatewaytest.Things/Version", "PATCH /oskel.gatewaytest.Things/Rename",
                       "GET /oskel.gatewaytest.Gadgets/Get"}));
  // The 1 at index 3 is the PUT route of Things/Create, which follows that method's POST rule at
  // index 2.
  EXPECT_EQ(bindings, (std::vector<int>{0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(Table().size(), Table().routes().size());
}

TEST(RouteTable, FindsTheRuleBindingByFullMethodName) {
  struct Case {
    const char* method;
    int index;  // in the table; -1: not found
  };
  for (const Case& c : std::vector<Case>{
           {"/oskel.gatewaytest.Things/List", 0},
           {"/oskel.gatewaytest.Things/Create", 2},  // the rule, not the additional binding
           {"/oskel.gatewaytest.Gadgets/Get", 6},    // method names repeat across services
           {"/oskel.gatewaytest.Things/Get", 1},
           {"/oskel.gatewaytest.Things/NoRule", -1},  // a method without an HTTP rule
           {"/oskel.gatewaytest.Things/list", -1},
           {"oskel.gatewaytest.Things/List", -1},
           {"/oskel.gatewaytest.Things/", -1},
           {"List", -1},
           {"", -1},
       }) {
    SCOPED_TRACE(c.method);
    const gw::Route* found = Table().Find(c.method);
    if (c.index < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      // Compares addresses, so a route with equal content at another index would not pass.
      EXPECT_EQ(found, &Table().routes()[static_cast<size_t>(c.index)]);
    }
  }
}

TEST(RouteTable, OptionsReachEveryService) {
  const gw::RouteTable json = gw::BuildRouteTable(*oskel::gatewaytest::Empty::descriptor()->file(),
                                                  {.filter_json_names = true});
  EXPECT_EQ(*json.Find("/oskel.gatewaytest.Things/List")->query_filter, gw::QueryFilter::FromPaths({"cluster"}));
  // Index 3 is the PUT binding of Create. With JSON names on, its filter holds pageSize beside
  // page_size, while the default table below has page_size alone.
  EXPECT_EQ(*json.routes()[3].query_filter, gw::QueryFilter::FromPaths({"inner", "page_size", "pageSize"}));
  EXPECT_EQ(*Table().routes()[3].query_filter, gw::QueryFilter::FromPaths({"inner", "page_size"}));
}

TEST(RouteTable, ARouteOfAnotherTableHasNoBinding) {
  // Found by file name this time. The table has as many routes as the shared one but its own
  // storage, so the same index 3 gives -1 there and 1 here.
  const gw::RouteTable other = gw::BuildRouteTable("gatewaytest/service.proto");
  ASSERT_EQ(other.size(), Table().size());
  EXPECT_EQ(Table().BindingOf(other.routes()[3]), -1);
  EXPECT_EQ(other.BindingOf(other.routes()[3]), 1);
  EXPECT_EQ(gw::RouteTable().Find("/oskel.gatewaytest.Things/List"), nullptr);
  EXPECT_EQ(gw::RouteTable().BindingOf(other.routes()[0]), -1);
}

TEST(RouteTableDeathTest, AFileThatIsNotRegisteredEndsTheProcess) {
  // The statement runs in a child process, so the replaced default logger does not reach other
  // tests. It must write to stderr, since that is the output the expected message is matched
  // against.
  EXPECT_EXIT(
      {
        spdlog::set_default_logger(spdlog::stderr_logger_mt("stderr"));
        gw::BuildRouteTable("gatewaytest/missing.proto");
      },
      testing::ExitedWithCode(1),
              "Pattern initialization failed: gatewaytest/missing.proto is not registered");
}

}  // namespace
