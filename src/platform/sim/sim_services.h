#pragma once
// The simulated Service Control Manager: services in memory, with switches that
// make any call fail, and a record of every change asked of it.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace pvx {

class SimServiceManager : public ServiceManager {
 public:
  struct SimService {
    ServiceConfig config;
    std::string description;
    bool delayedAutoStart = false;
    uint32_t sidType = 0;
    // Per-service failure switches.
    bool failOpen = false;
    bool failQueryConfig = false;
    bool failQueryDescription = false;
    bool failQueryDelayed = false;
    bool failQuerySidType = false;
    bool failChangeConfig = false;
  };

  // Manager-wide switches.
  bool failConnect = false;
  bool failList = false;
  bool failCreate = false;
  // Levels 3 and 5 of the config-2 queries answer "unsupported", as on Wine.
  bool delayedAndSidTypeUnsupported = false;

  Result<std::unique_ptr<ServiceManagerConnection>> connect(uint32_t access) override;

  // Adds or replaces a service; listed in name order (ignoring case).
  void addService(const std::string& name, SimService service);
  // The service's state (name matched ignoring case), or nullptr if absent;
  // valid until the service is replaced.
  const SimService* find(const std::string& name) const;
  std::vector<std::string> names() const;

  // What was asked, in order: "connect", "create NAME start=N type=N bin=.. display=..",
  // "change DISPLAYNAME start=N|- bin=.. display=..", "changeSidType N",
  // "changeDelayedAutoStart 0|1", "changeDescription TEXT", "delete DISPLAYNAME".
  std::vector<std::string> calls() const;

  std::mutex& mutex() const { return mutex_; }
  std::map<std::string, SimService>& servicesLocked() { return services_; }
  void recordLocked(std::string call) { calls_.push_back(std::move(call)); }
  void removeLocked(const std::string& key) {
    services_.erase(key);
    displayNames_.erase(key);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SimService> services_;  // keyed by folded name
  std::map<std::string, std::string> displayNames_;
  std::vector<std::string> calls_;
  friend class SimServiceConnection;
};

}  // namespace pvx
