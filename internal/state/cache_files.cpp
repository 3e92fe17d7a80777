/*
 * Keeps the subscription, node addresses and notices as JSON files in the state folder. A save
 * encodes the value, makes the folder and renames a finished temporary file into place. A load
 * reads the whole file and gives an empty result on failure, so callers cannot tell a missing file
 * from a damaged one. The subscription's Body and Own are stored protected behind a marker, which
 * is how decoding tells them from older plain values. Functions that take a path do the work, and
 * those without one look up the path and pass it on.
 */
#include "internal/state/cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/state/last_decoded.h"
#include "internal/state/state.h"
#include "lib/base/base64.h"
#include "lib/win/host.h"

namespace jux::state {

namespace {

namespace fs = std::filesystem;

win::DataProtection& machineDP() { return win::DefaultHost().MachineDataProtection(); }

base::Result<std::string> pathOf(std::string_view name) {
  ASSIGN_OR_RETURN(std::string dir, Dir());
  return (fs::path(dir) / name).string();
}

// Creates the folder of path and its missing parents with mode 0700.
base::Status makeFolderOf(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) return base::Ok();
  fs::path partial;
  // For "/a/b" the parts are "/", "a" and "b", so this makes "/a" and then "/a/b". The root is
  // skipped, as is the empty part a trailing slash leaves.
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::FromErrno(errno, "mkdir " + partial.string()));
    }
  }
  // EEXIST above is also what mkdir reports when a plain file has that name, so check that the
  // path really is a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return base::Fail(base::FromErrno(errno, "stat " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::FromErrno(ENOTDIR, "mkdir " + dir.string()));
  return base::Ok();
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::FromErrno(errno, "open " + path));
  std::stringstream s;
  s << in.rdbuf();
  // An empty file is not an error here; it gives an empty string.
  if (in.bad()) return base::Fail(base::FromErrno(EIO, "read " + path));
  return s.str();
}

// The view borrows the bytes, so b must outlive it.
std::string_view asText(const win::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The stored form of a secret value: the marker and base64 of the blob.
base::Result<std::string> protectCache(std::string_view plain, win::DataProtection& dp) {
  // The blob can hold any bytes, while the result must fit in a JSON string, hence the base64.
  ASSIGN_OR_RETURN(win::Bytes blob, dp.Protect(plain));
  return std::string(kProtectedMarker) + base::Base64Encode(asText(blob));
}

// Call only on text that starts with the marker, since its length is cut off unchecked.
base::Result<std::string> unprotectCache(std::string_view stored, win::DataProtection& dp) {
  ASSIGN_OR_RETURN(std::string blob, base::Base64Decode(stored.substr(kProtectedMarker.size())));
  ASSIGN_OR_RETURN(win::Bytes plain,
                   dp.Unprotect(std::span<const uint8_t>(
                       reinterpret_cast<const uint8_t*>(blob.data()), blob.size())));
  return std::string(asText(plain));
}

}  // namespace

// ---- subscription.json ----

base::Result<std::string> EncodeSubscription(const Subscription& s, win::DataProtection& dp) {
  // Works on a copy, so the caller's subscription keeps its plain values.
  Subscription stored = s;
  if (!s.Body.empty()) {
    ASSIGN_OR_RETURN(stored.Body, protectCache(s.Body, dp));
  }
  if (!s.Own.empty()) {
    // Only a JSON value may be stored, as an earlier build could read it back.
    RETURN_IF_ERROR(base::ParseJSON(s.Own.text));
    ASSIGN_OR_RETURN(std::string own, protectCache(s.Own.text, dp));
    // Own holds JSON text, not a plain string. Dumping the protected value puts quotes around it,
    // so the field is still valid JSON.
    stored.Own.text = base::Json(own).dump();
  }
  ASSIGN_OR_RETURN(base::Json j, base::ToJSON(stored));
  return base::EncodeJSON(j);
}

// Each field is judged by itself, so a file may hold one protected and one plain value. A marked
// value that cannot be unprotected fails the whole decoding.
base::Result<Subscription> DecodeSubscription(std::string_view text, win::DataProtection& dp) {
  ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(text));
  if (!j.is_object()) return base::Fail(base::Error::New("state: подписка: не объект JSON"));
  Subscription s;
  RETURN_IF_ERROR(base::FromJSON(j, s));

  if (s.Body.starts_with(kProtectedMarker)) {
    ASSIGN_OR_RETURN(s.Body, unprotectCache(s.Body, dp));
  } else {  // an earlier build's plain bytes
    ASSIGN_OR_RETURN(s.Body, base::Base64Decode(s.Body));
  }

  if (!s.Own.empty()) {
    // Dereferenced unchecked: this relies on FromJSON having filled Own with text that parses.
    base::Json own = *base::ParseJSON(s.Own.text);
    if (own.is_string() && own.get<std::string>().starts_with(kProtectedMarker)) {
      ASSIGN_OR_RETURN(std::string plain, unprotectCache(own.get<std::string>(), dp));
      ASSIGN_OR_RETURN(base::Json list, base::ParseJSON(plain));
      // Encoded anew, so the spacing may differ from the text that was saved.
      s.Own.text = base::EncodeJSON(list);
    }  // else an earlier build's plain list
  }
  return s;
}

