// The state folder's protection and the local API's token file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <openssl/rand.h>

#include "cmd/juxd/daemon.h"
#include "lib/base/text.h"
#include "lib/win/security.h"
#include "lib/win/win_errors.h"

namespace jux::juxd {

namespace fs = std::filesystem;

// Generates a random token on each prepareToken call, writes it to a newly created file and limits
// who may read it. saveTokenOwner stores the installer's SID in the state folder; tokenOwnerSID
// reads and validates it later, and tokenDACL turns it into the token's read entry. The owner
// therefore has to be saved before prepareToken runs to have an effect on that token. With no
// usable SID the read entry goes to IU, the interactive users. Both the SID file and the token
// file are written by writeTokenFile.
std::string tokenDACL(std::string_view ownerSid) {
  if (ownerSid.empty()) return "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)";
  return "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + std::string(ownerSid) + ")";
}

base::Status setDACL(const std::string& path, std::string_view sddl) {
  ASSIGN_OR_RETURN(win::SecurityDescriptor sd, win::ParseSDDL(sddl));
  // SDDL may parse without a DACL part; that is an error here, not an empty change to the path.
  if (!sd.hasDacl) return base::Fail(win::Error(win::kErrorObjectNotFound));
  return win::SetNamedSecurityInfo(path, "", &sd);
}

base::Status setOwnerAdmins(const std::string& path) {
  return win::SetNamedSecurityInfo(path, std::string(win::kSidAdministrators), nullptr);
}

void protectFolder(const std::string& dir) {
  struct stat st{};
  // lstat looks at the link itself, so a link to a directory also counts as "not a directory"
  // here.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // A link is removed itself: its target is someone else's.
    ::unlink(dir.c_str());
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  ::chmod(dir.c_str(), 0700);
  (void)setDACL(dir, kFolderDACL);
  (void)setOwnerAdmins(dir);
}

std::string tokenOwnerFile() { return (fs::path(stateDir()) / "token-owner").string(); }

std::string tokenOwnerSID() {
  std::error_code ec;
  if (!fs::is_regular_file(tokenOwnerFile(), ec)) return "";
  FILE* f = std::fopen(tokenOwnerFile().c_str(), "rb");
  if (!f) return "";
  char buf[256];
  // Reads at most 256 bytes; trimming and ValidateSid turn an empty or damaged file into "", the
  // same answer as no file.
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::string sid(base::TrimSpace(std::string_view(buf, n)));
  return win::ValidateSid(sid) ? sid : "";
}

void saveTokenOwner(std::FILE* err, std::string_view account) {
  auto acc = win::LookupAccountName(account);
  if (!acc) {
    std::fprintf(err, "juxd: учётная запись установившего не найдена: %s %s\n",
                 std::string(account).c_str(), acc.error().Message().c_str());
    return;
  }
  for (std::string_view builtin : {win::kSidLocalSystem, win::kSidAdministrators,
                                   win::kSidLocalService, win::kSidNetworkService}) {
    // These accounts are not stored as the reader, and an owner file saved earlier stays as it is.
    if (acc->sid == builtin) return;
  }
  std::error_code ec;
  fs::create_directories(stateDir(), ec);
  // If the folder could not be made, the write below fails and reports it.
  if (!ec) ::chmod(stateDir().c_str(), 0700);
  auto s = writeTokenFile(tokenOwnerFile(), acc->sid, 0600);
  if (!s) std::fprintf(err, "juxd: не запомнить установившего: %s\n", s.error().Message().c_str());
}

base::Status writeTokenFile(const std::string& path, std::string_view bytes, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::FromErrno(errno, "remove " + path));
  }
  // The old file was unlinked, so O_EXCL guarantees a new one: no earlier mode, content or link
  // target carries over.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open " + path));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the write's own error is kept first.
      int e = errno;
      ::close(fd);
      return base::Fail(base::FromErrno(e, "write " + path));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(base::FromErrno(errno, "close " + path));
  // The umask can strip bits from the mode given to open; chmod sets it exactly.
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::FromErrno(errno, "chmod " + path));
  return base::Ok();
}

base::Status protectToken(const std::string& dir, const std::string& file) {
  RETURN_IF_ERROR(setDACL(dir, kFolderDACL));
  return setDACL(file, tokenDACL(tokenOwnerSID()));
}

std::string Daemon::env(std::string_view name) const {
  // A supplied lookup replaces the process environment entirely: a name it lacks gives "", without
  // a try at getenv.
  if (opts_.env) return opts_.env(name).value_or("");
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

base::Status Daemon::prepareToken() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return base::Fail(base::Error::New("токен: нет случайных байтов"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  token_.clear();
  for (unsigned char b : raw) {
    // High half first: byte 0xaf becomes "af", so 24 bytes give 48 characters.
    token_ += kHex[b >> 4];
    token_ += kHex[b & 15];
  }
  std::string dir = stateDir();
  mode_t mode = 0640;
  if (std::string user = env("SUDO_USER"); !user.empty()) {
    if (auto home = win::ProfileFolder(user)) {
      dir = (fs::path(*home) / "AppData" / "Roaming" / "JUX").string();
      mode = 0600;
    }
  }
  // JUX_TOKEN_DIR wins over both folders above, but the mode chosen with them stays.
  if (std::string own = env("JUX_TOKEN_DIR"); !own.empty()) dir = own;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(base::Errorf("mkdir {}: {}", dir, ec.message()));
    ::chmod(dir.c_str(), 0750);
  }
  tokenPath_ = (fs::path(dir) / "ui-token").string();
  RETURN_IF_ERROR(writeTokenFile(tokenPath_, token_ + "\n", mode));
  return protectToken(dir, tokenPath_);
}

}  // namespace jux::juxd
