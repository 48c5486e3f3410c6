#pragma once

// The workspace SDK client: informer-fed caches of workspaces, roles and
// member roles (see cache.h) and the global-management service's workspace,
// users and group clients for the operations that go to the service.

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/jwt/jwt.h"
#include "pravix-api/wssdk/v1alpha1/interface.h"
#include "pravix-api/wssdk/v1alpha1/source.h"

namespace oskel::pravix::wssdk {

// The global-management API server's in-cluster service address.
inline constexpr const char kDefaultHost[] = "pravix-apiserver.pravix-system.svc:80";

// How long a call that needs the caches waits for a running Start at most;
// a call's own deadline shortens it.
inline constexpr std::chrono::seconds kStartWaitCap{30};

// What the options may change before the client is made.
struct Options {
  std::string host = kDefaultHost;
  std::shared_ptr<grpc::ChannelCredentials> credentials;  // default: plaintext
  grpc::ChannelArguments channelArgs;
  // Verifies the callers' bearer tokens. Without one, no caller is known.
  std::shared_ptr<const jwt::Verifier> tokenVerifier;
  std::chrono::steady_clock::duration startWaitCap = kStartWaitCap;
};

using SdkOption = std::function<void(Options&)>;

SdkOption WithHost(std::string host);
SdkOption WithTokenVerifier(std::shared_ptr<const jwt::Verifier> verifier);
SdkOption WithChannelCredentials(std::shared_ptr<grpc::ChannelCredentials> credentials);
SdkOption WithStartWaitCap(std::chrono::steady_clock::duration cap);

// A client over `source` (the informers of the three watched kinds) for the
// module `quorlent`, keeping the bindings of `resourceTypes` (repeats count
// once). Options apply in order, after the defaults.
Ret<std::shared_ptr<Interface>> NewWSSDKClient(std::shared_ptr<Source> source, types::Quorlent quorlent,
                                               const std::vector<types::ResourceType>& resourceTypes,
                                               const std::vector<SdkOption>& opts = {});

// The visibility permission.
inline constexpr const char kVisibilityPermission[] = "pravix.workspace.get";

}  // namespace oskel::pravix::wssdk
