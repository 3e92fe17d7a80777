/*
 * Maps Windows paths onto a folder tree of this machine, one subfolder per drive letter, and
 * carries out file operations there, mostly with POSIX calls. HostPath does the translation, and
 * the other file methods pass their paths through it first; a path that starts with a slash is
 * used as it stands. The free path functions work on text alone, except Glob, which walks
 * directories through the FileSystem interface. Failures carry an errno or, for files held shared,
 * a Windows sharing violation.
 */
#include "lib/win/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "lib/base/utf8.h"
#include "lib/win/host.h"
#include "lib/win/launch.h"

namespace win {

namespace fs = std::filesystem;

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool hasDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

bool hasMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

std::vector<std::string> elements(std::string_view p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (isSep(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

base::Time timeOf(const struct timespec& ts) {
  return base::Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

base::Result<FileInfo> statHost(const std::string& host, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(host.c_str(), &st) : ::lstat(host.c_str(), &st);
  if (rc != 0) return base::Fail(base::FromErrno(errno, "stat " + host));
  FileInfo fi;
  fi.name = std::string(BaseName(host));
  fi.dir = S_ISDIR(st.st_mode);
  fi.regular = S_ISREG(st.st_mode);
  fi.link = S_ISLNK(st.st_mode);
  fi.size = uint64_t(st.st_size);
  fi.mtime = timeOf(st.st_mtim);
  return fi;
}

}  // namespace

EmulatedFileSystem::EmulatedFileSystem(std::string root) : root_(std::move(root)) {}

// Cleans the path as text, then walks down from the drive folder to find each name's spelling on
// disk: c:\Users\..\temp becomes root/C/Temp if the drive folder holds Temp. Missing elements do
// not fail, since callers create files and folders through this path too.
base::Result<std::string> EmulatedFileSystem::HostPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string_view p = path;
  if (p.size() >= 4 && isSep(p[0]) && isSep(p[1]) && p[2] == '?' && isSep(p[3])) p.remove_prefix(4);
  // C: alone passes and means the drive's folder, but C:file, relative to a drive's current
  // folder, is refused.
  if (!hasDrive(p) || (p.size() > 2 && !isSep(p[2]))) {
    return base::Fail(
        base::Error::New("не путь с буквой диска: " + path).WithDetail(base::Errno{ENOENT}));
  }
  std::string host = root_ + "/" + char(std::toupper(uint8_t(p[0])));
  std::vector<std::string> parts;
  for (auto& e : elements(p.substr(2))) {
    if (e == ".") continue;
    if (e == "..") {
      // At the top of the drive .. is dropped, so C:\..\x means C:\x.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(e));
  }
  bool found = true;  // every element so far exists on disk
  for (const std::string& e : parts) {
    std::string next = host + "/" + e;
    if (found) {
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link counts as present.
      if (!fs::exists(fs::symlink_status(next, ec))) {
        // Windows names match in any case: look for the one on disk.
        std::string match;
        fs::directory_iterator it(host, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
          std::string name = it->path().filename().string();
          if (base::EqualFold(name, e)) {
            match = name;
            break;
          }
        }
        if (match.empty()) {
          // Below a missing folder there is nothing to search, so the remaining elements keep the
          // caller's spelling.
          found = false;
        } else {
          next = host + "/" + match;
        }
      }
    }
    host = std::move(next);
  }
  return host;
}

base::Result<FileInfo> EmulatedFileSystem::Stat(const std::string& path) {
  ASSIGN_OR_RETURN(std::string host, HostPath(path));
  return statHost(host, true);
}

base::Result<FileInfo> EmulatedFileSystem::Lstat(const std::string& path) {
  ASSIGN_OR_RETURN(std::string host, HostPath(path));
  return statHost(host, false);
}

base::Result<std::vector<FileInfo>> EmulatedFileSystem::ReadDir(const std::string& path) {
  ASSIGN_OR_RETURN(std::string host, HostPath(path));
  std::error_code ec;
  fs::directory_iterator it(host, ec);
  if (ec) return base::Fail(base::FromErrno(ec.value(), "readdir " + path));
  std::vector<FileInfo> out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto fi = statHost(it->path().string(), false);
    if (fi) out.push_back(std::move(*fi));
  }
  // A failed increment also ends the loop, so the error is checked again here rather than
  // returning a partial list.
  if (ec) return base::Fail(base::FromErrno(ec.value(), "readdir " + path));
  // Directory order is unspecified; sorting by name makes the results repeatable, for Glob too.
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

base::Result<std::string> EmulatedFileSystem::ReadFile(const std::string& path, size_t limit) {
  ASSIGN_OR_RETURN(std::string host, HostPath(path));
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open " + path));
  std::string out;
  char buf[65536];
  // A longer file is cut at limit without an error: with a limit of 100000, a full first read of
  // 65536 leaves 34464 bytes to ask for.
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::FromErrno(e, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

base::Status EmulatedFileSystem::MkdirAll(const std::string& path, uint32_t mode) {
  ASSIGN_OR_RETURN(std::string host, HostPath(path));
  std::string cur;
  for (const std::string& e : elements(host)) {
    cur += "/" + e;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(base::FromErrno(errno, "mkdir " + path));
    }
  }
  // mkdir reports EEXIST for a plain file as well, so the end result is checked to be a directory.
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::FromErrno(ENOTDIR, "mkdir " + path));
  }
  return base::Ok();
}

base::Status EmulatedFileSystem::WriteFile(const std::string& path, std::string_view data,
                                           uint32_t mode) {
  ASSIGN_OR_RETURN(std::string host, HostPath(path));
  // Checked before open, because O_TRUNC would already have emptied the file.
  if (HeldShared(host)) {
    return base::Fail(base::Error::New("open " + path).Wrap(Error(kErrorSharingViolation)));
  }
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open " + path));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::FromErrno(e, "write " + path));
    }
    off += size_t(n);
  }
  if (::close(fd) != 0) return base::Fail(base::FromErrno(errno, "close " + path));
  return base::Ok();
}

base::Status EmulatedFileSystem::Rename(const std::string& from, const std::string& to) {
  ASSIGN_OR_RETURN(std::string a, HostPath(from));
  ASSIGN_OR_RETURN(std::string b, HostPath(to));
  // Either end being held refuses the rename; otherwise an existing target file is replaced.
  if (HeldShared(a) || HeldShared(b)) {
    return base::Fail(base::Errorf("rename {} {}", from, to).Wrap(Error(kErrorSharingViolation)));
  }
  if (::rename(a.c_str(), b.c_str()) != 0) {
    return base::Fail(base::FromErrno(errno, "rename " + from + " " + to));
  }
  return base::Ok();
}

// Follows links on disk and turns the result back into a drive path. The target has to exist.
base::Result<std::string> EmulatedFileSystem::Resolve(const std::string& path) {
  ASSIGN_OR_RETURN(std::string host, HostPath(path));
  std::error_code ec;
  fs::path real = fs::canonical(host, ec);
  if (ec) return base::Fail(base::FromErrno(ec.value(), "resolve " + path));
  if (!path.empty() && path[0] == '/') return real.string();
  // The root may itself lie behind a link, so it is resolved too before the prefixes are compared.
  fs::path root = fs::weakly_canonical(root_, ec);
  if (ec) return base::Fail(base::FromErrno(ec.value(), "resolve " + path));
  std::string r = real.string(), base = root.string() + "/";
  if (!r.starts_with(base) || r.size() < base.size() + 1) {
    return base::Fail(base::Error::New("ссылка ведёт за пределы дисков: " + path)
                          .WithDetail(base::Errno{ENOENT}));
  }
  std::string rest = r.substr(base.size());  // "C/Users/a"
  std::string out = rest.substr(0, 1) + ":\\";
  // Skips the letter and its slash: C/Users/a gives C:\Users\a, and C alone gives C:\.
  if (rest.size() > 2) out += rest.substr(2);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

FileSystem& SystemFileSystem() {
  static EmulatedFileSystem* fs = new EmulatedFileSystem(HostDir() + "/drives");
  return *fs;
}

// Paths of this machine are joined without cleaning, so .. stays in them; others go through
// CleanPath, and C:\a with ..\b gives C:\b.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (!a.empty() && a[0] == '/') {  // a path of this machine
    std::string out(a);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (b.empty()) return out;
    return out + (out.back() == '/' ? "" : "/") + std::string(b);
  }
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "\\" + std::string(b));
}

