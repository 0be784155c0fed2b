/*
 * Acts out a service manager over a map of services keyed by case-folded name. Connecting yields a
 * connection, which lists, opens or creates services; opening or creating yields a handle through
 * which one service is queried, changed or removed. The handle stores the key, not a pointer, and
 * looks the service up again on every call, so it notices a removal or a replacement. Calls run
 * under the manager's one mutex, and connects, creates and accepted changes go into a call log.
 */
#include "platform/sim/sim_services.h"

#include "base/text.h"

namespace pvx {

namespace {

// Shared by the four delayed-start and SID-type calls, which test the manager's switch before the
// service itself, so this answer outranks a missing service.
Error unsupportedLevel() { return Error{Error::Kind::Unsupported, "The parameter is incorrect.", 124}; }

class SimServiceHandle : public Service {
 public:
  SimServiceHandle(SimServiceManager& manager, std::string key) : manager_(manager), key_(std::move(key)) {}

  Result<ServiceConfig> queryConfig() override {
    std::lock_guard lock(manager_.mutex());
    auto* s = get();
    if (!s) return fail("The specified service does not exist as an installed service.", 1060);
    if (s->failQueryConfig) return fail("Access is denied.", 5);
    return s->config;
  }
  Result<std::string> queryDescription() override {
    std::lock_guard lock(manager_.mutex());
    auto* s = get();
    // A removed service answers access denied here, not 1060 as in queryConfig.
    if (!s || s->failQueryDescription) return fail("Access is denied.", 5);
    return s->description;
  }
  Result<bool> queryDelayedAutoStart() override {
    std::lock_guard lock(manager_.mutex());
    auto* s = get();
    if (manager_.delayedAndSidTypeUnsupported) return std::unexpected(unsupportedLevel());
    if (!s || s->failQueryDelayed) return fail("Access is denied.", 5);
    return s->delayedAutoStart;
  }
  Result<uint32_t> querySidType() override {
    std::lock_guard lock(manager_.mutex());
    auto* s = get();
    if (manager_.delayedAndSidTypeUnsupported) return std::unexpected(unsupportedLevel());
    if (!s || s->failQuerySidType) return fail("Access is denied.", 5);
    return s->sidType;
  }

  // A refused change leaves no entry in the call log. An accepted one is logged before the fields
  // are touched and so carries the old display name: setting only start type 2 on a service shown
  // as Foo logs "change Foo start=2 bin= display=".
  Status changeConfig(const ServiceChangeParams& p) override {
    std::lock_guard lock(manager_.mutex());
    auto* s = get();
    if (!s || s->failChangeConfig) return fail("Access is denied.", 5);
    manager_.recordLocked("change " + s->config.displayName + " start=" +
                          (p.startType == kServiceNoChange ? std::string("-") : std::to_string(p.startType)) +
                          " bin=" + p.binaryPathName + " display=" + p.displayName);
    auto& c = s->config;
    // From here on kServiceNoChange and empty strings or lists mean "leave as is", so this call
    // cannot clear a text field or the dependencies.
    if (p.serviceType != kServiceNoChange) c.serviceType = p.serviceType;
    if (p.startType != kServiceNoChange) c.startType = p.startType;
    if (p.errorControl != kServiceNoChange) c.errorControl = p.errorControl;
    if (!p.binaryPathName.empty()) c.binaryPathName = p.binaryPathName;
    if (!p.loadOrderGroup.empty()) c.loadOrderGroup = p.loadOrderGroup;
    if (!p.dependencies.empty()) c.dependencies = p.dependencies;
    if (!p.serviceStartName.empty()) c.serviceStartName = p.serviceStartName;
    if (!p.displayName.empty()) c.displayName = p.displayName;
    return ok();
  }
  Status changeSidType(uint32_t sidType) override {
    std::lock_guard lock(manager_.mutex());
    if (manager_.delayedAndSidTypeUnsupported) return std::unexpected(unsupportedLevel());
    auto* s = get();
    if (!s) return fail("Access is denied.", 5);
    manager_.recordLocked("changeSidType " + std::to_string(sidType));
    s->sidType = sidType;
    return ok();
  }
  Status changeDelayedAutoStart(bool delayed) override {
    std::lock_guard lock(manager_.mutex());
    if (manager_.delayedAndSidTypeUnsupported) return std::unexpected(unsupportedLevel());
    auto* s = get();
    if (!s) return fail("Access is denied.", 5);
    manager_.recordLocked(std::string("changeDelayedAutoStart ") + (delayed ? "1" : "0"));
    s->delayedAutoStart = delayed;
    return ok();
  }
  Status changeDescription(const std::string& description) override {
    std::lock_guard lock(manager_.mutex());
    auto* s = get();
    if (!s) return fail("Access is denied.", 5);
    manager_.recordLocked("changeDescription " + description);
    // An empty text is logged but keeps the old description.
    if (!description.empty()) s->description = description;
    return ok();
  }
  Status remove() override {
    std::lock_guard lock(manager_.mutex());
    auto* s = get();
    if (!s) return fail("The specified service does not exist as an installed service.", 1060);
    manager_.recordLocked("delete " + s->config.displayName);
    // Must follow the log entry, since it destroys the object that s points to. key_ is the
    // handle's own copy, so it stays valid while both maps are erased from.
    manager_.removeLocked(key_);
    return ok();
  }

