/*
 * Keeps objects by key, together with indices that lead from an index name and value to the set of
 * matching keys. One mutex guards all of it: the public methods take it, and the helpers ending in
 * Locked expect it to be held. Writes go through AddLocked and RemoveLocked, which change the
 * objects and the indices together, so a key found in an index can be looked up among the objects.
 */
#include "platform/kube/oskel_kube/store.h"

namespace oskel::kube {

std::vector<std::string> MetaNamespaceIndexFunc(const Object& obj) { return {NamespaceOf(obj)}; }

std::string MetaNamespaceKeyFunc(const Object& obj) {
  std::string ns = NamespaceOf(obj);
  return ns.empty() ? NameOf(obj) : ns + "/" + NameOf(obj);
}

Indexer::Indexer(Indexers indexers) : indexers_(std::move(indexers)) {}

void Indexer::AddLocked(const std::string& key, ObjectPtr obj) {
  // The old version goes first, since its index values may differ: an object that moves from value
  // "a" to "b" would otherwise stay listed under "a".
  RemoveLocked(key);
  // Index functions run with mu_ held, so they must not call back into this store.
  for (const auto& [name, fn] : indexers_)
    for (const auto& v : fn(*obj)) indices_[name][v].insert(key);
  items_[key] = std::move(obj);
}

void Indexer::RemoveLocked(const std::string& key) {
  auto it = items_.find(key);
  if (it == items_.end()) return;
  for (const auto& [name, fn] : indexers_) {
    auto& idx = indices_[name];
    // The values are computed again from the stored object. It must not change while it is stored,
    // or its key stays behind in an index and ByIndex throws at items_.at.
    for (const auto& v : fn(*it->second)) {
      auto s = idx.find(v);
      // A function that yields the same value twice finds the set already gone the second time.
      if (s == idx.end()) continue;
      s->second.erase(key);
      if (s->second.empty()) idx.erase(s);
    }
  }
  items_.erase(it);
}

void Indexer::Add(ObjectPtr obj) {
  std::string key = MetaNamespaceKeyFunc(*obj);
  std::lock_guard<std::mutex> lock(mu_);
  AddLocked(key, std::move(obj));
}

void Indexer::Delete(const Object& obj) { DeleteByKey(MetaNamespaceKeyFunc(obj)); }

void Indexer::DeleteByKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  RemoveLocked(key);
}

void Indexer::Replace(std::vector<ObjectPtr> objs) {
  std::lock_guard<std::mutex> lock(mu_);
  items_.clear();
  indices_.clear();
  for (auto& o : objs) {
    // When two objects share a key, the later one replaces the earlier.
    std::string key = MetaNamespaceKeyFunc(*o);
    AddLocked(key, std::move(o));
  }
}

std::vector<ObjectPtr> Indexer::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(v);
  return out;
}

std::vector<std::string> Indexer::ListKeys() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

ObjectPtr Indexer::GetByKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

Error Indexer::KeysLocked(const std::string& indexName, const std::string& value,
                          const std::set<std::string>** keys) const {
  *keys = nullptr;
  // An unknown index is an error, while a known one without a match succeeds with null. The
  // pointer handed out leads into indices_ and is valid only while mu_ stays held.
  if (!indexers_.count(indexName)) return Error::New("Index with name " + indexName + " does not exist");
  auto idx = indices_.find(indexName);
  if (idx == indices_.end()) return {};
  auto s = idx->second.find(value);
  if (s != idx->second.end()) *keys = &s->second;
  return {};
}

Error Indexer::IndexKeys(const std::string& indexName, const std::string& value, std::vector<std::string>* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  const std::set<std::string>* keys = nullptr;
  if (Error err = KeysLocked(indexName, value, &keys)) return err;
  out->clear();
  if (keys != nullptr) out->assign(keys->begin(), keys->end());
  return {};
}

Error Indexer::ByIndex(const std::string& indexName, const std::string& value, std::vector<ObjectPtr>* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  const std::set<std::string>* keys = nullptr;
  if (Error err = KeysLocked(indexName, value, &keys)) return err;
  out->clear();
  if (keys != nullptr)
    for (const auto& k : *keys) out->push_back(items_.at(k));
  return {};
}

std::vector<std::string> Indexer::IndexNames() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : indexers_) out.push_back(k);
  return out;
}

Error Indexer::AddIndexers(const Indexers& more) {
  std::lock_guard<std::mutex> lock(mu_);
  // All names are checked before the first is added, so a conflict leaves the store unchanged.
  for (const auto& [k, v] : more)
    if (indexers_.count(k)) return Error::New("indexer conflict: " + k);
  for (const auto& [k, v] : more) {
    indexers_[k] = v;
    // AddLocked indexes an object only when it is written, so those already stored are indexed
    // here.
    for (const auto& [key, obj] : items_)
      for (const auto& val : v(*obj)) indices_[k][val].insert(key);
  }
  return {};
}

}  // namespace oskel::kube
