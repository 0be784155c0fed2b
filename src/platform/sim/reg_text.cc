#include "platform/sim/sim_machine.h"

namespace pvx {

// Placeholder until the .reg reader lands.
Status applyRegText(SimRegistry&, std::string_view text) {
  if (text.empty()) return ok();
  return fail("reading .reg text is not available yet");
}

std::string decodeRegFileBytes(std::string_view bytes, bool) { return std::string(bytes); }

}  // namespace pvx
