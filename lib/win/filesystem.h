// The file system as Windows paths see it: drive letters, "\" (or "/") as
// separator, names that match without regard to case. The operations are
// those of the program scans (stat with and without following links, folder
// listings, reading, resolving links) and of small caches (folders, writes,
// renames).
//
// EmulatedFileSystem maps each drive to a folder of its own under a root
// ("C:\Users\a" is <root>/C/Users/a), finding each name in any letter case.
// A path that begins with "/" is a path of this machine and is used as it is,
// so that folders the service keeps here (the state directory) work through
// the same interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace win {

struct FileInfo {
  std::string name;  // the last element, in the case it has on disk
  bool dir = false;
  bool regular = false;
  bool link = false;  // only from Lstat and ReadDir
  uint64_t size = 0;
  base::Time mtime{};
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Follows links. A missing path fails with an error whose errno is ENOENT.
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  // Does not follow a link in the last element.
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  // The entries of a folder, sorted by name in byte order, as Lstat sees them.
  virtual base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  // At most limit bytes from the start of the file.
  virtual base::Result<std::string> ReadFile(const std::string& path, size_t limit) = 0;
  virtual base::Status MkdirAll(const std::string& path, uint32_t mode) = 0;
  // Creates or truncates.
  virtual base::Status WriteFile(const std::string& path, std::string_view data, uint32_t mode) = 0;
  virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  // The path with every link resolved and each name in its case on disk.
  virtual base::Result<std::string> Resolve(const std::string& path) = 0;
};

class EmulatedFileSystem : public FileSystem {
 public:
  explicit EmulatedFileSystem(std::string root);

  base::Result<FileInfo> Stat(const std::string& path) override;
  base::Result<FileInfo> Lstat(const std::string& path) override;
  base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override;
  base::Result<std::string> ReadFile(const std::string& path, size_t limit) override;
  base::Status MkdirAll(const std::string& path, uint32_t mode) override;
  base::Status WriteFile(const std::string& path, std::string_view data, uint32_t mode) override;
  base::Status Rename(const std::string& from, const std::string& to) override;
  base::Result<std::string> Resolve(const std::string& path) override;

  // The path of this machine that a Windows path stands for (names found in
  // any case; missing ones kept as written). Tests seed files through it.
  base::Result<std::string> HostPath(const std::string& path);
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// The machine's file system: drives under the emulated host's folder
// ($JUX_WIN_HOST/drives).
FileSystem& SystemFileSystem();

// Helpers over any FileSystem, with Windows path rules.

// Joins with "\" and cleans (an empty element is skipped); a path of this
// machine (beginning with "/") is joined with "/".
std::string JoinPath(std::string_view a, std::string_view b);
// The last element (after the last "\" or "/").
std::string_view BaseName(std::string_view path);
// The path without its last element and separator; "C:\" for "C:\x".
std::string DirName(std::string_view path);
// "." and ".." resolved, separators made single "\", drive kept.
std::string CleanPath(std::string_view path);
// Matches one name against a pattern of "*", "?" and "[...]" classes,
// without regard to case, as a folder listing does.
bool MatchName(std::string_view pattern, std::string_view name);
// The existing paths that match a pattern whose elements may hold "*", "?"
// and "[...]"; sorted within each folder. A pattern without those is the
// path itself when it exists.
std::vector<std::string> Glob(FileSystem& fs, const std::string& pattern);

}  // namespace win
