/*
 * Keeps a local cache of one kind of Kubernetes object in step with the API server and tells
 * registered handlers what changed. Run lists once, then watches from the resource version the
 * list returned, and lists again when the server says that version is gone. Both paths compare
 * incoming objects with the indexer while holding mu_ and turn the differences into add, update
 * and delete notifications. Each handler has its own queue and thread, so handler code runs
 * without mu_ held. The listers at the end read the same indexer and never contact the server.
 */
#include "platform/kube/oskel_kube/informer.h"

#include <algorithm>
#include <random>

#include <spdlog/spdlog.h>

namespace oskel::kube {

SharedIndexInformer::SharedIndexInformer(ListWatch lw, std::shared_ptr<Object> exampleObject, Duration defaultResync,
                                         Indexers indexers)
    : lw_(std::move(lw)),
      example_(std::move(exampleObject)),
      resync_(defaultResync),
      indexer_(std::make_shared<Indexer>(std::move(indexers))) {}

SharedIndexInformer::~SharedIndexInformer() {
  // The list is copied so that the joins below happen without mu_: a handler still running may
  // call LastSyncResourceVersion, which needs mu_, and joining it with the lock held would
  // deadlock.
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ls = listeners_;
  }
  for (auto& l : ls) {
    {
      // The flag changes under the mutex that guards the wait condition; otherwise the wake-up
      // could fall between the thread's check and its sleep and be lost.
      std::lock_guard<std::mutex> lock(l->mu);
      l->stopped = true;
      l->cv.notify_all();
    }
    if (l->thread.joinable()) l->thread.join();
  }
}

void SharedIndexInformer::StartListener(const std::shared_ptr<Listener>& l) {
  // The thread captures its own shared pointer, so the listener lives at least as long as the loop
  // that uses it.
  l->thread = std::thread([l] {
    while (true) {
      Notification n;
      {
        std::unique_lock<std::mutex> lock(l->mu);
        l->cv.wait(lock, [&] { return l->stopped || !l->queue.empty(); });
        // Tests the queue, not the stop flag, so what was queued before the stop is still
        // delivered: with three notifications waiting, three handler calls come first.
        if (l->queue.empty()) return;
        n = std::move(l->queue.front());
        l->queue.pop_front();
      }
      // Runs after the queue lock is released, so Distribute can append during a slow handler. An
      // exception that escaped the thread function would terminate the process, so it is logged
      // and the loop goes on.
      try {
        switch (n.kind) {
          case Notification::Add:
            if (l->handler.OnAdd) l->handler.OnAdd(n.newObj, n.initial);
            break;
          case Notification::Update:
            if (l->handler.OnUpdate) l->handler.OnUpdate(n.oldObj, n.newObj);
            break;
          case Notification::Delete:
            if (l->handler.OnDelete) l->handler.OnDelete(n.oldObj);
            break;
        }
      } catch (const std::exception& e) {
        SPDLOG_ERROR("informer event handler failed: {}", e.what());
      }
    }
  });
}

void SharedIndexInformer::AddEventHandler(ResourceEventHandler handler) {
  auto l = std::make_shared<Listener>();
  l->handler = std::move(handler);
  std::lock_guard<std::mutex> lock(mu_);
  // A handler added after the start gets the cached objects as initial adds. Holding mu_ from here
  // until it joins listeners_ means that no change can slip in between, be missed or arrive ahead
  // of its add.
  if (started_) {
    for (auto& o : indexer_->List()) l->queue.push_back({Notification::Add, nullptr, o, true});
  }
  StartListener(l);
  listeners_.push_back(l);
}

// The caller must hold mu_, which guards listeners_. The lock order is mu_ first, then a
// listener's mutex.
void SharedIndexInformer::Distribute(const Notification& n) {
  for (auto& l : listeners_) {
    std::lock_guard<std::mutex> lock(l->mu);
    l->queue.push_back(n);
    l->cv.notify_all();
  }
}

std::string SharedIndexInformer::LastSyncResourceVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastRV_;
}

