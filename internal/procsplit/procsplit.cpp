/*
 * Decides whether a network flow belongs to one of a chosen set of programs. DirectFlow finds the
 * process that owns the flow's local port, turns its id into an image path and looks that up among
 * the entries given to SetPaths. WinSystem reads the owner tables and image paths from Windows;
 * Splitter caches both for a short time. Settings, snapshots and images each have a mutex of their
 * own, and no method here holds two of them at once. A flow whose owner cannot be found is not
 * direct.
 */
#include "internal/procsplit/procsplit.h"

#include <algorithm>
#include <cstring>

#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::procsplit {
namespace {

constexpr base::Duration kSnapshotFresh = base::milliseconds(500);
// Windows reuses process ids, so this bounds how long a cached path can be taken for that of a
// newer process.
constexpr base::Duration kImageFresh = base::seconds(5);
constexpr size_t kImageCacheMax = 4096;
constexpr uint32_t kFirstBuffer = 16384;
constexpr uint32_t kBufferSlack = 4096;
constexpr int kMaxTableCalls = 5;

// Row size, offset and length of the local address, offset of the local port, offset of the
// owner's process id. An IPv4 TCP row starts with the connection's state, hence the address at 4.
const tableLayout kTCP4{24, 4, 4, 8, 20};
const tableLayout kUDP4{12, 0, 4, 4, 8};
const tableLayout kTCP6{56, 0, 16, 20, 52};
const tableLayout kUDP6{28, 0, 16, 20, 24};

uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The system's text for the error codes these calls return.
base::Error winError(uint32_t code) {
  switch (code) {
    case win::kErrorAccessDenied:
      return base::Errorf("Access is denied.");
    case win::kErrorInvalidParameter:
      return base::Errorf("The parameter is incorrect.");
    case win::kErrorInsufficientBuffer:
      return base::Errorf("The data area passed to a system call is too small.");
    case win::kErrorNotFound:
      return base::Errorf("Element not found.");
    default:
      return base::Errorf("Windows error {}", code);
  }
}

// The row for addr among the rows of one port.
std::optional<uint32_t> find(const base::IPAddr& addr, const std::vector<Entry>& rows) {
  base::IPAddr a = addr.Unmap();
  for (const Entry& e : rows) {
    if (e.Addr.Unmap() == a) return e.PID;
  }
  base::IPAddr any = a.Is4() ? base::IPAddr::IPv4Unspecified() : base::IPAddr::IPv6Unspecified();
  for (const Entry& e : rows) {
    if (e.Addr.Unmap() == any) return e.PID;
  }
  // A dual-stack socket on :: also serves IPv4.
  for (const Entry& e : rows) {
    if (e.Addr == base::IPAddr::IPv6Unspecified()) return e.PID;
  }
  return std::nullopt;
}

}  // namespace

std::string Norm(std::string_view path) {
  std::string_view t = base::TrimSpace(path);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string s(base::TrimSpace(t));
  // Has to come before repeated backslashes are merged: that would shorten the prefix, and it
  // would no longer be recognised.
  if (s.size() >= 4 && s.starts_with("\\\\?\\")) s = s.substr(4);
  std::replace(s.begin(), s.end(), '/', '\\');
  // A quoted C:/Apps//X.exe comes out as c:\apps\x.exe. The leading pair of a network share path
  // is merged too; SetPaths and Match both pass through here, so the two sides still compare
  // equal.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out.push_back(c);
  }
  return base::ToLower(out);
}

std::vector<Entry> parseTable(std::span<const uint8_t> raw, const tableLayout& l) {
  std::vector<Entry> out;
  if (raw.size() < 4) return out;
  size_t count = le32(raw.data());
  // The count in the header is cut to the rows the buffer really holds: 100 bytes of 24-byte rows
  // give at most 4.
  count = std::min(count, (raw.size() - 4) / l.rowSize);
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    const uint8_t* row = raw.data() + 4 + i * l.rowSize;
    Entry e;
    e.Addr = base::IPAddr::FromBytes(std::span<const uint8_t>(row + l.addrAt, l.addrLen));
    // The port lies high byte first, unlike the process id: 0x01 0xbb is 443.
    e.Port = uint16_t(row[l.portAt] << 8 | row[l.portAt + 1]);
    e.PID = le32(row + l.pidAt);
    out.push_back(e);
  }
  return out;
}

