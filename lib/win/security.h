// Security of files and folders, accounts and the process token:
// security descriptors written in SDDL, protected access lists applied to a
// path (SetNamedSecurityInfo) and read back, account names and SIDs, the
// process token's elevation, and named mutexes.
//
// The emulated host keeps each path's owner and access list in its folder
// (security/), since this machine's files carry no Windows access lists; the
// access lists are recorded, not enforced. Accounts come from this machine's
// user database: uid N is S-1-5-21-1000-1000-1000-<1000+N>, root the local
// system account. The process token is elevated when the process runs as root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace win {

constexpr uint32_t kErrorNoneMapped = 1332;      // no mapping between account names and SIDs
constexpr uint32_t kErrorInvalidSid = 1337;      // the SID structure is invalid
constexpr uint32_t kErrorObjectNotFound = 4312;  // the object identifier does not represent a valid object

// Well-known SIDs.
inline constexpr std::string_view kSidLocalSystem = "S-1-5-18";
inline constexpr std::string_view kSidLocalService = "S-1-5-19";
inline constexpr std::string_view kSidNetworkService = "S-1-5-20";
inline constexpr std::string_view kSidAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kSidInteractive = "S-1-5-4";

struct Ace {
  char type = 'A';    // 'A' allow, 'D' deny
  std::string flags;  // "OICI", "" …
  std::string rights;  // "FA", "FR", or a number
  std::string sid;     // always the SID text, aliases resolved
  bool operator==(const Ace&) const = default;
};

struct SecurityDescriptor {
  std::string owner;               // empty: not given
  bool hasDacl = false;
  bool daclProtected = false;      // "P": nothing inherited from the parent
  std::vector<Ace> dacl;
  bool operator==(const SecurityDescriptor&) const = default;
};

// ConvertStringSecurityDescriptorToSecurityDescriptorW: "O:", "G:" and "D:"
// parts, the aliases SY, BA, IU, LS, NS, WD, AU. A malformed text fails with
// ERROR_INVALID_PARAMETER (87), an unknown SID with ERROR_NONE_MAPPED (1332).
base::Result<SecurityDescriptor> ParseSDDL(std::string_view text);
// The descriptor written back as SDDL.
std::string FormatSDDL(const SecurityDescriptor& sd);

// ConvertStringSidToSidW's check: "S-1-…" with numeric parts; else
// ERROR_INVALID_SID (1337).
base::Status ValidateSid(std::string_view text);

// SetNamedSecurityInfoW on a file or folder: with owner non-empty, sets the
// owner; with dacl, replaces the access list (protected when the descriptor
// says so). A path that does not exist fails with ERROR_FILE_NOT_FOUND.
base::Status SetNamedSecurityInfo(const std::string& path, const std::string& owner,
                                  const SecurityDescriptor* dacl);
// GetNamedSecurityInfoW: owner and access list; a path never set has the
// owner of the file on this machine and no recorded list.
base::Result<SecurityDescriptor> GetNamedSecurityInfo(const std::string& path);

struct Account {
  std::string sid;
  std::string domain;  // "NT AUTHORITY", "BUILTIN", or the computer's name
  std::string name;
};
// LookupAccountNameW on the local machine: "SYSTEM", "Administrators",
// "LOCAL SERVICE", "NETWORK SERVICE" (with or without their domain), or a
// user of this machine; anything else fails with ERROR_NONE_MAPPED.
base::Result<Account> LookupAccountName(std::string_view name);
// The profile folder of an account (its home folder here).
base::Result<std::string> ProfileFolder(std::string_view name);

// Whether the process token is elevated (TokenElevation).
bool TokenElevated();

// What a named mutex is one of. Windows keeps a "Global\" name once for the
// whole machine and any other once per session. Here the emulated host (its
// folder) is both; where the process changes the real network of its
// namespace (the Linux backend), the machine is also that namespace, whose
// filter and routes belong to it alone, and the resolver file it writes,
// which namespaces without one of their own share.
struct MutexScope {
  std::string hostDir;     // the emulated host's folder
  bool network = false;    // the network namespace the process runs in
  std::string resolvConf;  // the resolver file; "" for none
  // The root-only folder where the resolver's lock lives.
  std::string lockDir = "/run/jux";
};
// The scope of a name in this process.
MutexScope ScopeOf(std::string_view name);

// A named mutex held by this process until the object goes (CreateMutexW
// with initial ownership): every part of its scope, or none. A part that
// another process holds: ERROR_ALREADY_EXISTS. The error's own text
// (Text()) names the part that failed, its cause says why.
class NamedMutex {
 public:
  static base::Result<std::unique_ptr<NamedMutex>> Create(std::string_view name);
  static base::Result<std::unique_ptr<NamedMutex>> Create(std::string_view name,
                                                          const MutexScope& scope);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

 private:
  NamedMutex() = default;
  // What lets each part go, in the order taken; run in reverse.
  std::vector<std::function<void()>> letGo_;
};

}  // namespace win
