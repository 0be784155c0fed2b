/*
 * Turns inventory records into JSON and back, and joins and splits the "key|value" names under
 * which registry values are kept. Writing nests the smaller records' toJson inside the larger
 * ones'. Reading uses the same member names, so a name changed on one side must change on the
 * other. A read stops at the first failure and passes its Status up, leaving in out what was read
 * until then. NameAt is not part of the JSON, so entries read back do not get it from there.
 */
#include "inventory/records.h"

namespace pvx {
namespace {

void putIfNotEmpty(OrderedJson& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

// Keeps "no map" apart from "a map with nothing in it": the first is written as null, the second
// as {}, and readOptionalMap tells them apart again.
OrderedJson optionalMap(const std::optional<ValueMap>& map) { return map ? toJson(*map) : OrderedJson(nullptr); }

// Drops both cases, unlike optionalMap, so an empty map written this way reads back as no map.
void putMapIfNotEmpty(OrderedJson& obj, const char* key, const std::optional<ValueMap>& map) {
  if (map && !map->empty()) obj[key] = toJson(*map);
}

// A missing or null member leaves out as it was.
Status readOptionalMap(const nlohmann::json& json, const char* name, std::optional<ValueMap>& out) {
  const nlohmann::json* v = jsonMember(json, name);
  if (!v || v->is_null()) return ok();
  ValueMap map;
  Status s = fromJson(*v, map);
  // Stored before the status is returned, so the entries read ahead of a failure are kept.
  out = std::move(map);
  return s;
}

Status readMap(const nlohmann::json& json, const char* name, ValueMap& out) {
  const nlohmann::json* v = jsonMember(json, name);
  if (!v || v->is_null()) return ok();
  return fromJson(*v, out);
}

// null passes as a record, so that only a value of another kind, such as a list or a number, is
// refused.
Status objectExpected(const nlohmann::json& json, const char* type) {
  if (json.is_object() || json.is_null()) return ok();
  return fail(std::string("a ") + type + " record should be an object, not " + json.type_name());
}

// Evaluates the expression once and returns its Status from the calling function on failure, so it
// fits only functions that return Status. The do/while makes it a single statement, usable after
// an if without braces.
#define PVX_TRY(expr)   \
  do {                  \
    Status _s = (expr); \
    if (!_s) return _s; \
  } while (0)

}  // namespace

OrderedJson toJson(const RegistryValueEntry& entry) {
  OrderedJson obj;
  obj["valueType"] = entry.ValueType;
  obj["valueHex"] = entry.ValueHex;
  return obj;
}

std::pair<std::string, RegistryValueEntry> keyedValue(const std::string& fullKeyName, const std::string& valueName,
                                                      RegistryValueEntry entry) {
  // The position of the value's name in the joined text. For the key "HKCU\\A", 6 characters long,
  // the bar is at 6 and the name begins at 7.
  entry.NameAt = fullKeyName.size() + 1;
  return {fullKeyName + "|" + valueName, std::move(entry)};
}

// Undoes keyedValue. Key and value names may themselves hold a bar, so the position in the entry
// is used first and the text is searched only when that does not fit. The two views point into
// valueKey and are valid only as long as its text is.
std::optional<std::pair<std::string_view, std::string_view>> splitValueKey(std::string_view valueKey,
                                                                           const RegistryValueEntry& entry) {
  size_t bar = std::string_view::npos;
  // NameAt may equal the size: "K|" with NameAt 2 is the unnamed value of K. Checking for the bar
  // itself rejects a position that belongs to another text.
  if (entry.NameAt > 0 && entry.NameAt <= valueKey.size() && valueKey[entry.NameAt - 1] == '|') {
    bar = entry.NameAt - 1;
  } else {
    bar = valueKey.find('|');
    // Without a position only a single bar is certain: "A|b" splits, but "A|b|c" could be cut in
    // two places and gives nullopt.
    if (bar == std::string_view::npos || valueKey.find('|', bar + 1) != std::string_view::npos) return std::nullopt;
  }
  return std::pair{valueKey.substr(0, bar), valueKey.substr(bar + 1)};
}

OrderedJson toJson(const ValueMap& map) {
  // A default-made value would be null; starting from an object lets an empty map come out as {}.
  OrderedJson obj = OrderedJson::object();
  for (const auto& [key, entry] : map) obj[key] = toJson(entry);
  return obj;
}

OrderedJson toJson(const AppRegLocation& location) {
  OrderedJson obj;
  obj["fullKeyPath"] = location.FullKeyPath;
  obj["subKeyValues"] = toJson(location.SubKeyValues);
  return obj;
}

OrderedJson toJson(const InstalledApp& app) {
  OrderedJson obj;
  obj["keyPath"] = app.KeyPath;
  obj["displayName"] = app.DisplayName;
  putIfNotEmpty(obj, "publisher", app.Publisher);
  putIfNotEmpty(obj, "displayVersion", app.DisplayVersion);
  putIfNotEmpty(obj, "installLocation", app.InstallLocation);
  putIfNotEmpty(obj, "uninstallString", app.UninstallString);
  putIfNotEmpty(obj, "displayIcon", app.DisplayIcon);
  putIfNotEmpty(obj, "filesFolder", app.FilesFolder);
  obj["subKeyValues"] = optionalMap(app.SubKeyValues);
  OrderedJson locations = OrderedJson::array();
  for (const auto& l : app.RegistryLocations) locations.push_back(toJson(l));
  // An empty list is written as null, which fromJson reads as no locations.
  obj["registryLocations"] = app.RegistryLocations.empty() ? OrderedJson(nullptr) : locations;
  obj["extraRegistry"] = optionalMap(app.ExtraRegistry);
  if (!app.DataFolders.empty()) {
    OrderedJson folders = OrderedJson::array();
    for (const auto& f : app.DataFolders) {
      OrderedJson folder;
      folder["root"] = f.Root;
      folder["below"] = f.Below;
      folder["path"] = f.Path;
      folders.push_back(std::move(folder));
    }
    obj["dataFolders"] = std::move(folders);
  }
  return obj;
}

OrderedJson toJson(const ServiceInfo& service) {
  OrderedJson obj;
  obj["displayName"] = service.DisplayName;
  obj["binaryPathName"] = service.BinaryPath;
  obj["startType"] = service.StartType;
  obj["subKeyValues"] = toJson(service.SubKeyValues);
  // Left out when empty, whereas an application always has the member, as null if need be.
  putMapIfNotEmpty(obj, "extraRegistry", service.ExtraRegistry);
  return obj;
}

OrderedJson toJson(const ScheduledTaskInfo& task) {
  OrderedJson obj;
  obj["name"] = task.Name;
  obj["path"] = task.Path;
  obj["triggers"] = task.Triggers;
  obj["subKeyValues"] = toJson(task.SubKeyValues);
  putMapIfNotEmpty(obj, "extraRegistry", task.ExtraRegistry);
  return obj;
}

Status fromJson(const nlohmann::json& json, RegistryValueEntry& out) {
  PVX_TRY(objectExpected(json, "RegistryValueEntry"));
  PVX_TRY(readJsonUint32(json, "valueType", out.ValueType));
  return readJsonString(json, "valueHex", out.ValueHex);
}

// Adds to out without clearing it: a key already there is overwritten and the others stay. null
// adds nothing.
Status fromJson(const nlohmann::json& json, ValueMap& out) {
  if (json.is_null()) return ok();
  if (!json.is_object()) return fail(std::string("registry values should be an object, not ") + json.type_name());
  for (auto it = json.begin(); it != json.end(); ++it) {
    RegistryValueEntry entry;
    Status s = fromJson(it.value(), entry);
    // Stored before the status is checked, so the entry that failed is kept with whatever part of
    // it was read.
    out[it.key()] = entry;
    if (!s) return s;
  }
  return ok();
}

// Locations and folders are appended, so out should start empty, or a second read doubles them.
Status fromJson(const nlohmann::json& json, InstalledApp& out) {
  PVX_TRY(objectExpected(json, "InstalledApp"));
  PVX_TRY(readJsonString(json, "keyPath", out.KeyPath));
  PVX_TRY(readJsonString(json, "displayName", out.DisplayName));
  PVX_TRY(readJsonString(json, "publisher", out.Publisher));
  PVX_TRY(readJsonString(json, "displayVersion", out.DisplayVersion));
  PVX_TRY(readJsonString(json, "installLocation", out.InstallLocation));
  PVX_TRY(readJsonString(json, "uninstallString", out.UninstallString));
  PVX_TRY(readJsonString(json, "displayIcon", out.DisplayIcon));
  PVX_TRY(readJsonString(json, "filesFolder", out.FilesFolder));
  PVX_TRY(readOptionalMap(json, "subKeyValues", out.SubKeyValues));
  if (const nlohmann::json* locs = jsonMember(json, "registryLocations"); locs && !locs->is_null()) {
    if (!locs->is_array()) return fail("registryLocations should be a list, not " + std::string(locs->type_name()));
    for (const auto& l : *locs) {
      AppRegLocation loc;
      PVX_TRY(objectExpected(l, "AppRegLocation"));
      PVX_TRY(readJsonString(l, "fullKeyPath", loc.FullKeyPath));
      Status s = readMap(l, "subKeyValues", loc.SubKeyValues);
      // Appended before the status is checked, so a location whose values fail halfway is still
      // kept.
      out.RegistryLocations.push_back(std::move(loc));
      if (!s) return s;
    }
  }
  PVX_TRY(readOptionalMap(json, "extraRegistry", out.ExtraRegistry));
  if (const nlohmann::json* folders = jsonMember(json, "dataFolders"); folders && !folders->is_null()) {
    if (!folders->is_array()) return fail("dataFolders should be a list, not " + std::string(folders->type_name()));
    for (const auto& f : *folders) {
      AppDataFolder folder;
      // Unlike a location's values, a failure here returns before the append, so a half-read
      // folder is not kept.
      PVX_TRY(objectExpected(f, "AppDataFolder"));
      PVX_TRY(readJsonString(f, "root", folder.Root));
      PVX_TRY(readJsonString(f, "below", folder.Below));
      PVX_TRY(readJsonString(f, "path", folder.Path));
      out.DataFolders.push_back(std::move(folder));
    }
  }
  return ok();
}

Status fromJson(const nlohmann::json& json, ServiceInfo& out) {
  PVX_TRY(objectExpected(json, "ServiceInfo"));
  PVX_TRY(readJsonString(json, "displayName", out.DisplayName));
  PVX_TRY(readJsonString(json, "binaryPathName", out.BinaryPath));
  PVX_TRY(readJsonUint32(json, "startType", out.StartType));
  // A null here leaves the map as it was, while a null extraRegistry leaves the optional without a
  // value if it had none.
  PVX_TRY(readMap(json, "subKeyValues", out.SubKeyValues));
  return readOptionalMap(json, "extraRegistry", out.ExtraRegistry);
}

Status fromJson(const nlohmann::json& json, ScheduledTaskInfo& out) {
  PVX_TRY(objectExpected(json, "ScheduledTaskInfo"));
  PVX_TRY(readJsonString(json, "name", out.Name));
  PVX_TRY(readJsonString(json, "path", out.Path));
  PVX_TRY(readJsonString(json, "triggers", out.Triggers));
  PVX_TRY(readMap(json, "subKeyValues", out.SubKeyValues));
  return readOptionalMap(json, "extraRegistry", out.ExtraRegistry);
}

}  // namespace pvx
