#pragma once
// Watch streams: the Kubernetes watch events of one request, decoded as they arrive.

#include <functional>
#include <memory>
#include <string>

#include "platform/kube/oskel_kube/context.h"
#include "platform/kube/oskel_kube/meta.h"

namespace oskel::kube {

enum class EventType { Added, Modified, Deleted, Bookmark, Error };
const char* EventTypeName(EventType t);

struct Event {
  EventType Type = EventType::Added;
  std::shared_ptr<Object> Object_;  // the decoded object (none for Error)
  Status ErrorStatus;               // for Error events
};

enum class NextResult { Event, Timeout, Closed };

class WatchInterface {
 public:
  virtual ~WatchInterface() = default;
  // Ends the watch; events not yet taken are dropped. Safe to call twice.
  virtual void Stop() = 0;
  // Waits up to `timeout` for the next event. Closed once the stream has
  // ended (server closed it, the connection dropped, or Stop was called) and
  // every event before that was taken.
  virtual NextResult Next(Event* ev, Duration timeout) = 0;
};

// Makes the empty object that a watch event's "object" decodes into.
using ObjectFactory = std::function<std::shared_ptr<Object>()>;

}  // namespace oskel::kube