base::Result<std::string> WinSystem::Image(uint32_t pid) {
  uint32_t err = 0;
  win::Handle h = procs_.OpenProcess(win::kProcessQueryLimitedInformation, false, pid, &err);
  if (h == win::kInvalidHandle) {
    return base::Fail(base::Errorf("procsplit: процесс {}", pid).Wrap(winError(err)));
  }
  std::u16string buf(win::kMaxImagePath, u'\0');
  uint32_t size = win::kMaxImagePath;
  uint32_t rc = procs_.QueryFullProcessImageName(h, 0, buf.data(), &size);
  // Closed before the result is looked at, so the failure path releases the handle as well.
  procs_.CloseHandle(h);
  if (rc != win::kNoError) {
    return base::Fail(base::Errorf("procsplit: процесс {}", pid).Wrap(winError(rc)));
  }
  buf.resize(size);
  return win::Utf8(buf);
}

base::Result<std::vector<uint8_t>> WinSystem::extendedTable(const std::string& network,
                                                            uint32_t af) {
  bool udp = network == "udp";
  std::vector<uint8_t> buf(kFirstBuffer);
  for (int call = 0; call < kMaxTableCalls; call++) {
    uint32_t size = uint32_t(buf.size());
    uint32_t rc =
        udp ? ip_.GetExtendedUdpTable(buf.data(), &size, false, af, win::kUdpTableOwnerPid)
            : ip_.GetExtendedTcpTable(buf.data(), &size, false, af, win::kTcpTableOwnerPidAll);
    if (rc == win::kNoError) {
      buf.resize(std::min<size_t>(size, buf.size()));
      return buf;
    }
    if (rc != win::kErrorInsufficientBuffer) {
      return base::Fail(
          base::Errorf("procsplit: таблица {} af={}", network, af).Wrap(winError(rc)));
    }
    // On this error size holds the bytes needed. The slack leaves room for rows added before the
    // next call: a need of 20000 gives a buffer of 24096.
    buf.assign(size_t(size) + kBufferSlack, 0);
  }
  return base::Fail(
      base::Errorf("procsplit: таблица {} af={} растёт быстрее, чем читается", network, af));
}

base::Result<std::vector<Entry>> WinSystem::Tables(const std::string& network) {
  bool udp = network == "udp";
  std::vector<Entry> rows;
  std::vector<base::Error> errs;
  for (uint32_t af : {win::kAfInet, win::kAfInet6}) {
    auto raw = extendedTable(network, af);
    if (!raw) {
      // One family failing is not fatal: the other's rows are still returned.
      errs.push_back(raw.error());
      continue;
    }
    const tableLayout& l = af == win::kAfInet ? (udp ? kUDP4 : kTCP4) : (udp ? kUDP6 : kTCP6);
    auto part = parseTable(*raw, l);
    rows.insert(rows.end(), part.begin(), part.end());
  }
  if (errs.size() == 2) {
    // Both families failed: the two texts, one per line.
    return base::Fail(base::Error::New(errs[0].Message() + "\n" + errs[1].Message()));
  }
  return rows;
}

int WinSystem::ResetTCP(const std::function<bool(const std::string&)>& match) {
  auto raw = extendedTable("tcp", win::kAfInet);
  if (!raw || raw->size() < 4) return 0;
  const std::vector<uint8_t>& b = *raw;
  size_t count = std::min<size_t>(le32(b.data()), (b.size() - 4) / kTCP4.rowSize);
  std::unordered_map<uint32_t, std::string> images;
  int resets = 0;
  for (size_t i = 0; i < count; i++) {
    const uint8_t* row = b.data() + 4 + i * kTCP4.rowSize;
    if (le32(row) != win::kTcpStateEstab) continue;
    if (row[4] == 127) continue;
    uint32_t pid = le32(row + 20);
    // Ids 0 and 4 are the idle and System processes of Windows, not ordinary programs.
    if (pid == 0 || pid == 4) continue;
    auto it = images.find(pid);
    if (it == images.end()) {
      auto img = Image(pid);
      // A failed lookup is kept as an empty string, so a process with many connections is asked
      // about once per call.
      it = images.emplace(pid, img ? *img : std::string()).first;
    }
    if (it->second.empty() || !match(it->second)) continue;
    win::MibTcpRow r;
    // The start of the owner row has the layout of the plain IPv4 TCP row: state, then both
    // endpoints. Setting the delete state asks Windows to drop that connection.
    std::memcpy(&r, row, sizeof(r));
    r.dwState = win::kTcpStateDeleteTcb;
    if (ip_.SetTcpEntry(r) == win::kNoError) resets++;
  }
  return resets;
}

std::shared_ptr<WinSystem> NewWinSystem() {
  return std::make_shared<WinSystem>(win::SystemIpHelperTables(), win::SystemProcesses());
}

