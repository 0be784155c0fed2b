#pragma once
// What Windows Installer keeps of an installed product besides its Uninstall
// entry: its registration (the product, its features, the clients of its
// components, its upgrade code) and the cached copy of its package. Moved with
// the product, they keep it a product on the new machine, which Windows
// Installer can repair and remove.

#include <optional>
#include <string>
#include <string_view>

#include "inventory/records.h"
#include "platform/machine.h"

namespace pvx {

// The packed form Windows Installer names its keys with: "{6F1D2C0A-8E4B-4C57-
// 9B7E-1A2B3C4D5E6F}" gives "A0C2D1F6B4E875C4B9E7A1B2C3D4E5F6" (the first three
// groups reversed, the bytes of the last two with their digits swapped), in
// upper case. Nothing for a text that is no GUID in braces.
std::optional<std::string> packedGuid(std::string_view guid);

// Adds the machine-wide registration of the product to values, all below
// HKEY_LOCAL_MACHINE\SOFTWARE: the keys Classes\Installer\Products\<packed>,
// Classes\Installer\Features\<packed> and the product's key in the
// Installer\UserData\S-1-5-18\Products folder, whole; of the upgrade codes
// (Classes\Installer\UpgradeCodes, and the Installer\UpgradeCodes folder where
// Wine keeps them) and of the components (Installer\UserData\S-1-5-18\Components)
// only the values named after the product.
// Returns the path of the cached package (its InstallProperties' LocalPackage)
// when one is named. Keys that cannot be read are skipped.
// A product installed for the user alone (not registered for the machine but
// below userSid's Installer\UserData) adds its per-user registration instead:
// HKEY_CURRENT_USER\Software\Microsoft\Installer\Products\<packed> and
// Features\<packed> whole, of its UpgradeCodes only the values named after it,
// and below HKEY_LOCAL_MACHINE the product's key in the Products folder of
// Installer\UserData\<userSid> and its values of that user's Components. The restore puts this
// machine's user's SID in place of userSid. Products assigned by a policy
// (Installer\Managed) are left alone. A product registered for neither adds nothing.
std::optional<std::string> captureInstallerRegistration(Registry& registry, const std::string& productCode,
                                                        ValueMap& values, const std::string& userSid = "");

}  // namespace pvx
