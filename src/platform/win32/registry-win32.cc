#include "platform/win32/backends.h"
#include "platform/win32/win32_util.h"

namespace pvx::win32 {
namespace {

// Placeholder until the registry backend lands.
class Win32Registry : public Registry {
 public:
  Result<std::unique_ptr<RegistryKey>> openKey(Hive, const std::string&, uint32_t) override {
    return fail("registry access is not available yet");
  }
};

}  // namespace

std::unique_ptr<Registry> makeRegistry() { return std::make_unique<Win32Registry>(); }

}  // namespace pvx::win32