 private:
  // The caller must hold the manager's mutex and may use the pointer only while it does. Null
  // means the service has been removed.
  SimServiceManager::SimService* get() {
    auto& m = manager_.servicesLocked();
    auto it = m.find(key_);
    return it == m.end() ? nullptr : &it->second;
  }
  SimServiceManager& manager_;
  std::string key_;
};

}  // namespace

// Stands outside the unnamed namespace because the manager's friend declaration names
// pvx::SimServiceConnection; inside it, this would be a different class without access to the
// private members.
class SimServiceConnection : public ServiceManagerConnection {
 public:
  explicit SimServiceConnection(SimServiceManager& m) : manager_(m) {}

  Result<std::vector<std::string>> listServices(uint32_t serviceType, uint32_t) override {
    std::lock_guard lock(manager_.mutex_);
    if (manager_.failList) return fail("Access is denied.", 5);
    std::vector<std::string> out;
    // The requested type is a bit mask: 48 lists services of type 16 or 32, and 0 lists none.
    // displayNames_ holds the service name as spelled when it was added, not the configured
    // display name.
    for (const auto& [key, s] : manager_.services_)
      if (s.config.serviceType & serviceType) out.push_back(manager_.displayNames_[key]);
    return out;
  }

  Result<std::unique_ptr<Service>> openService(const std::string& name, uint32_t) override {
    std::lock_guard lock(manager_.mutex_);
    auto it = manager_.services_.find(foldCase(name));
    if (it == manager_.services_.end())
      return std::unexpected(notFoundError("The specified service does not exist as an installed service.", 1060));
    if (it->second.failOpen) return fail("Access is denied.", 5);
    return std::make_unique<SimServiceHandle>(manager_, it->first);
  }

  Result<std::unique_ptr<Service>> createService(const ServiceCreateParams& p) override {
    std::lock_guard lock(manager_.mutex_);
    // Logged before the checks, so a refused or duplicate create still shows in calls().
    manager_.calls_.push_back("create " + p.serviceName + " start=" + std::to_string(p.startType) + " type=" +
                              std::to_string(p.serviceType) + " bin=" + p.binaryPathName + " display=" + p.displayName);
    if (manager_.failCreate) return fail("Access is denied.", 5);
    std::string key = foldCase(p.serviceName);
    // The key is folded, so a name that differs only in case counts as a duplicate.
    if (manager_.services_.count(key)) return fail("The specified service already exists.", 1073);
    SimServiceManager::SimService s;
    s.config.serviceType = p.serviceType;
    s.config.startType = p.startType;
    s.config.errorControl = p.errorControl;
    s.config.binaryPathName = p.binaryPathName;
    s.config.loadOrderGroup = p.loadOrderGroup;
    s.config.dependencies = p.dependencies;
    s.config.serviceStartName = p.serviceStartName.empty() ? "LocalSystem" : p.serviceStartName;
    s.config.displayName = p.displayName.empty() ? p.serviceName : p.displayName;
    manager_.services_[key] = s;
    manager_.displayNames_[key] = p.serviceName;
    return std::make_unique<SimServiceHandle>(manager_, key);
  }

 private:
  SimServiceManager& manager_;
};

Result<std::unique_ptr<ServiceManagerConnection>> SimServiceManager::connect(uint32_t) {
  std::lock_guard lock(mutex_);
  // Logged before the switch is tested, so failed attempts count too.
  calls_.push_back("connect");
  if (failConnect) return fail("Access is denied.", 5);
  return std::make_unique<SimServiceConnection>(*this);
}

void SimServiceManager::addService(const std::string& name, SimService service) {
  std::lock_guard lock(mutex_);
  std::string key = foldCase(name);
  // Replaces the whole state, failure switches included; open handles on that name see the new
  // state at their next call.
  services_[key] = std::move(service);
  displayNames_[key] = name;
}

const SimServiceManager::SimService* SimServiceManager::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // Map entries do not move, so the pointer survives adding or removing other services.
  auto it = services_.find(foldCase(name));
  return it == services_.end() ? nullptr : &it->second;
}

std::vector<std::string> SimServiceManager::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, name] : displayNames_) out.push_back(name);
  return out;
}

std::vector<std::string> SimServiceManager::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace pvx
