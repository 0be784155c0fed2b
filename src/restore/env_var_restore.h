#pragma once
// The restore of an environment variable from the loaded archive, best effort
// as every item's.

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/machine.h"
#include "restore/reg_filter.h"
#include "restore/restore_context.h"
#include "zip/zip_reader.h"

namespace pvx {

// The variable (a listed key: NAME for the machine's, "HKCU:NAME" for the
// user's) as this machine holds it, when it is a string (type 1 or 2).
std::optional<RegStringValue> currentVariable(Machine& machine, const std::string& envKey);

// An environment variable: its "envvar.reg" imported; a list variable (see
// isListVariable) this machine has already gets the fingerprint's entries it
// lacks added to its own, and the merged value goes to rc's observer as a note. Fails, and logs, when
// the import fails; an item without "envvar.reg" has nothing to import.
Status restoreEnvVar(const RestoreContext& rc, const ZipReader& zip, const std::string& envKey,
                     const std::string& subFolder);

}  // namespace pvx
