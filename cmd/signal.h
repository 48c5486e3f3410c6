#pragma once

namespace oskel::cmd {

// Starts the signal watcher and returns at once: on the first SIGHUP, SIGINT,
// SIGQUIT or SIGTERM it logs "program will exit now cause receiving signal"
// at error level with the field `signal` (the signal's name, e.g. "SIGTERM")
// and ends the process with status 1, draining nothing. Safe to call more
// than once; later calls do nothing.
void WaitSignal();

}  // namespace oskel::cmd
