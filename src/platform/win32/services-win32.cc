#include "platform/win32/backends.h"
#include "platform/win32/win32_util.h"

namespace pvx::win32 {
namespace {

// Placeholder until the service manager backend lands.
class Win32ServiceManager : public ServiceManager {
 public:
  Result<std::unique_ptr<ServiceManagerConnection>> connect(uint32_t) override {
    return fail("the service manager is not available yet");
  }
};

}  // namespace

std::unique_ptr<ServiceManager> makeServiceManager() { return std::make_unique<Win32ServiceManager>(); }

}  // namespace pvx::win32
