/*
 * Maps a group, version and kind to the factory that makes its record, and a C++ record type back
 * to the kinds registered for it. AddKnownType fills both maps. Decode picks the factory by the
 * apiVersion and kind in the body, then lets the new record read that same body. The maps have no
 * lock, so registration must be finished before other threads use the scheme.
 */
#include "platform/kube/oskel_kube/scheme.h"

namespace oskel::kube {

namespace {
// Option kinds travel as query parameters; registering them lets a registry
// answer whether a group version knows them.
struct MetaPlaceholder : Object {
  kube::TypeMeta tm;
  const kube::TypeMeta& GetTypeMeta() const override { return tm; }
  void SetTypeMeta(const kube::TypeMeta& t) override { tm = t; }
  std::shared_ptr<Object> DeepCopyObject() const override { return std::make_shared<MetaPlaceholder>(*this); }
  Json ToJSON() const override { return ToJson(tm); }
  void FromJSON(const Json& j) override { FromJson(j, tm); }
  std::string TypeName() const override { return "*v1." + tm.Kind; }
};
}  // namespace

void Scheme::AddKnownType(const GroupVersion& gv, const std::string& kind, std::type_index type, Factory f) {
  GroupVersionKind gvk{gv.Group, gv.Version, kind};
  factories_[gvk] = std::move(f);
  kinds_.emplace(type, gvk);
}

void Scheme::AddMetaTypes(const GroupVersion& gv) {
  for (const char* kind : {"ListOptions", "GetOptions", "CreateOptions", "UpdateOptions", "PatchOptions",
                           "DeleteOptions", "WatchEvent", "Status"}) {
    std::string k = kind;
    // The factory outlives this loop, so it holds its own copies of k and gv. All these kinds
    // share one C++ type, which KindsFor therefore answers with the whole set.
    AddKnownType(gv, k, std::type_index(typeid(MetaPlaceholder)), [k, gv] {
      auto p = std::make_shared<MetaPlaceholder>();
      p->tm = {gv.String(), k};
      return p;
    });
  }
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const { return factories_.count(gvk) > 0; }

std::shared_ptr<Object> Scheme::New(const GroupVersionKind& gvk) const {
  auto it = factories_.find(gvk);
  return it == factories_.end() ? nullptr : it->second();
}

std::vector<GroupVersionKind> Scheme::KindsFor(std::type_index type) const {
  std::vector<GroupVersionKind> out;
  auto [b, e] = kinds_.equal_range(type);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

Error Scheme::Decode(const std::string& body, std::shared_ptr<Object>* out) const {
  try {
    Json j = Json::parse(body);
    std::string apiVersion = j.value("apiVersion", "");
    std::string kind = j.value("kind", "");
    // The core group has no slash: "v1" gives an empty group and version "v1", while "apps/v1"
    // gives group "apps" and version "v1".
    auto slash = apiVersion.find('/');
    GroupVersionKind gvk{slash == std::string::npos ? "" : apiVersion.substr(0, slash),
                         slash == std::string::npos ? apiVersion : apiVersion.substr(slash + 1), kind};
    auto obj = New(gvk);
    if (!obj) return Error::New("no kind " + Quote(kind) + " is registered for version " + Quote(apiVersion));
    obj->FromJSON(j);
    *out = std::move(obj);
  } catch (const std::exception& e) {
    return Error::New(std::string("unable to decode: ") + e.what());
  }
  return {};
}

}  // namespace oskel::kube