base::Status SaveSubscriptionTo(const std::string& path, Subscription s, win::DataProtection& dp,
                                base::Time now) {
  // Overwrites whatever time the caller had set.
  s.At = now;
  ASSIGN_OR_RETURN(std::string text, EncodeSubscription(s, dp));
  // WriteAtomic does not create folders, so this must come first.
  RETURN_IF_ERROR(makeFolderOf(path));
  return WriteAtomic(path, text);
}

base::Status SaveSubscription(Subscription s) {
  ASSIGN_OR_RETURN(std::string path, pathOf(kSubscriptionFile));
  return SaveSubscriptionTo(path, std::move(s), machineDP(), base::RealClock().Now());
}

std::optional<Subscription> LoadSubscriptionFrom(const std::string& path, win::DataProtection& dp) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  // One object for all calls and paths, never deleted, so it remains usable while the process
  // shuts down.
  static auto* last = new LastDecoded<std::optional<Subscription>>;
  return last->Get(path, dp, std::move(*text),
                   [&dp](const std::string& t) -> std::optional<Subscription> {
                     auto s = DecodeSubscription(t, dp);
                     // A subscription without a Body counts as none at all.
                     if (!s || s->Body.empty()) return std::nullopt;
                     return std::move(*s);
                   });
}

std::optional<Subscription> LoadSubscription() {
  auto path = pathOf(kSubscriptionFile);
  if (!path) return std::nullopt;
  return LoadSubscriptionFrom(*path, machineDP());
}

// A file that is already gone counts as removed, so calling this twice is fine.
base::Status RemoveSubscriptionAt(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::FromErrno(errno, "remove " + path));
  }
  return base::Ok();
}

base::Status RemoveSubscription() {
  ASSIGN_OR_RETURN(std::string path, pathOf(kSubscriptionFile));
  return RemoveSubscriptionAt(path);
}

// ---- nodes.json ----

base::Status SaveNodesTo(const std::string& path, const Nodes& nodes) {
  base::Json j;
  RETURN_IF_ERROR(base::ToJSONValue(nodes, j));
  std::string text = base::EncodeJSON(j, {.indent = 2});
  RETURN_IF_ERROR(makeFolderOf(path));
  return WriteAtomic(path, text);
}

base::Status SaveNodes(const Nodes& nodes) {
  ASSIGN_OR_RETURN(std::string path, pathOf(kNodesFile));
  return SaveNodesTo(path, nodes);
}

Nodes LoadNodesFrom(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {};
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return {};
  Nodes nodes;
  // A failed conversion may have filled part of nodes, so a fresh empty value is returned instead.
  if (!base::FromJSONValue(*j, nodes, "nodes")) return {};
  return nodes;
}

Nodes LoadNodes() {
  auto path = pathOf(kNodesFile);
  if (!path) return {};
  return LoadNodesFrom(*path);
}

std::vector<base::IPAddr> NodeAddresses(const Nodes& nodes) {
  std::vector<base::IPAddr> out;
  std::set<base::IPAddr> seen;
  for (const auto& [host, addrs] : nodes) {
    for (const auto& text : addrs) {
      auto ip = base::ParseAddr(text);
      if (ip && seen.insert(*ip).second) out.push_back(*ip);
    }
  }
  return out;
}

// ---- notices.json ----

base::Status Notices::SaveTo(const std::string& path) const {
  RETURN_IF_ERROR(makeFolderOf(path));
  ASSIGN_OR_RETURN(base::Json j, base::ToJSON(*this));
  return WriteThroughTmp(path, base::EncodeJSON(j, {.indent = 2}));
}

// The temporary name is fixed, so there must be one writer per path at a time. A failed save can
// leave that file behind; the next one truncates and reuses it.
base::Status WriteThroughTmp(const std::string& path, std::string_view text, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "create " + tmp));
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::FromErrno(e, "write " + tmp));
    }
    off += size_t(n);
  }
  // An existing temporary file keeps its mode through O_CREAT.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::FromErrno(e, "chmod " + tmp));
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::FromErrno(e, "sync " + tmp));
  }
  if (::close(fd) != 0) return base::Fail(base::FromErrno(errno, "close " + tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(base::FromErrno(errno, "rename " + tmp + " " + path));
  }
  return base::Ok();
}

base::Status Notices::Save() const {
  ASSIGN_OR_RETURN(std::string path, pathOf(kNoticesFile));
  return SaveTo(path);
}

Notices LoadNoticesFrom(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {};
  Notices n;
  // As with the nodes, a partly decoded value is not passed on.
  if (!base::DecodeJSON(*text, n)) return {};
  return n;
}

Notices LoadNotices() {
  auto path = pathOf(kNoticesFile);
  if (!path) return {};
  return LoadNoticesFrom(*path);
}

}  // namespace jux::state