std::string_view BaseName(std::string_view path) {
  size_t i = path.find_last_of("\\/");
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

// Resolves . and .. as text without looking at the disk: C:\a\.\..\b gives C:\b.
std::string CleanPath(std::string_view path) {
  std::string prefix;
  std::string_view rest = path;
  if (hasDrive(rest)) {
    prefix = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  bool rooted = !rest.empty() && isSep(rest[0]);
  std::vector<std::string> out;
  for (auto& e : elements(rest)) {
    if (e == ".") continue;
    if (e == "..") {
      // A relative path keeps the .. elements it cannot resolve, as a\..\..\b gives ..\b; a rooted
      // one drops them.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(std::move(e));
  }
  std::string s = prefix + (rooted ? "\\" : "");
  for (size_t i = 0; i < out.size(); i++) {
    if (i) s += "\\";
    s += out[i];
  }
  if (s.empty()) return ".";
  // A bare C: means the drive's current folder; the added dot keeps it apart from the root C:\.
  if (s == prefix && !prefix.empty()) return prefix + ".";
  return s;
}

std::string DirName(std::string_view path) {
  size_t i = path.find_last_of("\\/");
  size_t vol = hasDrive(path) ? 2 : 0;
  if (i == std::string_view::npos || i < vol) return CleanPath(path.substr(0, vol));
  return CleanPath(path.substr(0, i + 1));
}

namespace {

// Gives lower-cased code points, so matching ignores case and ? takes a whole letter instead of
// one byte.
std::u32string runes(std::string_view s) {
  std::u32string out;
  std::string low = base::ToLower(s);
  std::string_view v = low;
  while (!v.empty()) {
    auto r = base::DecodeRune(v);
    out.push_back(r.rune);
    v.remove_prefix(r.size);
  }
  return out;
}

// Matches the pattern from pi against the name from ni; outside * it moves through both in step,
// and the name must be used up at the end.
bool matchRunes(const std::u32string& p, size_t pi, const std::u32string& n, size_t ni) {
  while (pi < p.size()) {
    char32_t c = p[pi];
    if (c == U'*') {
      while (pi < p.size() && p[pi] == U'*') pi++;
      if (pi == p.size()) return true;
      // Tries each length the star could take, from none to the rest: *c on abcc fails with two
      // letters taken and succeeds with three.
      for (size_t k = ni; k <= n.size(); k++) {
        if (matchRunes(p, pi, n, k)) return true;
      }
      return false;
    }
    if (ni >= n.size()) return false;
    if (c == U'?') {
      pi++;
      ni++;
      continue;
    }
    if (c == U'[') {
      size_t j = pi + 1;
      bool negate = j < p.size() && (p[j] == U'^' || p[j] == U'!');
      if (negate) j++;
      bool hit = false;
      bool first = true;
      // A ] right after the opening counts as a member, so []a] matches ] or a.
      while (j < p.size() && (first || p[j] != U']')) {
        first = false;
        char32_t lo = p[j], hi = lo;
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          hi = p[j + 2];
          j += 3;
        } else {
          j++;
        }
        if (n[ni] >= lo && n[ni] <= hi) hit = true;
      }
      if (j >= p.size()) return false;  // no closing bracket: a bad pattern matches nothing
      if (hit == negate) return false;
      pi = j + 1;
      ni++;
      continue;
    }
    if (c != n[ni]) return false;
    pi++;
    ni++;
  }
  return ni == n.size();
}

}  // namespace

bool MatchName(std::string_view pattern, std::string_view name) {
  return matchRunes(runes(pattern), 0, runes(name), 0);
}

std::vector<std::string> Glob(FileSystem& fs, const std::string& pattern) {
  std::string start;
  std::string_view rest = pattern;
  if (!rest.empty() && rest[0] == '/') {
    start = "/";
  } else if (hasDrive(rest)) {
    start = std::string(rest.substr(0, 2)) + "\\";
    rest.remove_prefix(2);
  } else {
    return {};
  }
  std::vector<std::string> cur = {start};
  auto join = [&](const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    char last = dir.back();
    if (last == '\\' || last == '/') return dir + name;
    return dir + (start == "/" ? "/" : "\\") + name;
  };
  for (const std::string& e : elements(rest)) {
    std::vector<std::string> next;
    for (const std::string& dir : cur) {
      if (!hasMeta(e)) {
        next.push_back(join(dir, e));
        continue;
      }
      auto list = fs.ReadDir(dir);
      // A candidate that is a file or cannot be listed leads nowhere and is dropped.
      if (!list) continue;
      for (const FileInfo& fi : *list) {
        if (MatchName(e, fi.name)) next.push_back(join(dir, fi.name));
      }
    }
    cur = std::move(next);
  }
  std::vector<std::string> out;
  for (const std::string& p : cur) {
    if (fs.Lstat(p)) out.push_back(p);
  }
  return out;
}

}  // namespace win
