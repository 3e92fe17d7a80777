/*
 * Turns Windows error codes into the system's wording and into error values that carry the code
 * beside the text. Error builds such a value from Message, and CodeOf gets the code back out
 * through whatever wraps it. The text is for people and the code for decisions, so wrapping may
 * change the one without losing the other.
 */
#include "lib/win/win_errors.h"

#include <fmt/format.h>

namespace win {

std::string Message(uint32_t code) {
  // Two labels of equal value do not compile, so a code listed here by number has to lose that
  // line when a named constant for it is added.
  switch (code) {
    case kNoError:
      return "The operation completed successfully.";
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case 112:  // ERROR_DISK_FULL
      return "There is not enough space on the disk.";
    case kErrorInvalidHandle:
      return "The handle is invalid.";
    case 31:  // ERROR_GEN_FAILURE
      return "A device attached to the system is not functioning.";
    case kErrorNotSupported:
      return "The request is not supported.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorInsufficientBuffer:
      return "The data area passed to a system call is too small.";
    case kErrorAlreadyExists:
      // The wording speaks of a file whatever the object is: a second Wintun adapter of the same
      // name reads like this too.
      return "Cannot create a file when that file already exists.";
    case kErrorKeyDeleted:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case kErrorNotFound:
      return "Element not found.";
    case 1060:  // ERROR_SERVICE_DOES_NOT_EXIST
      return "The specified service does not exist as an installed service.";
    case 32:  // ERROR_SHARING_VIOLATION
      return "The process cannot access the file because it is being used by another process.";
    case 1056:  // ERROR_SERVICE_ALREADY_RUNNING
      return "An instance of the service is already running.";
    case 1062:  // ERROR_SERVICE_NOT_ACTIVE
      return "The service has not been started.";
    case 1063:  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
      return "The service process could not connect to the service controller.";
    case 1072:  // ERROR_SERVICE_MARKED_FOR_DELETE
      return "The specified service has been marked for deletion.";
    case 1073:  // ERROR_SERVICE_EXISTS
      return "The specified service already exists.";
    case 1053:  // ERROR_SERVICE_REQUEST_TIMEOUT
      return "The service did not respond to the start or control request in a timely fashion.";
    case 1061:  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
      return "The service cannot accept control messages at this time.";
    case 1067:  // ERROR_PROCESS_ABORTED
      return "The process terminated unexpectedly.";
    case 1392:  // ERROR_FILE_CORRUPT
      return "The file or directory is corrupted and unreadable.";
    case 740:  // ERROR_ELEVATION_REQUIRED
      return "The requested operation requires elevation.";
    case kErrorTimeout:
      return "This operation returned because the timeout period expired.";
    case kErrorUnsupportedType:
      return "Data of this type is not supported.";
    case 1332:
      return "No mapping between account names and security IDs was done.";
    case 1337:
      return "The security ID structure is invalid.";
    case 4312:
      return "The object identifier does not represent a valid object.";
    case kErrorObjectAlreadyExists:
      return "The object already exists.";
    case kDnsErrorRcodeServerFailure:
      return "DNS server failure.";
    case kDnsErrorRcodeNameError:
      return "DNS name does not exist.";
    case kDnsInfoNoRecords:
      return "No records found for given DNS query.";
    // The platform's codes have the top bit set, so the code must stay unsigned to print as a
    // positive number if it falls through to the default.
    case kFwpErrFilterNotFound:
      return "The filter does not exist.";
    case kFwpErrProviderNotFound:
      return "The provider does not exist.";
    case kFwpErrSublayerNotFound:
      return "The sublayer does not exist.";
    case kFwpErrAlreadyExists:
      return "An object with that GUID or LUID already exists.";
    default:
      // Printed in decimal: 0x80320001, which has no case, reads "winapi error #2150760449".
      return fmt::format("winapi error #{}", code);
  }
}

base::Error Error(uint32_t code) { return base::Error::New(Message(code)).WithDetail(Errno{code}); }

// kNoError here means that no Windows code was found, not that err is a success: a plain text
// error gives it as well. Test err itself to learn whether something failed.
uint32_t CodeOf(const base::Error& err) {
  const Errno* e = base::As<Errno>(err);
  return e ? e->code : kNoError;
}

}  // namespace win
