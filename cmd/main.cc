#include <absl/synchronization/mutex.h>

#include "cmd/commands.h"
#include "pkg/client/external/route_tables.h"

int main(int argc, char** argv) {
  // Every API's schemas registered as the program loaded; their route
  // tables are built before anything else, whatever the command.
  oskel::external::BuildRouteTables();
  // gRPC's mutexes track lock order for deadlock reports in this build of
  // the library, which costs a graph update on most lock operations.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  oskel::cmd::RootCommand root;
  oskel::cmd::AddServerCommand(root);
  oskel::cmd::AddCollectorCommand(root);
  return root.Execute(argc, argv);
}
