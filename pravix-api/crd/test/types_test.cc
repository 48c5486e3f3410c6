/*
 * Pins down the JSON form and the copy behaviour of the custom resource types, and their
 * registration in a scheme. The JSON tests write default values or decode literals, and fix for
 * each field whether an unset value is left out, written as null or written as an empty value. The
 * copy tests change a copy and check that the source stays as it was. The scheme test goes from
 * group, version and kind to a concrete type, both by New and by decoding.
 */
#include <gtest/gtest.h>

#include "pravix-api/crd/apis/pravix/v1alpha1/register.h"
#include "pravix-api/crd/client/clientset/versioned/scheme/register.h"

namespace api = oskel::pravix::v1alpha1;
namespace kube = oskel::kube;
using kube::Json;

TEST(CustomResourceJson, WorkspaceOmitsEmptyListsButKeepsConditionsAndAlias) {
  api::Workspace ws;
  ws.ObjectMeta.Name = "42";
  Json j = ws.ToJSON();
  // Three unset values in one object take three forms: authz and resources disappear, conditions
  // is written as null, and alias as "". Readers of the JSON can tell these apart, so the choice
  // belongs to each field.
  EXPECT_FALSE(j["status"].contains("authz"));
  EXPECT_FALSE(j["status"].contains("resources"));
  ASSERT_TRUE(j["status"].contains("conditions"));
  EXPECT_TRUE(j["status"]["conditions"].is_null());
  ASSERT_TRUE(j["spec"].contains("alias"));
  EXPECT_EQ(j["spec"]["alias"], "");
  // A value built in code has no apiVersion until someone sets it; ToJSON does not fill it in from
  // the C++ type.
  EXPECT_FALSE(j.contains("apiVersion"));
  EXPECT_EQ(j["metadata"]["name"], "42");
}

TEST(CustomResourceJson, SnakeCaseMemberKeysAreMatchedExactly) {
  // The second member spells its key memberName. That key is ignored rather than treated as
  // member_name, so the entry still decodes, with an empty MemberName.
  Json in = Json::parse(R"({"apiVersion":"pravix.io/v1alpha1","kind":"Workspace","metadata":{"name":"7"},
    "spec":{"alias":"a"},"status":{"authz":[{"member_name":"alice","member_type":"user","roles":["r"]},
    {"memberName":"bob","member_type":"user"}]}})");
  api::Workspace ws;
  ws.FromJSON(in);
  ASSERT_TRUE(ws.Status.Authz);
  ASSERT_EQ(ws.Status.Authz->size(), 2u);
  EXPECT_EQ((*ws.Status.Authz)[0].MemberName, "alice");
  EXPECT_EQ((*ws.Status.Authz)[1].MemberName, "");
  // Without a roles key the list is absent, not empty, and it must stay out of the JSON when
  // written again below.
  EXPECT_FALSE((*ws.Status.Authz)[1].Roles.has_value());
  Json out = ws.ToJSON();
  EXPECT_EQ(out["status"]["authz"][0]["member_name"], "alice");
  EXPECT_FALSE(out["status"]["authz"][1].contains("roles"));
  EXPECT_EQ(out["kind"], "Workspace");
}

TEST(CustomResourceJson, EmptyRecordsAndFreeFormSpec) {
  api::PravixRole role;
  role.Name = "r";
  EXPECT_FALSE(kube::ToJson(role).contains("permissions"));

  // A default status is still written, as {}. QuorlentVersion below likewise writes an empty spec,
  // but has no status key at all.
  api::QuorlentNavigator nav;
  EXPECT_TRUE(nav.ToJSON()["status"].is_object());
  EXPECT_TRUE(nav.ToJSON()["status"].empty());

  api::QuorlentVersion ver;
  EXPECT_TRUE(ver.ToJSON()["spec"].is_object());
  EXPECT_TRUE(ver.ToJSON()["spec"].empty());
  EXPECT_FALSE(ver.ToJSON().contains("status"));

  // The spec of this kind is arbitrary JSON: null until set, then returned as it was read, nested
  // null included.
  api::PravixConfig cfg;
  EXPECT_TRUE(cfg.ToJSON()["spec"].is_null());
  cfg.FromJSON(Json::parse(R"({"spec":{"a":[1,2,{"b":null}],"c":"d"}})"));
  EXPECT_EQ(cfg.ToJSON()["spec"], Json::parse(R"({"a":[1,2,{"b":null}],"c":"d"})"));
  // Decoding into a used object replaces its old value: an explicit null clears the spec set just
  // before.
  cfg.FromJSON(Json::parse(R"({"spec":null})"));
  EXPECT_TRUE(cfg.ToJSON()["spec"].is_null());
}