Error SharedIndexInformer::ListOnce() {
  // In pages of listPageSize_ objects: a server that honours the limit sends
  // one page at a time, so that only the objects themselves add up, never
  // the whole answer's text at once. Later pages ask for what follows the
  // continue token and carry no resource version of their own.
  ListOptions opts;
  opts.ResourceVersion = "0";
  opts.Limit = listPageSize_;
  std::vector<ObjectPtr> items;
  std::string listRV;
  while (true) {
    std::shared_ptr<Object> page;
    if (auto err = lw_.List(opts, &page)) {
      // Only a failure with a continue token set leads to the second attempt; on the first page it
      // goes to the caller.
      if (!IsGone(err) || opts.Continue.empty()) return err;
      // The continue token expired between two pages: list once more, whole.
      SPDLOG_INFO("list of {} expired between pages ({}); listing it whole", example_->TypeName(), err.Message());
      opts = ListOptions{};
      opts.ResourceVersion = "0";
      // Pages already collected belong to the expired list and must not be mixed with the new one.
      items.clear();
      if (auto again = lw_.List(opts, &page)) return again;
      if (!page || !page->GetListMeta()) return Error::New("list answer is not a list");
      for (auto& it : page->ExtractItems()) items.push_back(std::move(it));
      listRV = page->GetListMeta()->ResourceVersion;
      break;
    }
    if (!page || !page->GetListMeta()) return Error::New("list answer is not a list");
    for (auto& it : page->ExtractItems()) items.push_back(std::move(it));
    listRV = page->GetListMeta()->ResourceVersion;
    const std::string next = page->GetListMeta()->Continue;
    if (next.empty()) break;
    opts.Continue = next;
    opts.ResourceVersion.clear();
  }
  // Taken only after the last request, so a slow server does not block resyncs, new handlers or
  // version queries.
  std::lock_guard<std::mutex> lock(mu_);
  bool initial = !synced_;
  // Keyed by object key: if pages repeat an object, the later copy wins, and notifications go out
  // in key order.
  std::map<std::string, ObjectPtr> fresh;
  for (auto& it : items) {
    ObjectPtr o = std::move(it);
    fresh[MetaNamespaceKeyFunc(*o)] = o;
  }
  // Finds objects that vanished while no watch was running. With a and b cached and b and c
  // listed, handlers get delete a, update b, add c.
  for (const auto& old : indexer_->List()) {
    if (!fresh.count(MetaNamespaceKeyFunc(*old))) Distribute({Notification::Delete, old, nullptr});
  }
  std::vector<ObjectPtr> all;
  for (const auto& [key, o] : fresh) {
    ObjectPtr prev = indexer_->GetByKey(key);
    if (prev) Distribute({Notification::Update, prev, o});
    else Distribute({Notification::Add, nullptr, o, initial});
    all.push_back(o);
  }
  // Must follow the loop, which still needs the previous objects from the indexer.
  indexer_->Replace(std::move(all));
  lastRV_ = listRV;
  synced_ = true;
  return {};
}

void SharedIndexInformer::HandleEvent(const Event& ev) {
  std::lock_guard<std::mutex> lock(mu_);
  // Bookmarks also move the version forward, so the next watch resumes later although no object
  // changed.
  if (ev.Object_) {
    std::string rv = ResourceVersionOf(*ev.Object_);
    if (!rv.empty()) lastRV_ = rv;
  }
  if (ev.Type == EventType::Bookmark) return;
  ObjectPtr obj = ev.Object_;
  std::string key = MetaNamespaceKeyFunc(*obj);
  ObjectPtr prev = indexer_->GetByKey(key);
  if (ev.Type == EventType::Deleted) {
    indexer_->DeleteByKey(key);
    // Handlers get the cached object if there is one, else the one the event carried.
    Distribute({Notification::Delete, prev ? prev : obj, nullptr});
    return;
  }
  indexer_->Add(obj);
  if (prev) Distribute({Notification::Update, prev, obj});
  else Distribute({Notification::Add, nullptr, obj, false});
}

bool SharedIndexInformer::WatchOnce(const StopChannel& stop, Error* err) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  ListOptions opts;
  opts.ResourceVersion = LastSyncResourceVersion();
  opts.AllowWatchBookmarks = true;
  // Rounded up to whole seconds, at least 1. A minimum of 1.5 s becomes 2, and the timeout is then
  // drawn from 2 to 4 s, which spreads out reconnections.
  const int64_t least = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(minWatchTimeout_).count());
  opts.TimeoutSeconds = std::uniform_int_distribution<int64_t>(least, 2 * least)(rng);
  std::unique_ptr<WatchInterface> w;
  if (auto e = lw_.Watch(opts, &w)) {
    *err = e;
    return IsGone(e);
  }
  const Clock::time_point opened = Clock::now();
  int64_t events = 0;
  Event ev;
  while (!stop.IsClosed()) {
    // The short wait lets the loop notice a closed stop signal about every 100 ms on a silent
    // watch.
    NextResult r = w->Next(&ev, std::chrono::milliseconds(100));
    if (r == NextResult::Timeout) continue;
    if (r == NextResult::Closed) {
      // A watch that the server ends at once, with nothing in it, is not
      // opened again at once: it counts as a failure, so the next one waits
      // for the back-off.
      if (events == 0 && Clock::now() - opened < std::chrono::seconds(1))
        *err = Error::New("very short watch: " + example_->TypeName() +
                          ": unexpected watch close - watch lasted less than a second and no items received");
      break;
    }
    ++events;
    if (ev.Type == EventType::Error) {
      Error e = Error::FromStatus(ev.ErrorStatus);
      w->Stop();
      if (IsGone(e)) {
        SPDLOG_INFO("watch of {} closed: {}; listing again", example_->TypeName(), e.Message());
        // Returns true with err unset, so Run lists again without waiting.
        return true;
      }
      *err = e;
      return false;
    }
    if (!ev.Object_) continue;
    HandleEvent(ev);
  }
  w->Stop();
  return false;
}

