#include <absl/synchronization/mutex.h>

#include "cmd/commands.h"

int main(int argc, char** argv) {
  // gRPC's mutexes track lock order for deadlock reports in this build of
  // the library, which costs a graph update on most lock operations.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  oskel::cmd::RootCommand root;
  oskel::cmd::AddServerCommand(root);
  oskel::cmd::AddCollectorCommand(root);
  return root.Execute(argc, argv);
}
