/*
 * Emulates a process table reached through handles, and converts between UTF-8 and UTF-16. Add,
 * Remove and Protect edit entries by pid, OpenProcess maps a new handle to a pid, and the image
 * query goes from handle to pid to entry, so a handle can outlive its process. The pseudo-handle
 * kCurrentProcess is different: its memory and times come from the real process.
 */
#include "lib/win/processes.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/win/iphelper_tables.h"
#include "lib/win/win_errors.h"

namespace win {

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochFileTime = 116444736000000000ULL;

// 2 s and 500 µs give 20,000,000 + 5,000 = 20,005,000 units.
uint64_t hundredNanos(const timeval& tv) {
  return uint64_t(tv.tv_sec) * 10'000'000 + uint64_t(tv.tv_usec) * 10;
}

// Resident pages minus those shared with other processes.
uint32_t selfMemory(ProcessMemoryCounters* out) {
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0, shared = 0;
  if (!(f >> size >> resident >> shared)) return kErrorGenFailure;
  uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  out->WorkingSetSize = resident * page;
  // Clamped at 0, as the unsigned difference would wrap if shared were the larger. With 4096-byte
  // pages, 1000 resident and 300 shared give 700 * 4096 = 2,867,200 bytes.
  out->PrivateUsage = (resident > shared ? resident - shared : 0) * page;
  return kNoError;
}

// The process's start: its start in clock ticks after boot (field 22 of
// /proc/self/stat) plus the boot time of /proc/stat. 0 when unreadable.
uint64_t selfCreation() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The last parenthesis is sought, since the name may contain one too.
  size_t close = line.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  uint64_t start = 0;
  // Fields 3 to 21, then the start time.
  for (int i = 3; i <= 21 && rest >> field; i++) {
  }
  // If the line ended early, the stream has already failed and this read fails with it.
  if (!(rest >> start)) return 0;
  std::ifstream boot("/proc/stat");
  uint64_t btime = 0;
  while (std::getline(boot, line)) {
    if (line.rfind("btime ", 0) == 0) btime = std::stoull(line.substr(6));
  }
  long hz = sysconf(_SC_CLK_TCK);
  if (btime == 0 || hz <= 0) return 0;
  // Multiplied before dividing to keep fractions of a second: at 100 ticks a second, 12345 ticks
  // become 1,234,500,000 units, or 123.45 s.
  return kEpochFileTime + btime * 10'000'000 + start * 10'000'000 / uint64_t(hz);
}

}  // namespace