void SharedIndexInformer::Resync() {
  std::lock_guard<std::mutex> lock(mu_);
  // The same object is passed as old and new, which lets a handler recognise a resync.
  for (const auto& o : indexer_->List()) Distribute({Notification::Update, o, o});
}

void SharedIndexInformer::Run(const StopChannel& stop) {
  // Only the first call runs; later ones return at once, even after the first has ended.
  if (ran_.exchange(true)) return;
  // Held for the whole run: the task may outlive main() (it ends only when
  // the stop signal closes), when the process-wide logger registry is gone.
  const std::shared_ptr<spdlog::logger> log = spdlog::default_logger();
  {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
  }
  std::thread resync;
  if (resync_.count() > 0) {
    resync = std::thread([this, stop] {
      while (!stop.WaitFor(resync_)) Resync();
    });
  }
  Duration backoff = backoff_.Initial;
  bool needList = true;
  while (!stop.IsClosed()) {
    Error err;
    if (needList) {
      err = ListOnce();
      if (err) {
        SPDLOG_LOGGER_WARN(log, "failed to list {}: {}", example_->TypeName(), Describe(err));
      } else {
        backoff = backoff_.Initial;
        needList = false;
      }
    }
    // Not an else branch: a list that has just succeeded goes straight on to its watch.
    if (!needList) {
      needList = WatchOnce(stop, &err);
      if (err) SPDLOG_LOGGER_WARN(log, "watch of {} ended with: {}", example_->TypeName(), Describe(err));
      if (!err) {  // normal end or 410: go again at once, with the back-off from its start
        backoff = backoff_.Initial;
        continue;
      }
    }
    if (stop.WaitFor(backoff)) break;
    // Doubles after each failure up to the maximum: from 1 s with a maximum of 5 s the waits are
    // 1, 2, 4, 5, 5.
    backoff = std::min(backoff * 2, backoff_.Max);
  }
  // The resync thread uses this object, so Run does not return before it ends.
  if (resync.joinable()) resync.join();
}

bool WaitForCacheSync(const StopChannel& stop, const std::vector<std::function<bool()>>& synced) {
  while (true) {
    bool all = true;
    // Stops calling functions at the first false one in a round. An empty list counts as synced.
    for (const auto& f : synced) all = all && f();
    if (all) return true;
    if (stop.WaitFor(std::chrono::milliseconds(100))) return false;
  }
}

Error FilterBySelector(const std::vector<ObjectPtr>& in, const Selector& selector, std::vector<ObjectPtr>* out) {
  // The input must not be the output vector, as this would empty it.
  out->clear();
  if (selector.Empty()) {
    *out = in;
    return {};
  }
  // Objects without labels are matched against an empty set, so a requirement such as "!app"
  // accepts them.
  static const Labels kNone;
  for (const auto& o : in) {
    const ObjectMeta* m = o->GetObjectMeta();
    if (!m) return Error::New("object has no metadata");
    if (selector.Matches(m->Labels_ ? *m->Labels_ : kNone)) out->push_back(o);
  }
  return {};
}

std::vector<ObjectPtr> ListNamespace(const Indexer& indexer, const std::string& ns) {
  std::vector<ObjectPtr> out;
  // If the index lookup fails, a scan of the whole cache gives the answer instead.
  if (auto err = indexer.ByIndex(kNamespaceIndex, ns, &out)) {
    SPDLOG_WARN("can not retrieve list of objects using index : {}", err.Message());
    out.clear();
    for (const auto& o : indexer.List())
      if (NamespaceOf(*o) == ns) out.push_back(o);
  }
  return out;
}

Error GenericLister::List(const Selector& selector, std::vector<ObjectPtr>* out) const {
  if (namespace_.empty()) return FilterBySelector(indexer_->List(), selector, out);
  return FilterBySelector(ListNamespace(*indexer_, namespace_), selector, out);
}

Error GenericLister::Get(const std::string& name, ObjectPtr* out) const {
  // Namespace "prod" and name "web" give "prod/web"; without a namespace the name alone is the
  // key.
  std::string key = namespace_.empty() ? name : namespace_ + "/" + name;
  ObjectPtr o = indexer_->GetByKey(key);
  if (!o) return NewNotFound(resource_.Group, resource_.Resource, name);
  *out = o;
  return {};
}

GenericLister GenericLister::ByNamespace(const std::string& ns) const {
  GenericLister l = *this;
  l.namespace_ = ns;
  return l;
}

}  // namespace oskel::kube
