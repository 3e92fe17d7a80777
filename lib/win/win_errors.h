// Error codes of the registry, IP Helper's interface, route and address
// calls, the DNS client and the filtering platform, beyond the common ones of
// iphelper_tables.h; and the error value that carries one.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/win/iphelper_tables.h"

namespace win {

// WaitForSingleObject's answers.
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;

constexpr uint32_t kErrorFileNotFound = 2;  // no such key, value or interface
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorGenFailure = 31;  // the system below refused the change
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorKeyDeleted = 1018;
constexpr uint32_t kErrorTimeout = 1460;
constexpr uint32_t kErrorUnsupportedType = 1630;
constexpr uint32_t kErrorObjectAlreadyExists = 5010;
constexpr uint32_t kDnsErrorRcodeServerFailure = 9002;
constexpr uint32_t kDnsErrorRcodeNameError = 9003;  // the name does not exist
constexpr uint32_t kDnsInfoNoRecords = 9501;        // the name has no record of the type

// The filtering platform's own codes (FWP_E_*).
constexpr uint32_t kFwpErrFilterNotFound = 0x80320003;
constexpr uint32_t kFwpErrProviderNotFound = 0x80320005;
constexpr uint32_t kFwpErrSublayerNotFound = 0x80320007;
constexpr uint32_t kFwpErrAlreadyExists = 0x80320009;

// The detail a Windows failure carries: base::As<win::Errno>(err) finds it
// through any wrapping, so that code which tolerates a failure compares the
// code, never the text.
struct Errno {
  uint32_t code = 0;
};

// A failure of a Windows call: reads as the system's message for the code
// ("Element not found.") and carries the code as its Errno detail.
base::Error Error(uint32_t code);
// The system's English message for a code, as FormatMessage gives it without
// the line break; "winapi error #N" for a code it does not know.
std::string Message(uint32_t code);
// The first code along err's chain; kNoError when it carries none.
uint32_t CodeOf(const base::Error& err);

}  // namespace win
