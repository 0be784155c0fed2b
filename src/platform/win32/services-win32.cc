/*
 * Reads, creates, changes and deletes Windows services through the service control manager.
 * Control runs from makeServiceManager() to connect(), then to a connection that lists, opens or
 * creates services, and from there to an object for the single service; each of the last two owns
 * its handle. The access asked for when a handle is opened decides which later calls on it
 * succeed. Queries share one helper that grows a buffer, and their results are copied into strings
 * before that buffer goes.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/win32/backends.h"
#include "platform/win32/win32_util.h"

namespace pvx::win32 {
namespace {

// The error of the call that just failed, captured before anything else runs.
std::unexpected<Error> lastError() { return std::unexpected(win32Error(GetLastError())); }

// An optional text argument: nullptr for "none" or "no change".
const wchar_t* orNull(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

// A double-zero-terminated list as the dependency arguments take it; empty for no list.
std::wstring multiString(const std::vector<std::string>& items) {
  std::wstring out;
  for (const auto& item : items) {
    out += widen(item);
    out.push_back(L'\0');
  }
  // The second zero ends the list: "a" and "b" become a\0b\0\0. No items leave the text empty,
  // which orNull() then turns into a null pointer.
  if (!out.empty()) out.push_back(L'\0');
  return out;
}

std::vector<std::string> readMultiString(const wchar_t* list) {
  std::vector<std::string> out;
  // Each step skips a text and its zero, and an empty text marks the end. A null list gives no
  // items.
  for (const wchar_t* p = list; p && *p; p += wcslen(p) + 1) out.push_back(narrow(p));
  return out;
}

std::string readText(const wchar_t* text) { return text ? narrow(text) : std::string(); }

// Calls a query that reports the size it needs, growing the buffer until the
// answer fits. The buffer is of 8-byte units so the structures in it are aligned.
template <class Query>
Result<std::vector<uint64_t>> queryGrowing(Query query) {
  // Starts with 64 units, 512 bytes, so short answers need only one call.
  std::vector<uint64_t> buffer(64);
  for (;;) {
    DWORD needed = 0;
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(uint64_t));
    if (query(reinterpret_cast<BYTE*>(buffer.data()), size, &needed)) return buffer;
    // Taken right after the failed call, before another call can replace it.
    DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER && code != ERROR_MORE_DATA) return std::unexpected(win32Error(code));
    // Rounds up to whole units: 513 bytes need 65 units, since 64 hold only 512.
    size_t units = (static_cast<size_t>(needed) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    // At least doubling makes sure that each attempt has more room. This matters for the service
    // list, where needed counts only the bytes of the entries still to come, not those of the
    // whole list; 65 units after a first attempt with 64 therefore become 128.
    buffer.resize(std::max(units, buffer.size() * 2));
  }
}

class Win32Service : public Service {
 public:
  explicit Win32Service(ScHandle handle) : handle_(std::move(handle)) {}

  Result<ServiceConfig> queryConfig() override {
    auto buffer = queryGrowing([&](BYTE* data, DWORD size, DWORD* needed) {
      return QueryServiceConfigW(handle_.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data), size, needed);
    });
    if (!buffer) return fail(buffer.error());
    // The texts of the structure lie in the same buffer and are reached by pointers into it, so
    // everything is copied into config before buffer is destroyed.
    const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer->data());
    ServiceConfig config;
    config.serviceType = c->dwServiceType;
    config.startType = c->dwStartType;
    config.errorControl = c->dwErrorControl;
    config.binaryPathName = readText(c->lpBinaryPathName);
    config.loadOrderGroup = readText(c->lpLoadOrderGroup);
    config.tagId = c->dwTagId;
    config.dependencies = readMultiString(c->lpDependencies);
    config.serviceStartName = readText(c->lpServiceStartName);
    config.displayName = readText(c->lpDisplayName);
    return config;
  }

  Result<std::string> queryDescription() override {
    auto buffer = queryConfig2(SERVICE_CONFIG_DESCRIPTION);
    if (!buffer) return fail(buffer.error());
    // A service without a description has a null pointer here, which readText() turns into an
    // empty string.
    return readText(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer->data())->lpDescription);
  }

  Result<bool> queryDelayedAutoStart() override {
    auto buffer = queryConfig2(SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
    if (!buffer) return fail(buffer.error());
    return reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(buffer->data())->fDelayedAutostart != FALSE;
  }

  Result<uint32_t> querySidType() override {
    auto buffer = queryConfig2(SERVICE_CONFIG_SERVICE_SID_INFO);
    if (!buffer) return fail(buffer.error());
    return static_cast<uint32_t>(reinterpret_cast<const SERVICE_SID_INFO*>(buffer->data())->dwServiceSidType);
  }

  // Empty texts and an empty dependency list are passed as null, which Windows takes as no change.
  // This call can therefore replace them but not clear them. The tag is not asked for.
  Status changeConfig(const ServiceChangeParams& p) override {
    std::wstring binaryPath = widen(p.binaryPathName), group = widen(p.loadOrderGroup),
                 dependencies = multiString(p.dependencies), account = widen(p.serviceStartName),
                 password = widen(p.password), displayName = widen(p.displayName);
    if (!ChangeServiceConfigW(handle_.get(), p.serviceType, p.startType, p.errorControl, orNull(binaryPath),
                              orNull(group), nullptr, orNull(dependencies), orNull(account), orNull(password),
                              orNull(displayName)))
      return lastError();
    return ok();
  }

  Status changeSidType(uint32_t sidType) override {
    SERVICE_SID_INFO info{sidType};
    return changeConfig2(SERVICE_CONFIG_SERVICE_SID_INFO, &info);
  }

  Status changeDelayedAutoStart(bool delayed) override {
    SERVICE_DELAYED_AUTO_START_INFO info{delayed ? TRUE : FALSE};
    return changeConfig2(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
  }

  Status changeDescription(const std::string& description) override {
    // A null description leaves the current one; an empty text would erase it.
    std::wstring text = widen(description);
    // The structure wants a writable pointer, hence data(), and it only borrows the text, which
    // must live until changeConfig2() returns.
    SERVICE_DESCRIPTIONW info{description.empty() ? nullptr : text.data()};
    return changeConfig2(SERVICE_CONFIG_DESCRIPTION, &info);
  }

  Status remove() override {
    // Only marks the service for deletion: it disappears once it has stopped and the open handles
    // to it, this object's included, are closed.
    if (!DeleteService(handle_.get())) return lastError();
    return ok();
  }

 private:
  Result<std::vector<uint64_t>> queryConfig2(DWORD level) {
    return queryGrowing([&](BYTE* data, DWORD size, DWORD* needed) {
      return QueryServiceConfig2W(handle_.get(), level, data, size, needed);
    });
  }

  Status changeConfig2(DWORD level, void* info) {
    if (!ChangeServiceConfig2W(handle_.get(), level, info)) return lastError();
    return ok();
  }

  ScHandle handle_;
};

class Win32ServiceConnection : public ServiceManagerConnection {
 public:
  explicit Win32ServiceConnection(ScHandle manager) : manager_(std::move(manager)) {}

  Result<std::vector<std::string>> listServices(uint32_t serviceType, uint32_t serviceState) override {
    // Each attempt starts over from the first service, so a list that grew
    // between two attempts is still read whole.
    DWORD count = 0;
    auto buffer = queryGrowing([&](BYTE* data, DWORD size, DWORD* needed) {
      DWORD resume = 0;
      count = 0;
      return EnumServicesStatusExW(manager_.get(), SC_ENUM_PROCESS_INFO, serviceType, serviceState, data, size, needed,
                                   &count, &resume, nullptr);
    });
    if (!buffer) return fail(buffer.error());
    // The fixed-size entries stand at the front of the buffer, and their names lie further on in
    // it, so the names are copied out here.
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer->data());
    std::vector<std::string> names;
    names.reserve(count);
    for (DWORD i = 0; i < count; ++i) names.push_back(readText(entries[i].lpServiceName));
    return names;
  }

  Result<std::unique_ptr<Service>> openService(const std::string& name, uint32_t access) override {
    ScHandle service(OpenServiceW(manager_.get(), widen(name).c_str(), access));
    if (!service) return lastError();
    return std::make_unique<Win32Service>(std::move(service));
  }

  Result<std::unique_ptr<Service>> createService(const ServiceCreateParams& p) override {
    std::wstring name = widen(p.serviceName), displayName = widen(p.displayName), binaryPath = widen(p.binaryPathName),
                 group = widen(p.loadOrderGroup), dependencies = multiString(p.dependencies),
                 account = widen(p.serviceStartName), password = widen(p.password);
    // Unlike in changeConfig(), null here means "none": without an account the service runs as
    // LocalSystem. The binary path is passed as it is because a new service must have one. The
    // handle carries desiredAccess, which limits what the returned object can do.
    ScHandle service(CreateServiceW(manager_.get(), name.c_str(), orNull(displayName), p.desiredAccess, p.serviceType,
                                    p.startType, p.errorControl, binaryPath.c_str(), orNull(group), nullptr,
                                    orNull(dependencies), orNull(account), orNull(password)));
    if (!service) return lastError();
    return std::make_unique<Win32Service>(std::move(service));
  }

 private:
  ScHandle manager_;
};

class Win32ServiceManager : public ServiceManager {
 public:
  Result<std::unique_ptr<ServiceManagerConnection>> connect(uint32_t access) override {
    // The null names stand for the local machine and its active service database.
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, access));
    if (!manager) return lastError();
    return std::make_unique<Win32ServiceConnection>(std::move(manager));
  }
};

}  // namespace

std::unique_ptr<ServiceManager> makeServiceManager() { return std::make_unique<Win32ServiceManager>(); }

}  // namespace pvx::win32
