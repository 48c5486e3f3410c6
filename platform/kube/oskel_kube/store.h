#pragma once
// Indexed, thread-safe object store of an informer.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kube/oskel_kube/errors.h"
#include "platform/kube/oskel_kube/meta.h"

namespace oskel::kube {

// Yields the index values of an object.
using IndexFunc = std::function<std::vector<std::string>(const Object&)>;
using Indexers = std::map<std::string, IndexFunc>;

inline constexpr const char* kNamespaceIndex = "namespace";
// The "namespace" index operation: the object's namespace as its only value.
std::vector<std::string> MetaNamespaceIndexFunc(const Object& obj);
// "<namespace>/<name>", or the bare name for objects without a namespace.
std::string MetaNamespaceKeyFunc(const Object& obj);

class Indexer {
 public:
  explicit Indexer(Indexers indexers = {});

  void Add(ObjectPtr obj);
  void Update(ObjectPtr obj) { Add(std::move(obj)); }
  void Delete(const Object& obj);
  void DeleteByKey(const std::string& key);
  // Replaces the whole content.
  void Replace(std::vector<ObjectPtr> objs);

  std::vector<ObjectPtr> List() const;
  std::vector<std::string> ListKeys() const;
  // The object under key, or nullptr.
  ObjectPtr GetByKey(const std::string& key) const;
  // Errors: "Index with name %s does not exist".
  Error ByIndex(const std::string& indexName, const std::string& value, std::vector<ObjectPtr>* out) const;
  Error IndexKeys(const std::string& indexName, const std::string& value, std::vector<std::string>* out) const;
  std::vector<std::string> IndexNames() const;
  // Adds index operations; fails for a name already present.
  Error AddIndexers(const Indexers& more);

 private:
  void AddLocked(const std::string& key, ObjectPtr obj);
  void RemoveLocked(const std::string& key);
  // The keys `value` indexes under `indexName`: null when none does.
  Error KeysLocked(const std::string& indexName, const std::string& value, const std::set<std::string>** keys) const;

  mutable std::mutex mu_;
  std::map<std::string, ObjectPtr> items_;
  Indexers indexers_;
  std::map<std::string, std::map<std::string, std::set<std::string>>> indices_;
};

}  // namespace oskel::kube
