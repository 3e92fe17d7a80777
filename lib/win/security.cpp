/*
 * Keeps an owner and an access list for paths of this machine as SDDL text in the host folder, and
 * translates names and uids into SIDs. A write starts from the path's current descriptor, changes
 * the parts it was given, formats the result and swaps in a new record file. A read finds that
 * record by path and parses it, or falls back on the file's owner. The parser and the formatter
 * have to agree, since one reads what the other stored.
 */
#include "lib/win/security.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/base/digest.h"
#include "lib/base/text.h"
#include "lib/win/host.h"
#include "lib/win/win_errors.h"

namespace win {

namespace {


// Example: uid 1000 gives S-1-5-21-1000-1000-1000-2000. File owners and looked-up users both go
// through here, so their SIDs can be compared.
std::string sidOfUid(uid_t uid) {
  if (uid == 0) return std::string(kSidLocalSystem);
  return fmt::format("S-1-5-21-1000-1000-1000-{}", 1000 + uid);
}

std::optional<std::string> aliasSid(std::string_view a) {
  static const std::pair<std::string_view, std::string_view> aliases[] = {
      {"SY", kSidLocalSystem},     {"BA", kSidAdministrators}, {"IU", kSidInteractive},
      {"LS", kSidLocalService},    {"NS", kSidNetworkService}, {"WD", "S-1-1-0"},
      {"AU", "S-1-5-11"},
  };
  for (auto [alias, sid] : aliases) {
    if (a == alias) return std::string(sid);
  }
  return std::nullopt;
}

// A SID written in an SDDL text: an alias or a SID of its own.
base::Result<std::string> sddlSid(std::string_view s) {
  if (auto sid = aliasSid(s)) return *sid;
  if (s.starts_with("S-")) {
    // The SID check's own code (1337) is replaced, so callers of the parser see 87 for a malformed
    // SID.
    if (!ValidateSid(s)) return base::Fail(Error(kErrorInvalidParameter));
    return std::string(s);
  }
  // Two capitals have the form of an alias, so ZZ is well written but names nobody (1332), while
  // zz or ZZZ is malformed text (87).
  if (s.size() == 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::isupper(static_cast<unsigned char>(s[1]))) {
    return base::Fail(Error(kErrorNoneMapped));
  }
  return base::Fail(Error(kErrorInvalidParameter));
}

// Hashing turns a path of any length, slashes included, into one flat file name. The path is taken
// as written, so /a and /a/ have separate records.
std::string recordPath(const std::string& path) {
  return HostDir() + "/security/" + base::SHA256Hex(path) + ".sddl";
}

}  // namespace

base::Status ValidateSid(std::string_view text) {
  auto parts = base::Split(text, "-");
  if (parts.size() < 3 || parts[0] != "S") return base::Fail(Error(kErrorInvalidSid));
  for (size_t i = 1; i < parts.size(); i++) {
    // A trailing or doubled dash shows as an empty part: S-1-5- splits into S, 1, 5 and an empty
    // one. Ten digits are enough for the largest 32-bit number, 4294967295.
    if (parts[i].empty() || parts[i].size() > 10 ||
        parts[i].find_first_not_of("0123456789") != std::string::npos) {
      return base::Fail(Error(kErrorInvalidSid));
    }
  }
  if (parts[1] != "1") return base::Fail(Error(kErrorInvalidSid));
  return base::Ok();
}

// Each pass takes a letter and its colon off the front, then that part's value, so the parts may
// come in any order. Empty text gives a descriptor with neither owner nor list.
base::Result<SecurityDescriptor> ParseSDDL(std::string_view text) {
  SecurityDescriptor sd;
  std::string_view rest = text;
  auto bad = [] { return base::Fail(Error(kErrorInvalidParameter)); };
  while (!rest.empty()) {
    if (rest.size() < 2 || rest[1] != ':') return bad();
    char part = rest[0];
    rest.remove_prefix(2);
    if (part == 'O' || part == 'G') {
      // For O:BAD:P the rest is now BAD:P with its colon at 3, so the value is BA and D:P stays
      // for the next pass.
      size_t end = rest.find(':');
      // The next part starts one letter before its colon.
      std::string_view value = end == std::string_view::npos ? rest : rest.substr(0, end - 1);
      ASSIGN_OR_RETURN(std::string sid, sddlSid(value));
      // A group's SID must be valid too, but it is not kept: the descriptor has no field for it.
      if (part == 'O') sd.owner = sid;
      rest.remove_prefix(value.size());
      continue;
    }
    if (part != 'D') return bad();
    sd.hasDacl = true;
    while (!rest.empty() && rest[0] != '(') {
      if (rest[0] == 'P') {
        sd.daclProtected = true;
      } else if (rest[0] != 'A' && rest[0] != 'R' && rest[0] != 'I') {
        break;
      }
      rest.remove_prefix(1);
    }
    while (!rest.empty() && rest[0] == '(') {
      size_t close = rest.find(')');
      if (close == std::string_view::npos) return bad();
      auto fields = base::Split(rest.substr(1, close - 1), ";");
      // (A;OICI;FA;;;SY) splits into A, OICI, FA, two empty fields and SY. The fourth and fifth
      // fields are not stored, and the formatter writes them empty.
      if (fields.size() != 6 || fields[0].size() != 1 || (fields[0] != "A" && fields[0] != "D") ||
          fields[2].empty()) {
        return bad();
      }
      Ace ace;
      ace.type = fields[0][0];
      ace.flags = fields[1];
      ace.rights = fields[2];
      ASSIGN_OR_RETURN(ace.sid, sddlSid(fields[5]));
      sd.dacl.push_back(std::move(ace));
      rest.remove_prefix(close + 1);
    }
  }
  return sd;
}

// SIDs are written in full, so SY comes back as S-1-5-18. An empty list still yields "D:", which
// keeps it distinct from having no list.
std::string FormatSDDL(const SecurityDescriptor& sd) {
  std::string out;
  if (!sd.owner.empty()) out += "O:" + sd.owner;
  if (sd.hasDacl) {
    out += sd.daclProtected ? "D:P" : "D:";
    for (const Ace& a : sd.dacl) {
      out += fmt::format("({};{};{};;;{})", a.type, a.flags, a.rights, a.sid);
    }
  }
  return out;
}

base::Status SetNamedSecurityInfo(const std::string& path, const std::string& owner,
                                  const SecurityDescriptor* dacl) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(Error(kErrorFileNotFound));
  // Starting from the current descriptor lets a call that gives only the owner keep the list, and
  // the other way round.
  ASSIGN_OR_RETURN(SecurityDescriptor cur, GetNamedSecurityInfo(path));
  if (!owner.empty()) {
    RETURN_IF_ERROR(ValidateSid(owner));
    cur.owner = owner;
  }
  if (dacl) {
    // The owner inside the given descriptor is not used; only the owner argument sets it.
    cur.hasDacl = true;
    cur.daclProtected = dacl->daclProtected;
    cur.dacl = dacl->dacl;
  }
  std::error_code ec;
  // The error code is not looked at: without the folder, opening the file below fails and gives
  // access denied.
  std::filesystem::create_directories(HostDir() + "/security", ec);
  std::string rec = recordPath(path);
  std::string tmp = rec + ".tmp";
  {
    // The block closes the stream, and so flushes it, before the rename puts the file in the
    // record's place.
    std::ofstream f(tmp, std::ios::trunc);
    f << path << "\n" << FormatSDDL(cur) << "\n";
    if (!f) return base::Fail(Error(kErrorAccessDenied));
  }
  if (::rename(tmp.c_str(), rec.c_str()) != 0) return base::Fail(Error(kErrorAccessDenied));
  return base::Ok();
}