TEST(CustomResourceJson, ProxyRuleKeepsNestedRecordsAndOmitsFalseAndZero) {
  // In a default rule the false flag and the zero port are dropped, while nested records are kept
  // as objects even when nothing in them is set.
  api::Proxies p;
  Json j = kube::ToJson(p);
  EXPECT_FALSE(j.contains("authnCheck"));
  EXPECT_FALSE(j["destination"].contains("port"));
  EXPECT_TRUE(j["match"].is_object());
  EXPECT_TRUE(j["match"]["uri"].is_object());
  EXPECT_TRUE(j["rewrite"].is_object());
  EXPECT_TRUE(j["destination"].is_object());
}

TEST(CustomResourceJson, ReferenceListKeepsAbsentElements) {
  // A null element is kept as an absent entry instead of being skipped, so positions survive:
  // index 1 is empty and "c" stays at index 2, through decoding, copying and encoding.
  Json in = Json::parse(R"({"quorlent":"q","authScopes":[{"scope":"a"},null,{"scope":"c"}]})");
  api::QuorlentResourcePermissionsSpec spec;
  kube::FromJson(in, spec);
  ASSERT_TRUE(spec.AuthScopes);
  ASSERT_EQ(spec.AuthScopes->size(), 3u);
  EXPECT_FALSE((*spec.AuthScopes)[1].has_value());
  auto copy = spec.DeepCopy();
  EXPECT_FALSE((*copy->AuthScopes)[1].has_value());
  EXPECT_EQ((*copy->AuthScopes)[2]->Scope, "c");
  Json out = kube::ToJson(*copy);
  EXPECT_TRUE(out["authScopes"][1].is_null());
  // Unset lists differ within one record: categories and actions are left out, but resourceTypes
  // is written as null.
  EXPECT_FALSE(out.contains("categories"));
  EXPECT_FALSE(out.contains("actions"));
  EXPECT_TRUE(out["resourceTypes"].is_null());
}

TEST(CustomResourceJson, TypeMismatchIsAnError) {
  api::Workspace ws;
  // A number where a string belongs throws and is not converted to "5", so callers of FromJSON
  // must be ready for DecodeError.
  EXPECT_THROW(ws.FromJSON(Json::parse(R"({"spec":{"alias":5}})")), kube::DecodeError);
}

TEST(CustomResourceJson, PredefinedRoleListItemsDecode) {
  api::PravixPredefinedRoleList list;
  // The item carries no kind or apiVersion of its own; its type follows from the list's.
  list.FromJSON(Json::parse(R"({"kind":"PravixPredefinedRoleList","metadata":{"resourceVersion":"9"},
    "items":[{"metadata":{"name":"a"},"spec":{"quorlent":"q","description":"d","permissions":["x.y.z"]}}]})"));
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].Spec.Quorlent, "q");
  EXPECT_EQ(list.Items[0].Spec.Description, "d");
  EXPECT_EQ(list.Items[0].Spec.Permissions->at(0), "x.y.z");
  EXPECT_EQ(list.ListMeta.ResourceVersion, "9");
}

