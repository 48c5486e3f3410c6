// Test helper: starts the signal watcher, then sends itself the signal named
// by its argument and waits for the watcher to end the process.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "cmd/signal.h"
#include "pkg/logger/logger.h"

int main(int argc, char** argv) {
  oskel::logger::Install(oskel::logger::New("info"));
  oskel::cmd::WaitSignal();
  oskel::cmd::WaitSignal();  // a second call changes nothing
  int signo = SIGTERM;
  if (argc > 1 && std::strcmp(argv[1], "HUP") == 0) signo = SIGHUP;
  if (argc > 1 && std::strcmp(argv[1], "INT") == 0) signo = SIGINT;
  if (argc > 1 && std::strcmp(argv[1], "QUIT") == 0) signo = SIGQUIT;
  ::kill(::getpid(), signo);
  while (true) ::pause();
}