base::Result<SecurityDescriptor> GetNamedSecurityInfo(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(Error(kErrorFileNotFound));
  std::ifstream f(recordPath(path));
  std::string recorded, sddl;
  // The first line repeats the path, so a record answers only for the exact path it was written
  // for.
  if (f && std::getline(f, recorded) && recorded == path && std::getline(f, sddl)) {
    if (auto sd = ParseSDDL(sddl)) return *sd;
  }
  SecurityDescriptor sd;
  sd.owner = sidOfUid(st.st_uid);
  return sd;
}

// Built-in names are tried first and in any letter case, so a local user named "system" does not
// hide the system account. The result carries the table's spelling: "administrators" returns
// "Administrators".
base::Result<Account> LookupAccountName(std::string_view name) {
  std::string_view bare = name;
  if (size_t slash = bare.rfind('\\'); slash != std::string_view::npos) {
    bare = bare.substr(slash + 1);
  }
  struct Builtin {
    std::string_view name, sid, domain;
  };
  static const Builtin builtins[] = {
      {"SYSTEM", kSidLocalSystem, "NT AUTHORITY"},
      {"LocalSystem", kSidLocalSystem, "NT AUTHORITY"},
      {"Administrators", kSidAdministrators, "BUILTIN"},
      {"LOCAL SERVICE", kSidLocalService, "NT AUTHORITY"},
      {"NETWORK SERVICE", kSidNetworkService, "NT AUTHORITY"},
  };
  for (const Builtin& b : builtins) {
    if (base::EqualFoldASCII(bare, b.name)) {
      return Account{std::string(b.sid), std::string(b.domain), std::string(b.name)};
    }
  }
  std::string n(bare);
  if (n.empty()) return base::Fail(Error(kErrorNoneMapped));
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(n.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) {
    return base::Fail(Error(kErrorNoneMapped));
  }
  // Zero-filled and passed one byte short, so the name stays terminated even when it is cut.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  return Account{sidOfUid(found->pw_uid), base::ToUpperASCII(host), n};
}

// Goes straight to the user database without the built-in table, so "SYSTEM" has a folder only if
// a user has that name.
base::Result<std::string> ProfileFolder(std::string_view name) {
  std::string n(name);
  if (size_t slash = n.rfind('\\'); slash != std::string::npos) n = n.substr(slash + 1);
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (n.empty() || ::getpwnam_r(n.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) {
    return base::Fail(Error(kErrorNoneMapped));
  }
  return std::string(found->pw_dir);
}

// The effective uid decides, so a set-uid root program counts as elevated.
bool TokenElevated() { return ::geteuid() == 0; }

}  // namespace win
