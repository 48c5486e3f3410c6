/*
 * Builds the oskel command tree, parses the command line against it and runs the one command that
 * was chosen. Commands form a tree of raw pointers while RootCommand owns the nodes and the config
 * strings, so option bindings and actions that point into them stay valid as the tree grows. Add
 * and AddConfigFlag must all happen before Execute, which parses, finds the deepest command
 * reached, rejects bad input and then prints help or calls the action. Actions read their config
 * path only when they run, after parsing has filled it in, and hand failures back as results that
 * Execute turns into an error and usage text.
 */
#include "cmd/commands.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "cmd/signal.h"
#include "pkg/collector/entry.h"
#include "pkg/config/load.h"
#include "pkg/config/version.h"
#include "pkg/logger/logger.h"
#include "pkg/server/server.h"

namespace oskel::cmd {
namespace {

constexpr const char* kDefaultConfig = "config/config.yaml";
constexpr const char* kConfigFlagLine = "  -c, --config string   Config file path. (default \"config/config.yaml\")\n";

// Pads to a column but still leaves one space after a name that fills it: with width 11, "server"
// gains five spaces, and a name of 11 or more characters gains one.
std::string Pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

// Installs the process logger from the configured level word.
config::Result<void> InstallLogger(const config::Log& log) {
  auto built = log.New();
  if (!built) return config::Error{built.error()};
  logger::Install(built.value());
  return {};
}

}  // namespace

RootCommand::RootCommand() : app_(std::make_unique<CLI::App>("Start oskel app", "oskel")) {
  auto root = std::make_unique<Command>();
  root->app = app_.get();
  root->path = "oskel";
  root->shortHelp = "Start oskel app";
  root->configFlag = nullptr;
  root_ = root.get();
  commands_.push_back(std::move(root));
  // Called without a name, this removes CLI11's built-in help flag, which reports help by throwing
  // a ParseError that Execute would treat as a failure. The plain boolean flag added next lets
  // Execute print the help itself.
  app_->set_help_flag();
  app_->add_flag("-h,--help", root_->help);
  // Unrecognised arguments are collected instead of thrown, so Execute can word the error.
  app_->allow_extras();
}

RootCommand::Command& RootCommand::Add(Command& parent, const std::string& name, const std::string& shortHelp) {
  auto c = std::make_unique<Command>();
  c->app = parent.app->add_subcommand(name, shortHelp);
  c->path = parent.path + " " + name;
  c->shortHelp = shortHelp;
  // Copied once, at this moment: a parent's config flag must be added before its sub-commands, or
  // they won't see it.
  c->configFlag = parent.configFlag;  // persistent flags reach sub-commands
  c->configOption = parent.configOption;
  c->parent = &parent;
  c->app->set_help_flag();
  c->app->add_flag("-h,--help", c->help);
  c->app->allow_extras();
  c->app->fallthrough();  // parent flags may follow the sub-command's name
  parent.children.push_back(c.get());
  commands_.push_back(std::move(c));
  return *commands_.back();
}

std::string* RootCommand::AddConfigFlag(Command& c) {
  // Each string has its own heap allocation, so the returned pointer survives growth of the
  // vector; it is valid as long as this RootCommand.
  flags_.push_back(std::make_unique<std::string>(kDefaultConfig));
  std::string* value = flags_.back().get();
  // Every value is kept, so that a flag given twice is refused in our own
  // words (the parser's are about argument counts).
  c.configOption =
      c.app->add_option("-c,--config", *value, "Config file path.")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  c.configFlag = value;
  return value;
}

std::string RootCommand::Usage(const Command& c) const {
  std::ostringstream out;
  // The declaring command differs from its parent in this pointer, while a sub-command shares it.
  // So "server" lists --config under Flags, and "server version" lists it under Global Flags.
  bool hasFlags = c.configFlag != nullptr && (c.parent == nullptr || c.parent->configFlag != c.configFlag);
  bool inherited = c.configFlag != nullptr && !hasFlags;
  out << "Usage:\n";
  if (c.action) out << "  " << c.path << " [flags]\n";
  if (!c.children.empty()) out << "  " << c.path << " [command]\n";
  if (!c.children.empty()) {
    out << "\nAvailable Commands:\n";
    // Sorting a copy leaves the children in the order they were added; the listing shows
    // "collector" before "server".
    std::vector<const Command*> sorted(c.children.begin(), c.children.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->app->get_name() < b->app->get_name(); });
    for (const Command* child : sorted) out << "  " << Pad(child->app->get_name(), 11) << " " << child->shortHelp << "\n";
  }
  out << "\nFlags:\n";
  if (hasFlags) {
    out << kConfigFlagLine;
    out << "  -h, --help            help for " << c.app->get_name() << "\n";
  } else {
    out << "  -h, --help   help for " << c.app->get_name() << "\n";
  }
  if (inherited) out << "\nGlobal Flags:\n" << kConfigFlagLine;
  if (!c.children.empty()) {
    out << "\nUse \"" << c.path << " [command] --help\" for more information about a command.\n";
  }
  return out.str();
}

