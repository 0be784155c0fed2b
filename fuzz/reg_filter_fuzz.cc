// The registry export filter over arbitrary text, for each kind of item: it
// ends in a filtered export or an error, and what it lets through is an
// export that the filter keeps whole when it sees it again (nothing it would
// refuse, no deletion, no line it cannot read).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "restore/reg_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const pvx::RegScope scopes[] = {
      {pvx::RegScope::Kind::Application, "App"},
      {pvx::RegScope::Kind::Service, "Svc"},
      {pvx::RegScope::Kind::EnvironmentVariable, "VAR"},
      {pvx::RegScope::Kind::EnvironmentVariable, "HKCU:Path"},
  };
  const pvx::RegScope& scope = scopes[data[0] % 4];
  const std::string sid = data[0] & 4 ? "S-1-5-21-7-8-9-1001" : "";
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto filtered = pvx::filterRegFile(text, scope, sid);
  if (!filtered) return 0;
  auto again = pvx::filterRegFile(filtered->text, scope, sid);
  if (!again || !again->refused.empty() || again->text != filtered->text) std::abort();
  if (filtered->text.find("\n[-") != std::string::npos || filtered->text.find("=-\n") != std::string::npos)
    std::abort();
  return 0;
}
