#pragma once
// Type registry: kinds under group versions, mapped to the records that hold them.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/kube/oskel_kube/errors.h"
#include "platform/kube/oskel_kube/meta.h"

namespace oskel::kube {

class Scheme {
 public:
  using Factory = std::function<std::shared_ptr<Object>()>;

  template <class T>
  void AddKnownType(const GroupVersion& gv, const std::string& kind) {
    AddKnownType(gv, kind, std::type_index(typeid(T)), [] { return std::make_shared<T>(); });
  }
  void AddKnownType(const GroupVersion& gv, const std::string& kind, std::type_index type, Factory f);
  // The standard option and watch-event kinds of the Kubernetes API.
  void AddMetaTypes(const GroupVersion& gv);

  bool Recognizes(const GroupVersionKind& gvk) const;
  // A new empty record of the kind, or nullptr.
  std::shared_ptr<Object> New(const GroupVersionKind& gvk) const;
  // The kinds registered for a record type.
  std::vector<GroupVersionKind> KindsFor(std::type_index type) const;
  // Decodes a JSON body into the record its apiVersion and kind name.
  Error Decode(const std::string& body, std::shared_ptr<Object>* out) const;

 private:
  std::map<GroupVersionKind, Factory> factories_;
  std::multimap<std::type_index, GroupVersionKind> kinds_;
};

// A list of registration steps, run in order; the first error stops it.
class SchemeBuilder {
 public:
  using Step = std::function<Error(Scheme&)>;
  void Register(Step s) { steps_.push_back(std::move(s)); }
  Error AddToScheme(Scheme& s) const {
    for (const auto& step : steps_)
      if (auto err = step(s)) return err;
    return {};
  }
  size_t size() const { return steps_.size(); }

 private:
  std::vector<Step> steps_;
};

}  // namespace oskel::kube
