/*
 * Locates the state folder, loads and saves the state file in it, and manages the state's hwid and
 * user-set marks. Load and Save take the path from Path() and the data protection from the default
 * host, then pass both to LoadFrom and SaveTo, which do the work. AppToken and LanProxy.Pass are
 * plain in memory: a save protects them in a copy, a load unprotects them. The methods that change
 * a State touch only the object, so the caller has to save it afterwards.
 */
#include "internal/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <openssl/rand.h>

#include "internal/state/last_decoded.h"
#include "lib/base/base64.h"
#include "lib/win/host.h"

namespace jux::state {

// ---- the state directory ----

namespace {

// The machine's ProgramData folder. Outside Windows, "C:\ProgramData" is that
// folder on the emulated host's drive C.
std::string platformDir() {
  // A variable that is set but empty counts as unset.
  const char* env = std::getenv("ProgramData");
  if (env && *env) return env;
  return win::HostDir() + "/drives/C/ProgramData";
}

// The stored form of a secret: the marker and base64 of the protected blob.
base::Result<std::string> protect(const std::string& plain, win::DataProtection& dp) {
  // An empty secret stays empty and gets no marker; unprotect() returns it unchanged.
  if (plain.empty()) return std::string();
  ASSIGN_OR_RETURN(win::Bytes blob, dp.Protect(plain));
  return std::string(kProtectedMarker) +
         base::Base64Encode(
             std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

// The plain secret: marked values are unprotected, and one that does not
// unprotect is dropped; unmarked values are an older build's plain text.
std::string unprotect(const std::string& stored, win::DataProtection& dp) {
  if (!stored.starts_with(kProtectedMarker)) return stored;
  auto blob = base::Base64Decode(std::string_view(stored).substr(kProtectedMarker.size()));
  // An empty result is no error to the caller: a state file brought from another machine still
  // loads, only without its secrets.
  if (!blob) return "";
  auto plain = dp.Unprotect(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob->data()), blob->size()));
  if (!plain) return "";
  return std::string(plain->begin(), plain->end());
}

// Creates the missing folders from the top down with 0700; existing ones keep their mode. For
// "/a/b" the parts are "/", "a" and "b", and the root is skipped.
base::Status mkdirAll(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(base::FromErrno(errno, "mkdir " + partial.string()));
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the end result is checked
  // here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return base::Fail(base::FromErrno(errno, "stat " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::FromErrno(ENOTDIR, "mkdir " + dir.string()));
  return base::Ok();
}

}  // namespace

// The variable names the folder itself: "/x" gives "/x/state.json". "JUX" is appended only to the
// platform's folder.
base::Result<std::string> Path() {
  const char* env = std::getenv("JUX_STATE_DIR");
  std::filesystem::path dir =
      env && *env ? std::filesystem::path(env) : std::filesystem::path(platformDir()) / "JUX";
  return (dir / "state.json").string();
}

base::Result<std::string> Dir() {
  ASSIGN_OR_RETURN(std::string path, Path());
  return std::filesystem::path(path).parent_path().string();
}

// ---- load and save ----

base::Result<State> Load() {
  ASSIGN_OR_RETURN(std::string path, Path());
  return LoadFrom(path, win::DefaultHost().MachineDataProtection());
}

base::Result<State> LoadFrom(const std::string& path, win::DataProtection& dp) {
  bool missing = false;
  auto readFile = [&missing](const std::string& p) -> base::Result<std::string> {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        missing = true;
        return std::string();
      }
      return base::Fail(base::FromErrno(errno, "open " + p));
    }
    std::string out;
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        ::close(fd);
        return base::Fail(base::FromErrno(e, "read " + p));
      }
      if (n == 0) break;
      out.append(chunk, size_t(n));
    }
    ::close(fd);
    return out;
  };
  ASSIGN_OR_RETURN(std::string text, readFile(path));
  // Only a file that does not exist gives a default State. One that exists but is empty goes on to
  // the parser and is reported as damaged.
  if (text.empty() && missing) return State{};
  // Shared by all callers and never destroyed, so it stays usable while the process exits. It
  // holds one entry, and a failed decode is remembered like a good one until the bytes change.
  static auto* last = new LastDecoded<base::Result<State>>;
  return last->Get(path, dp, std::move(text), [&](const std::string& t) -> base::Result<State> {
    State s;
    auto decoded = base::ParseJSON(t);
    base::Status st = decoded ? base::FromJSON(*decoded, s) : base::Fail(decoded.error());
    if (!st) return base::Fail(base::Errorf("state: файл {} повреждён", path).Wrap(st.error()));
    s.AppToken = unprotect(s.AppToken, dp);
    s.LanProxy.Pass = unprotect(s.LanProxy.Pass, dp);
    return s;
  });
}

base::Status State::Save() const {
  ASSIGN_OR_RETURN(std::string path, Path());
  return SaveTo(path, win::DefaultHost().MachineDataProtection());
}

base::Status State::SaveTo(const std::string& path, win::DataProtection& dp) const {
  RETURN_IF_ERROR(mkdirAll(std::filesystem::path(path).parent_path()));
  // Only the copy receives the protected values. If protecting or encoding fails, the function
  // returns before the file is touched.
  State stored = *this;
  ASSIGN_OR_RETURN(stored.AppToken, protect(AppToken, dp));
  ASSIGN_OR_RETURN(stored.LanProxy.Pass, protect(LanProxy.Pass, dp));
  ASSIGN_OR_RETURN(base::Json j, base::ToJSON(stored));
  return WriteAtomic(path, base::EncodeJSON(j, {.indent = 2}));
}

// ---- identity, telemetry, user-set marks ----

base::Result<std::string> State::EnsureHwid() {
  // An existing id is never replaced here. A new one is 16 random bytes, written as 32 hex digits.
  if (!Hwid.empty()) return Hwid;
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1)
    return base::Fail(base::Errorf("state: нет случайных данных для hwid"));
  Hwid = base::HexEncode(std::span<const uint8_t>(raw, sizeof raw));
  return Hwid;
}

base::Result<std::string> State::RotateHwid() {
  // Without this, EnsureHwid would return the old id.
  Hwid.clear();
  return EnsureHwid();
}

// On by default: false only when TelemetryOff is set and TelemetryOn is not. With both set,
// TelemetryOn wins.
bool State::TelemetryEnabled() const { return TelemetryOn || !TelemetryOff; }

bool State::UserSetHas(std::string_view name) const {
  return std::find(UserSet.begin(), UserSet.end(), name) != UserSet.end();
}

// Names already marked are skipped, so repeated calls add no duplicates.
void State::MarkUserSet(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (!UserSetHas(n)) UserSet.emplace_back(n);
  }
}

}  // namespace jux::state
