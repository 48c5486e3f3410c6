#pragma once

// The change subscriptions: handler sets for the informers that turn the
// notifications about one kind into change records for a subscriber.

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pravix-api/wssdk/v1alpha1/cache.h"
#include "pravix-api/wssdk/v1alpha1/source.h"
#include "pravix-api/wssdk/v1alpha1/types/types.h"

namespace oskel::pravix::wssdk {

// The caches as the subscriptions see them: empty until the client's first
// Start makes them, which comes before any notification.
using CacheRef = std::atomic<std::shared_ptr<const workspaces>>;

// What a subscription captures of its client at registration.
struct subscriptionScope {
  std::shared_ptr<const CacheRef> caches;
  std::set<types::ResourceType> resourceTypes;
  types::Quorlent quorlent;
  // Lines for workspace names that are not ids, shared by the handlers of
  // one subscription: a burst of such objects (a first list) writes a few.
  std::shared_ptr<LineBudget> idLines = std::make_shared<LineBudget>();
};

// Every handler set drops updates whose old and new resource versions are
// equal (a resync) and calls the subscriber with a fresh call context.

// Bound and unbound resources with the members they concern, and members
// authorised or deauthorised in a workspace.
ObjectHandlers<WorkspaceObject> deltaResourcesHandlers(subscriptionScope scope, types::DeltaResourceHandler handler);
// Bound and unbound resources alone.
ObjectHandlers<WorkspaceObject> deltaResourceWithoutMemberHandlers(subscriptionScope scope,
                                                                    types::DeltaResourceHandler handler);
// Platform-wide roles of the module given to or taken from members; an
// empty `watchingRoles` watches every role.
ObjectHandlers<MembersRolesObject> deltaGlobalAuthzHandlers(subscriptionScope scope,
                                                            std::vector<std::string> watchingRoles,
                                                            types::DeltaGlobalRolesHandler handler);
// Module permissions added to or removed from roles, and roles removed.
ObjectHandlers<RolesObject> roleChangeHandlers(subscriptionScope scope, types::RoleChangeHandler handler);

}  // namespace oskel::pravix::wssdk
