#pragma once

// The command line: `oskel [command]` with `server` and `collector`, each
// taking -c/--config and each with `version`.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "pkg/config/result.h"

namespace oskel::cmd {

class RootCommand {
 public:
  RootCommand();

  CLI::App& App() { return *app_; }

  // Adds a sub-command; `action` runs when it is the command chosen.
  struct Command {
    CLI::App* app = nullptr;
    std::string path;         // "oskel server"
    std::string shortHelp;    // one line
    std::string* configFlag;  // the command's -c/--config value, when it has one
    CLI::Option* configOption = nullptr;  // the option behind configFlag, on the command that declares it
    std::function<config::Result<void>()> action;
    Command* parent = nullptr;
    std::vector<Command*> children;
    bool help = false;
  };
  Command& Add(Command& parent, const std::string& name, const std::string& shortHelp);
  Command& Root() { return *root_; }

  // Parses the arguments and runs the chosen command. Returns the exit
  // status: 0, or 1 after "Error: <text>" and the command's usage text on
  // standard error.
  int Execute(int argc, const char* const* argv);

  // The usage text of a command (what follows "Error:"), and its help text.
  std::string Usage(const Command& c) const;
  std::string Help(const Command& c) const;

 private:
  std::unique_ptr<CLI::App> app_;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<std::unique_ptr<std::string>> flags_;
  Command* root_;

  friend void AddServerCommand(RootCommand&);
  friend void AddCollectorCommand(RootCommand&);
  std::string* AddConfigFlag(Command& c);
};

// `oskel server`: loads the server's options, installs the logger, starts the
// signal watcher and runs the server.
void AddServerCommand(RootCommand& root);
// `oskel collector`: the same for the collector.
void AddCollectorCommand(RootCommand& root);

}  // namespace oskel::cmd