TEST(CustomResourceDeepCopy, CopiesShareNothing) {
  api::PravixRoles roles;
  roles.Status.Roles = std::vector<api::PravixRole>{{}};
  (*roles.Status.Roles)[0].Name = "admin";
  (*roles.Status.Roles)[0].Permissions = std::vector<std::string>{"a.b.c"};
  roles.ObjectMeta.Labels_ = kube::Labels{{"k", "v"}};
  // The changes below go through the copy at several depths: a record in a list, a list inside
  // that record, and the label map. A copy that shared any of these would alter roles as well.
  auto copy = roles.DeepCopy();
  (*copy->Status.Roles)[0].Name = "other";
  (*copy->Status.Roles)[0].Permissions->push_back("d.e.f");
  (*copy->ObjectMeta.Labels_)["k"] = "changed";
  EXPECT_EQ((*roles.Status.Roles)[0].Name, "admin");
  EXPECT_EQ((*roles.Status.Roles)[0].Permissions->size(), 1u);
  EXPECT_EQ((*roles.ObjectMeta.Labels_)["k"], "v");

  api::MembersRolesStatus st;
  st.Members = std::vector<api::MemberRoles>{{}};
  (*st.Members)[0].Roles = std::vector<std::string>{};
  // DeepCopyInto must tell an empty list from an absent one, because the two can be encoded
  // differently.
  api::MembersRolesStatus out;
  st.DeepCopyInto(&out);
  ASSERT_TRUE((*out.Members)[0].Roles.has_value());  // present and empty stays present
  EXPECT_TRUE((*out.Members)[0].Roles->empty());
  api::MemberRoles none;
  EXPECT_FALSE(none.DeepCopy()->Roles.has_value());  // absent stays absent
}

TEST(CustomResourceDeepCopy, NavigatorTreeAndAbsentReceivers) {
  // The spec holds a list of its own type, so copying has to recurse. The leaf sits two levels
  // below root, where a copy of only the first level would still share it.
  api::QuorlentNavigatorSpec root;
  root.Menus = std::vector<api::QuorlentNavigatorSpec>{{}};
  (*root.Menus)[0].Menus = std::vector<api::QuorlentNavigatorSpec>{{}};
  (*(*root.Menus)[0].Menus)[0].Name = "leaf";
  auto copy = root.DeepCopy();
  (*(*copy->Menus)[0].Menus)[0].Name = "changed";
  EXPECT_EQ((*(*root.Menus)[0].Menus)[0].Name, "leaf");

  // The free functions accept a null pointer and return null, so callers can copy an optional
  // object without testing it first.
  const api::Workspace* absent = nullptr;
  EXPECT_EQ(kube::DeepCopy(absent), nullptr);
  EXPECT_EQ(kube::DeepCopyObject(absent), nullptr);

  api::WorkspaceList list;
  list.Items.resize(3);
  list.ListMeta.RemainingItemCount = 5;
  // DeepCopyObject returns the base type. The static cast is valid because the copy has the
  // dynamic type of its source, a WorkspaceList.
  auto lc = std::static_pointer_cast<api::WorkspaceList>(list.DeepCopyObject());
  lc->Items[1].ObjectMeta.Name = "x";
  *lc->ListMeta.RemainingItemCount = 6;
  EXPECT_EQ(lc->Items.size(), 3u);
  EXPECT_EQ(list.Items[1].ObjectMeta.Name, "");
  EXPECT_EQ(*list.ListMeta.RemainingItemCount, 5);
}

TEST(CustomResourceScheme, RegistersEveryKindAndListKind) {
  kube::Scheme s;
  ASSERT_FALSE(api::AddToScheme(s));
  // Twelve is also the number of resources that RegisterPravix sets up. A new kind changes this
  // count.
  EXPECT_EQ(api::GetSchemeBuilder().size(), 12u);
  auto obj = s.New({"pravix.io", "v1alpha1", "PravixRoles"});
  ASSERT_NE(obj, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<api::PravixRoles>(obj), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<api::PravixRolesList>(s.New({"pravix.io", "v1alpha1", "PravixRolesList"})),
            nullptr);
  EXPECT_TRUE(s.Recognizes({"pravix.io", "v1alpha1", "ListOptions"}));
  // The clientset's own scheme, separate from s above. It must also know DeleteOptions under the
  // empty group and version v1, besides the pravix.io kinds.
  const auto& reg = oskel::pravix::versioned::scheme::Scheme();
  EXPECT_TRUE(reg.Recognizes({"", "v1", "DeleteOptions"}));
  EXPECT_TRUE(reg.Recognizes({"pravix.io", "v1alpha1", "QuorlentVersionList"}));
  std::shared_ptr<kube::Object> decoded;
  // Decode picks the concrete type from apiVersion and kind in the text, so the caller needs only
  // a base pointer.
  ASSERT_FALSE(reg.Decode(R"({"apiVersion":"pravix.io/v1alpha1","kind":"Workspace","metadata":{"name":"1"}})", &decoded));
  EXPECT_EQ(decoded->TypeName(), "*v1alpha1.Workspace");
}
