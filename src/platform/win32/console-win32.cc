// The Windows console shows bytes in its output code page, which is an OEM
// code page by default; the log is UTF-8.

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/console.h"
#include "platform/win32/win32_util.h"

namespace pvx {
namespace {

std::atomic<bool> stopAsked{false};
std::atomic<bool> stopDone{false};

// Runs on a thread the system starts for the event.
BOOL WINAPI askToStop(DWORD event) {
  stopAsked.store(true);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Closing the console, logging off, shutting down: the system ends the
  // process once this returns, so it waits (within the system's grace of
  // about five seconds) for the program to finish stopping.
  for (int i = 0; i < 45 && !stopDone.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return TRUE;
}

}  // namespace

void useUtf8Console() {
  // Fails harmlessly when the process has no console.
  if (GetConsoleOutputCP() != CP_UTF8) SetConsoleOutputCP(CP_UTF8);
}

void stopOnConsoleSignals() { SetConsoleCtrlHandler(askToStop, TRUE); }

bool stopRequested() { return stopAsked.load(); }

void stopFinished() { stopDone.store(true); }

}  // namespace pvx
