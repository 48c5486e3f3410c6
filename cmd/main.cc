#include "cmd/commands.h"

int main(int argc, char** argv) {
  oskel::cmd::RootCommand root;
  oskel::cmd::AddServerCommand(root);
  oskel::cmd::AddCollectorCommand(root);
  return root.Execute(argc, argv);
}
