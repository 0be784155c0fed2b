#pragma once
// The Service Control Manager: list, open, query, create and reconfigure services.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pvx {

inline constexpr uint32_t kScManagerAllAccess = 0xF003F;
inline constexpr uint32_t kScManagerConnect = 0x1;
inline constexpr uint32_t kServiceQueryConfig = 0x1;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceWin32ShareProcess = 0x20;
inline constexpr uint32_t kServiceWin32 = 0x30;
inline constexpr uint32_t kServiceStateAll = 3;
inline constexpr uint32_t kServiceErrorIgnore = 0;
inline constexpr uint32_t kServiceNoChange = 0xFFFFFFFF;

// What QueryServiceConfigW reports.
struct ServiceConfig {
  uint32_t serviceType = 0;
  uint32_t startType = 0;
  uint32_t errorControl = 0;
  std::string binaryPathName;
  std::string loadOrderGroup;
  uint32_t tagId = 0;
  std::vector<std::string> dependencies;
  std::string serviceStartName;  // the account
  std::string displayName;
};

// Arguments of CreateServiceW. Empty texts and lists pass "none".
struct ServiceCreateParams {
  std::string serviceName;
  std::string displayName;
  uint32_t desiredAccess = kServiceAllAccess;
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t startType = 3;
  uint32_t errorControl = kServiceErrorIgnore;
  std::string binaryPathName;
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  std::string serviceStartName;
  std::string password;
};

// Arguments of ChangeServiceConfigW. kServiceNoChange and empty texts and lists
// leave the setting unchanged.
struct ServiceChangeParams {
  uint32_t serviceType = kServiceNoChange;
  uint32_t startType = kServiceNoChange;
  uint32_t errorControl = kServiceNoChange;
  std::string binaryPathName;
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  std::string serviceStartName;
  std::string password;
  std::string displayName;
};

// An open service handle. Closed when destroyed.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<ServiceConfig> queryConfig() = 0;
  // QueryServiceConfig2W levels 1, 3 and 5. Unsupported levels fail with
  // Error::Kind::Unsupported.
  virtual Result<std::string> queryDescription() = 0;
  virtual Result<bool> queryDelayedAutoStart() = 0;
  virtual Result<uint32_t> querySidType() = 0;

  virtual Status changeConfig(const ServiceChangeParams& params) = 0;
  // ChangeServiceConfig2W levels 5, 3 and 1.
  virtual Status changeSidType(uint32_t sidType) = 0;
  virtual Status changeDelayedAutoStart(bool delayed) = 0;
  virtual Status changeDescription(const std::string& description) = 0;
  // DeleteService: the service is removed once every handle to it is closed.
  virtual Status remove() = 0;
};

// A connection to the manager. Closed when destroyed.
class ServiceManagerConnection {
 public:
  virtual ~ServiceManagerConnection() = default;
  // EnumServicesStatusExW: SC_ENUM_PROCESS_INFO, the given type and state masks.
  virtual Result<std::vector<std::string>> listServices(uint32_t serviceType, uint32_t serviceState) = 0;
  virtual Result<std::unique_ptr<Service>> openService(const std::string& name, uint32_t access) = 0;
  virtual Result<std::unique_ptr<Service>> createService(const ServiceCreateParams& params) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // OpenSCManagerW on the local machine's active database.
  virtual Result<std::unique_ptr<ServiceManagerConnection>> connect(uint32_t access) = 0;
};

}  // namespace pvx
