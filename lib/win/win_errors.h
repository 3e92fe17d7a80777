// Error codes of the registry, IP Helper's interface and route calls and the
// DNS client, beyond the common ones of iphelper_tables.h.
#pragma once

#include <cstdint>

#include "lib/win/iphelper_tables.h"

namespace win {

constexpr uint32_t kErrorFileNotFound = 2;  // no such key, value or interface
constexpr uint32_t kErrorKeyDeleted = 1018;
constexpr uint32_t kErrorTimeout = 1460;
constexpr uint32_t kErrorUnsupportedType = 1630;
constexpr uint32_t kDnsErrorRcodeServerFailure = 9002;
constexpr uint32_t kDnsErrorRcodeNameError = 9003;  // the name does not exist
constexpr uint32_t kDnsInfoNoRecords = 9501;        // the name has no record of the type

}  // namespace win
