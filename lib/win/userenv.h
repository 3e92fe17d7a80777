// The computer's name (GetComputerNameExW, ComputerNameDnsHostname) and the
// current user's roaming application-data folder (SHGetKnownFolderPath of
// FOLDERID_RoamingAppData). The emulated host answers from the real host
// name and from APPDATA.
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.h"

namespace win {

// The DNS host name of the computer.
base::Result<std::string> ComputerName();

// The roaming application-data folder; none when APPDATA is unset or empty
// (a service account without a profile, for instance).
std::optional<std::string> RoamingAppData();

}  // namespace win
