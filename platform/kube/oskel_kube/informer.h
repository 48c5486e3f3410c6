#pragma once
// Reflector (list in pages, then watch; re-watch on a normal end, relist on
// 410 Gone, back off on errors and on watches that end at once), shared index informer with handlers and resync, the
// wait for cache sync, and the generic lister.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kube/oskel_kube/context.h"
#include "platform/kube/oskel_kube/labels.h"
#include "platform/kube/oskel_kube/store.h"
#include "platform/kube/oskel_kube/watch.h"

namespace oskel::kube {

// The source an informer lists and watches.
struct ListWatch {
  // Returns a list object (its items and list resourceVersion are used).
  std::function<Error(const ListOptions&, std::shared_ptr<Object>*)> List;
  std::function<Error(const ListOptions&, std::unique_ptr<WatchInterface>*)> Watch;
};

// Handlers of an informer. OnDelete receives the last state the informer
// knew, also for deletions it learned of only by relisting.
struct ResourceEventHandler {
  std::function<void(const ObjectPtr&, bool isInInitialList)> OnAdd;
  std::function<void(const ObjectPtr& oldObj, const ObjectPtr& newObj)> OnUpdate;
  std::function<void(const ObjectPtr&)> OnDelete;
};

struct BackoffSettings {
  Duration Initial = std::chrono::milliseconds(800);
  Duration Max = std::chrono::seconds(30);
};

class SharedIndexInformer {
 public:
  SharedIndexInformer(ListWatch lw, std::shared_ptr<Object> exampleObject, Duration defaultResync, Indexers indexers);
  ~SharedIndexInformer();

  // Handlers added after the informer has started first receive an addition
  // for every cached object.
  void AddEventHandler(ResourceEventHandler handler);
  const std::shared_ptr<Indexer>& GetIndexer() const { return indexer_; }
  Error AddIndexers(const Indexers& more) { return indexer_->AddIndexers(more); }
  // True once the first full list is in the store.
  bool HasSynced() const { return synced_; }
  std::string LastSyncResourceVersion() const;
  const Object& ExampleObject() const { return *example_; }
  void SetBackoff(BackoffSettings b) { backoff_ = b; }
  // Each watch asks the server to end it after a random time between this
  // and twice this (whole seconds, at least one); 5 minutes unless set.
  void SetMinWatchTimeout(Duration d) { minWatchTimeout_ = d; }
  // Lists ask for pages of this many objects (500 unless set; 0: one answer).
  void SetListPageSize(int64_t n) { listPageSize_ = n; }

  // Lists, watches and delivers until stop closes. Blocks; runs once.
  void Run(const StopChannel& stop);

 private:
  struct Notification {
    enum Kind { Add, Update, Delete } kind;
    ObjectPtr oldObj, newObj;
    bool initial = false;
  };
  struct Listener {
    ResourceEventHandler handler;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Notification> queue;
    bool stopped = false;
    std::thread thread;
  };

  void Distribute(const Notification& n);  // mu_ held
  void StartListener(const std::shared_ptr<Listener>& l);
  Error ListOnce();
  // Returns true to relist, false to re-watch.
  bool WatchOnce(const StopChannel& stop, Error* err);
  void HandleEvent(const Event& ev);
  void Resync();

  ListWatch lw_;
  std::shared_ptr<Object> example_;
  Duration resync_;
  std::shared_ptr<Indexer> indexer_;
  BackoffSettings backoff_;
  Duration minWatchTimeout_ = std::chrono::minutes(5);
  int64_t listPageSize_ = 500;

  mutable std::mutex mu_;  // orders store changes and notifications
  std::vector<std::shared_ptr<Listener>> listeners_;
  bool started_ = false;
  std::atomic<bool> synced_{false};
  std::string lastRV_;
  std::atomic<bool> ran_{false};
};

// Waits until every function reports true (checked at once, then every
// 100ms), or until stop closes; true when all synced.
bool WaitForCacheSync(const StopChannel& stop, const std::vector<std::function<bool()>>& synced);

// Lister over any store, for one group and resource (used in not-found errors).
class GenericLister {
 public:
  GenericLister(std::shared_ptr<Indexer> indexer, GroupResource resource)
      : indexer_(std::move(indexer)), resource_(std::move(resource)) {}
  Error List(const Selector& selector, std::vector<ObjectPtr>* out) const;
  Error Get(const std::string& name, ObjectPtr* out) const;
  GenericLister ByNamespace(const std::string& ns) const;

 private:
  std::shared_ptr<Indexer> indexer_;
  GroupResource resource_;
  std::string namespace_;
};

// Filters objects by a label selector (shared by the typed listers).
Error FilterBySelector(const std::vector<ObjectPtr>& in, const Selector& selector, std::vector<ObjectPtr>* out);
// The objects of one namespace, through the "namespace" index when it can be
// read, else by walking the store.
std::vector<ObjectPtr> ListNamespace(const Indexer& indexer, const std::string& ns);

}  // namespace oskel::kube
