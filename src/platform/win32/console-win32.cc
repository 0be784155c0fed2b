// The Windows console shows bytes in its output code page, which is an OEM
// code page by default; the log is UTF-8.

#include "platform/console.h"
#include "platform/win32/win32_util.h"

namespace pvx {

void useUtf8Console() {
  // Fails harmlessly when the process has no console.
  if (GetConsoleOutputCP() != CP_UTF8) SetConsoleOutputCP(CP_UTF8);
}

}  // namespace pvx
