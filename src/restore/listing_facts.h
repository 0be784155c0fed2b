#pragma once
// What the restore listing tells of each item: what restoring it writes on
// this machine, and what the machine has already that it would change.

#include <map>
#include <string>
#include <utility>

#include "fingerprint/layout.h"
#include "platform/machine.h"
#include "web/restore_pages.h"
#include "zip/zip_reader.h"

namespace pvx {

// The facts of every item of the manifest, by form field and listed name. An
// item whose metadata cannot be read gets what its entries alone tell; nothing
// here fails.
std::map<std::pair<std::string, std::string>, ItemFacts> describeItems(Machine& machine, const BackupManifest& manifest,
                                                                       const ZipReader& zip);

// "2026-12-15T19:30:26Z" as "2026-12-15 19:30:26 UTC"; any other text as it is.
std::string createdText(const std::string& created);

}  // namespace pvx