// win_ borrows the object sys_ owns. With any other kind of System it is null, and ResetTCP then
// returns 0.
Splitter::Splitter(std::shared_ptr<System> sys, base::Clock& clock)
    : sys_(std::move(sys)), win_(dynamic_cast<WinSystem*>(sys_.get())), clock_(clock) {}

void Splitter::SetPaths(const std::vector<std::string>& programs) {
  // Entries with a backslash are compared as whole paths, the rest as file names: tool.exe matches
  // in any folder. Both sets replace the old ones under one lock, so Match never sees half of a
  // new list.
  std::set<std::string> paths, names;
  for (const std::string& p : programs) {
    std::string n = Norm(p);
    if (n.empty()) continue;
    (n.find('\\') != std::string::npos ? paths : names).insert(std::move(n));
  }
  std::lock_guard lock(mu_);
  paths_ = std::move(paths);
  names_ = std::move(names);
}

void Splitter::Enable(bool on) {
  {
    std::lock_guard lock(mu_);
    enabled_ = on;
    // Switching on leaves the lists as they are; switching off forgets them, so SetPaths has to be
    // called again before anything matches.
    if (on) return;
    paths_.clear();
    names_.clear();
  }
  {
    std::lock_guard lock(snapMu_);
    snaps_.clear();
  }
  std::lock_guard lock(imgMu_);
  images_.clear();
}

bool Splitter::Enabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}

bool Splitter::active() {
  std::lock_guard lock(mu_);
  return enabled_ && (!paths_.empty() || !names_.empty());
}

bool Splitter::Match(std::string_view path) {
  std::string n = Norm(path);
  if (n.empty()) return false;
  std::lock_guard lock(mu_);
  if (paths_.contains(n)) return true;
  size_t slash = n.rfind('\\');
  return names_.contains(slash == std::string::npos ? n : n.substr(slash + 1));
}

bool Splitter::DirectFlow(const std::string& network, const base::AddrPort& src,
                          const base::AddrPort& dst) {
  // Port 53 is DNS: flows to it are never direct, whichever program sends them.
  if (dst.Port() == 53) return false;
  if (!active()) return false;
  auto pid = Owner(network, src);
  if (!pid || *pid == 0 || *pid == 4) return false;
  std::string path = imageOf(*pid);
  if (path.empty()) return false;
  return Match(path);
}

std::optional<uint32_t> Splitter::Owner(const std::string& network, const base::AddrPort& local) {
  base::Time now = clock_.Now();
  // Held across the table read, so callers that arrive meanwhile wait and can then use the new
  // snapshot.
  std::lock_guard lock(snapMu_);
  if (auto it = snaps_.find(network); it != snaps_.end() && now - it->second.at < kSnapshotFresh) {
    auto rows = it->second.ports.find(local.Port());
    if (rows != it->second.ports.end()) {
      if (auto pid = find(local.Addr(), rows->second)) return pid;
    }
    // A connection newer than the snapshot: read again.
  }
  auto rows = sys_->Tables(network);
  if (!rows) return std::nullopt;
  snapshot snap{now, {}};
  for (const Entry& e : *rows) snap.ports[e.Port].push_back(e);
  auto& stored = snaps_[network] = std::move(snap);
  auto it = stored.ports.find(local.Port());
  if (it == stored.ports.end()) return std::nullopt;
  return find(local.Addr(), it->second);
}

std::string Splitter::imageOf(uint32_t pid) {
  {
    std::lock_guard lock(imgMu_);
    auto it = images_.find(pid);
    if (it != images_.end() && clock_.Now() - it->second.at < kImageFresh) return it->second.path;
  }
  // Called without the lock, so a slow lookup does not hold up other callers. Two of them may ask
  // about the same process; the entry stored last stays.
  auto img = sys_->Image(pid);
  std::string path = img ? *img : std::string();
  std::lock_guard lock(imgMu_);
  base::Time now = clock_.Now();
  if (images_.size() >= kImageCacheMax) {
    std::erase_if(images_, [&](const auto& kv) { return now - kv.second.at >= kImageFresh; });
    // If the entries are still too many after the stale ones went, the whole cache is dropped,
    // which keeps it at 4096 or fewer.
    if (images_.size() >= kImageCacheMax) images_.clear();
  }
  // Failures are cached too, as an empty path, which DirectFlow takes as not direct.
  images_[pid] = image{now, path};
  return path;
}

int Splitter::ResetTCP(const std::function<bool(const std::string&)>& match) {
  if (win_ == nullptr) return 0;
  return win_->ResetTCP(match);
}

}  // namespace jux::procsplit