Handle EmulatedProcesses::OpenProcess(uint32_t access, bool inherit, uint32_t pid, uint32_t* err) {
  std::lock_guard lock(mu_);
  opens_++;
  auto set = [&](uint32_t code) {
    if (err) *err = code;
  };
  auto it = procs_.find(pid);
  if (it == procs_.end() || pid == 0) {
    set(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  // The idle and system processes and protected ones refuse every caller.
  if (pid == 4 || it->second.protectedProc) {
    set(kErrorAccessDenied);
    return kInvalidHandle;
  }
  Handle h = nextHandle_;
  // Closed handles are not given out again, so a stale one does not come to name another process.
  nextHandle_ += 4;
  handles_[h] = pid;
  set(kNoError);
  return h;
}

uint32_t EmulatedProcesses::QueryFullProcessImageName(Handle h, uint32_t flags, char16_t* buf,
                                                      uint32_t* size) {
  std::lock_guard lock(mu_);
  auto hit = handles_.find(h);
  if (hit == handles_.end() || size == nullptr) return kErrorInvalidParameter;
  auto it = procs_.find(hit->second);
  if (it == procs_.end()) return kErrorInvalidParameter;  // exited since the open
  const std::u16string& image = it->second.image;
  // *size counts UTF-16 units and must leave room for the terminator: a 10-unit path needs at
  // least 11, and 10 is reported back. When the room is too small, *size stays as it was.
  if (buf == nullptr || *size <= image.size()) return kErrorInsufficientBuffer;
  std::copy(image.begin(), image.end(), buf);
  buf[image.size()] = 0;
  *size = uint32_t(image.size());
  return kNoError;
}

bool EmulatedProcesses::CloseHandle(Handle h) {
  std::lock_guard lock(mu_);
  // False for an unknown handle and for a second close.
  return handles_.erase(h) == 1;
}

uint32_t EmulatedProcesses::Snapshot(std::vector<ProcessEntry>* out) {
  std::lock_guard lock(mu_);
  out->clear();
  for (const auto& [pid, p] : procs_) {
    // Keeps what follows the last separator of either kind, so C:\Apps\tool.exe is listed as
    // tool.exe.
    size_t slash = p.image.find_last_of(u"\\/");
    out->push_back(
        {pid, p.parentPid, slash == std::u16string::npos ? p.image : p.image.substr(slash + 1)});
  }
  return kNoError;
}

uint32_t EmulatedProcesses::GetProcessMemoryInfo(Handle h, ProcessMemoryCounters* out) {
  if (out == nullptr) return kErrorInvalidParameter;
  if (h == kCurrentProcess) return selfMemory(out);
  std::lock_guard lock(mu_);
  // Only the handle is checked, so one whose process was removed still gets zeros and kNoError.
  if (!handles_.contains(h)) return kErrorInvalidHandle;
  *out = {};
  return kNoError;
}

uint32_t EmulatedProcesses::GetProcessTimes(Handle h, ProcessTimes* out) {
  if (out == nullptr) return kErrorInvalidParameter;
  if (h == kCurrentProcess) {
    rusage ru{};
    // An unreadable start time does not fail the call; selfCreation's 0 is passed on.
    if (getrusage(RUSAGE_SELF, &ru) != 0) return kErrorGenFailure;
    *out = {selfCreation(), 0, hundredNanos(ru.ru_stime), hundredNanos(ru.ru_utime)};
    return kNoError;
  }
  std::lock_guard lock(mu_);
  if (!handles_.contains(h)) return kErrorInvalidHandle;
  *out = {};
  return kNoError;
}

void EmulatedProcesses::Add(uint32_t pid, const std::string& imagePath, uint32_t parentPid) {
  std::lock_guard lock(mu_);
  // Replaces an existing entry whole, which also lifts its protection; call Protect after Add.
  procs_[pid] = Proc{parentPid, Utf16(imagePath), false};
}

void EmulatedProcesses::Remove(uint32_t pid) {
  std::lock_guard lock(mu_);
  procs_.erase(pid);
}

void EmulatedProcesses::Protect(uint32_t pid) {
  std::lock_guard lock(mu_);
  // A pid not yet in the table gets an entry here, with no image path.
  procs_[pid].protectedProc = true;
}

void EmulatedProcesses::Clear() {
  std::lock_guard lock(mu_);
  // Handles stay open and the count of opens is kept; only the processes go.
  procs_.clear();
}

int EmulatedProcesses::Opens() {
  std::lock_guard lock(mu_);
  return opens_;
}

int EmulatedProcesses::OpenHandles() {
  std::lock_guard lock(mu_);
  return int(handles_.size());
}

EmulatedProcesses& EmulatedHostProcesses() {
  static EmulatedProcesses* host = new EmulatedProcesses();
  return *host;
}

Processes& SystemProcesses() { return EmulatedHostProcesses(); }

// Decodes UTF-8 by hand. Malformed input does not fail: each rejected byte becomes U+FFFD.
std::u16string Utf16(const std::string& s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    uint32_t cp = 0xFFFD;
    // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so three bytes. A stray
    // continuation byte gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      i++;
    } else {
      // Keeps the lead byte's payload bits; the loop adds six for each further byte. E2 82 AC goes
      // 0x2, 0x82, 0x20AC.
      cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
      bool ok = true;
      for (size_t k = 1; k < n; k++) {
        uint8_t cc = uint8_t(s[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        cp = cp << 6 | (cc & 0x3F);
      }
      // The smallest code point that needs n bytes. It rejects overlong forms such as C0 80, which
      // decodes to 0, below 0x80.
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (!ok || cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
        cp = 0xFFFD;
        // Skips just one byte, so that sound text after a broken lead survives: C3 41 yields
        // U+FFFD and then "A".
        i++;
      } else {
        i += n;
      }
    }
    if (cp >= 0x10000) {
      // Splits the 20 remaining bits over a surrogate pair: U+1F600 leaves 0xF600, giving D83D and
      // DE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] < 0xE000) {
      // The reverse of the split in Utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // second unit is then skipped.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // A surrogate without its partner has no UTF-8 form, so such text does not survive a round
      // trip.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      // For example, U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
      out.push_back(char(0xC0 | cp >> 6));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | cp >> 12));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      // U+1F600 comes out as F0 9F 98 80.
      out.push_back(char(0xF0 | cp >> 18));
      out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace win
