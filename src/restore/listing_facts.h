#pragma once
// What the restore listing tells of each item: what restoring it writes on
// this machine, and what the machine has already that it would change.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint/layout.h"
#include "platform/machine.h"
#include "zip/zip_reader.h"

namespace pvx {

// What the listing tells of one item besides its name.
struct ItemFacts {
  std::vector<std::string> Writes;    // what restoring it writes on this machine, a line each
  std::vector<std::string> Warnings;  // what this machine has already that restoring it changes
};

// The facts of every item of the manifest, by form field and listed name. An
// item whose metadata cannot be read gets what its entries alone tell; nothing
// here fails.
std::map<std::pair<std::string, std::string>, ItemFacts> describeItems(Machine& machine, const BackupManifest& manifest,
                                                                       const ZipReader& zip);

// "2026-12-15T19:30:26Z" as "2026-12-15 19:30:26 UTC"; any other text as it is.
std::string createdText(const std::string& created);

}  // namespace pvx
