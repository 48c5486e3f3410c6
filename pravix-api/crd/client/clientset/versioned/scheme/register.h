#pragma once
// The clientset's own type registry, built once at process start.

#include "platform/kube/oskel_kube/scheme.h"

namespace oskel::pravix::versioned::scheme {

// The registry: the meta records under core v1 and every pravix.io/v1alpha1 kind.
const kube::Scheme& Scheme();
// Runs every registration of this registry against `s`.
kube::Error AddToScheme(kube::Scheme& s);

}  // namespace oskel::pravix::versioned::scheme
