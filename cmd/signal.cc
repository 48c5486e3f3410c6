#include "cmd/signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "pkg/logger/logger.h"

namespace oskel::cmd {
namespace {

int gPipe[2] = {-1, -1};

void OnSignal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  // The pipe holds the signals not yet handled; the first one decides.
  ssize_t ignored = ::write(gPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
    default: return "unknown";
  }
}

void Watch() {
  unsigned char byte = 0;
  while (true) {
    ssize_t n = ::read(gPipe[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe is gone; nothing left to watch
  }
  logger::Errorw("program will exit now cause receiving signal", "signal", SignalName(byte));
  logger::Flush();
  // Open calls, buffered spans and the database handle are left as they are;
  // other threads keep running until the process is gone, so skip destructors.
  std::_Exit(1);
}

}  // namespace

void WaitSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(gPipe, O_CLOEXEC) != 0) {
      std::perror("signal watcher: pipe");
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) ::sigaction(signo, &sa, nullptr);
    std::thread(Watch).detach();
  });
}

}  // namespace oskel::cmd