std::string RootCommand::Help(const Command& c) const { return c.shortHelp + "\n\n" + Usage(c); }

int RootCommand::Execute(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = argc - 1; i > 0; --i) args.emplace_back(argv[i]);  // CLI11 takes them reversed
  // Follows the parsed sub-commands down from the root, so "server version" yields the version
  // command. It also serves after a parse error, to pick whose usage to show.
  auto chosen = [this]() -> Command* {
    Command* cur = root_;
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (Command* child : cur->children) {
        if (child->app->parsed()) {
          cur = child;
          deeper = true;
          break;
        }
      }
    }
    return cur;
  };
  auto fail = [this](const Command& c, const std::string& message) {
    std::cerr << "Error: " << message << "\n" << Usage(c) << std::endl;
    return 1;
  };
  try {
    app_->parse(args);
  } catch (const CLI::ParseError& e) {
    return fail(*chosen(), e.what());
  }
  Command* c = chosen();
  // Passing true gathers leftovers from sub-commands too. This check precedes the help check, so
  // an unknown flag fails with status 1 even when -h is also given.
  std::vector<std::string> rest = app_->remaining(true);
  if (!rest.empty()) {
    const std::string& first = rest.front();
    if (!first.empty() && first[0] == '-') return fail(*c, "unknown flag: " + first);
    return fail(*c, "unknown command \"" + first + "\" for \"" + c->path + "\"");
  }
  // Sub-commands share the option pointer, so a repeated flag is refused for "server version" as
  // well.
  if (c->configOption != nullptr && c->configOption->count() > 1) {
    // One run reads one file: say which were given rather than pick one.
    std::string given;
    for (const std::string& v : c->configOption->results()) given += (given.empty() ? "" : ", ") + ("\"" + v + "\"");
    return fail(*c, "-c/--config given " + std::to_string(c->configOption->count()) + " times (" + given +
                        "): give one config file");
  }
  // A command without an action, such as bare "oskel", prints its help to standard output and
  // succeeds.
  if (c->help || !c->action) {
    std::cout << Help(*c) << std::flush;
    return 0;
  }
  config::Result<void> done = c->action();
  if (!done) return fail(*c, done.error());
  return 0;
}

void AddServerCommand(RootCommand& root) {
  RootCommand::Command& server = root.Add(root.Root(), "server", "Run server with grpc and http service");
  std::string* path = root.AddConfigFlag(server);
  server.action = [path]() -> config::Result<void> {
    auto option = config::LoadOption(*path);
    // This failure goes to standard output and exits here, bypassing Execute's "Error:" line and
    // usage text; the collector returns its load error instead.
    if (!option) {
      std::fprintf(stdout, "failed to load configuration from disk: %s\n", option.error().c_str());
      std::fflush(stdout);
      std::exit(1);
    }
    if (auto installed = InstallLogger(option->Log); !installed) return installed;
    // Comes after the logger is installed, because the watcher logs the signal before ending the
    // process, and before Run, which blocks while serving.
    WaitSignal();
    if (auto run = server::Run(option.value()); !run) {
      return config::Error{"server failed to start: " + run.error()};
    }
    return {};
  };
  RootCommand::Command& version = root.Add(server, "version", "Print the version of oskel server");
  version.action = []() -> config::Result<void> {
    std::cerr << config::NewVersionInfo().String() << std::endl;
    return {};
  };
}

void AddCollectorCommand(RootCommand& root) {
  RootCommand::Command& collector = root.Add(root.Root(), "collector", "collect data");
  std::string* path = root.AddConfigFlag(collector);
  collector.action = [path]() -> config::Result<void> {
    auto option = config::LoadCollectorOption(*path);
    if (!option) return config::Error{"failed to load configuration from disk: " + option.error()};
    if (auto installed = InstallLogger(option->Log); !installed) return installed;
    WaitSignal();
    auto built = collector::New(option.value());
    if (!built) {
      // The cause appears only in this log entry; the returned error, which Execute prints,
      // carries just the general text.
      logger::Errorw("failed to create new collector", "error", built.error());
      return config::Error{"failed to create new collector"};
    }
    if (auto run = built.value()->Run(); !run) {
      return config::Error{"collector failed start: " + run.error()};
    }
    return {};
  };
  RootCommand::Command& version = root.Add(collector, "version", "Print the version of oskel collector");
  version.action = []() -> config::Result<void> {
    std::cerr << config::NewVersionInfo().String() << std::endl;
    return {};
  };
}

}  // namespace oskel::cmd
