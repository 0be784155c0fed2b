// POSIX terminals take the log's UTF-8 as it is.

#include <signal.h>

#include <atomic>

#include "platform/console.h"

namespace pvx {
namespace {

std::atomic<bool> stopAsked{false};

void askToStop(int) { stopAsked.store(true); }

}  // namespace

void useUtf8Console() {}

void stopOnConsoleSignals() {
  struct sigaction action {};
  action.sa_handler = askToStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested() { return stopAsked.load(); }

void stopFinished() {}

}  // namespace pvx
