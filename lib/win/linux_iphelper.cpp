/*
 * Answers the Windows IP Helper calls from the Linux kernel over rtnetlink, and interface DNS
 * settings by rewriting resolv.conf. Public calls take mu_ and the private helpers rely on it
 * being held. Most calls first resolve the caller's LUID or index to a live link, then dump the
 * kernel's table and filter it, and only then send a change. Links and addresses are cached for
 * adapter listings until a watching socket hears of a change. The original resolv.conf and the
 * servers of each interface are kept in a state file, so a later process can still put the
 * original back.
 */
#include "lib/win/linux_iphelper.h"

// glibc's <net/if.h> before <linux/if.h>, which then leaves out what the
// former defines: either order of the two may meet in one translation unit.
#include <net/if.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/text.h"
#include "lib/win/host.h"
#include "lib/win/iphelper_rows.h"
#include "lib/win/processes.h"

#include <fmt/format.h>

namespace win {

namespace {

constexpr uint32_t kTunIfTypePropVirtual = 53;  // as a Wintun adapter

// Zero maps to kNoError, so the result of a request can be returned through this directly. Errors
// without a counterpart here read as an invalid parameter.
uint32_t codeOf(int e) {
  switch (e) {
    case 0:
      return kNoError;
    case EEXIST:
      return kErrorObjectAlreadyExists;
    case ESRCH:
    case ENOENT:
    case EADDRNOTAVAIL:
      return kErrorNotFound;
    case ENODEV:
      return kErrorFileNotFound;
    case EPERM:
    case EACCES:
      return kErrorAccessDenied;
    default:
      return kErrorInvalidParameter;
  }
}

// Anything but the two known families becomes AF_UNSPEC, which makes a kernel dump return both.
uint8_t linuxFamily(uint32_t family) {
  return family == kAfInet ? AF_INET : family == kAfInet6 ? AF_INET6 : AF_UNSPEC;
}

// The type chosen here also becomes part of the link's LUID, so changing a mapping changes the
// LUIDs callers may have stored, including the keys of the saved DNS state.
uint32_t ifTypeOf(uint16_t arphrd) {
  switch (arphrd) {
    case ARPHRD_ETHER:
      return kIfTypeEthernet;
    case ARPHRD_LOOPBACK:
      return kIfTypeSoftwareLoopback;
    case ARPHRD_PPP:
      return kIfTypePpp;
    case ARPHRD_IEEE80211:
      return kIfTypeIeee80211;
    case ARPHRD_NONE:
      return kTunIfTypePropVirtual;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
      return kIfTypeTunnel;
    default:
      return kIfTypeOther;
  }
}

// Only 4 or 16 bytes make an address; other lengths give an invalid one, which the row builders
// reject.
base::IPAddr addrOf(std::span<const uint8_t> b) {
  if (b.size() != 4 && b.size() != 16) return {};
  return base::IPAddr::FromBytes(b);
}

bool sameRoute(const MibIpForwardRow2& a, const MibIpForwardRow2& b) {
  return a.interfaceIndex == b.interfaceIndex && sameDestinationAndHop(a, b);
}

void addAddrAttr(nl::Message& m, uint16_t type, const base::IPAddr& a) {
  std::string b = a.Bytes();
  m.Attr(type, b.data(), b.size());
}

// The table row of one route message; false for what the table leaves out
// (other tables, cached clones, routes that are not plain unicast or local
// and those without one interface).
bool routeRow(const nlmsghdr* h, const std::function<Luid(uint32_t)>& luidOf,
              MibIpForwardRow2* row, uint32_t* priority, uint8_t* proto) {
  // The length is checked before the cast, so a truncated message is skipped rather than read past
  // its end.
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return false;
  if (rt->rtm_flags & RTM_F_CLONED) return false;
  nl::Attrs a = nl::MessageAttrs(h, sizeof(rtmsg));
  // The header field holds only 8 bits; a table number above 255 is given in full by the
  // attribute, which therefore wins.
  uint32_t table = nl::AttrU32(a, RTA_TABLE, rt->rtm_table);
  if (table != RT_TABLE_MAIN) return false;
  if (rt->rtm_type != RTN_UNICAST) return false;
  // A multipath route lists its interfaces in a nested attribute and has none here, so it is left
  // out.
  uint32_t oif = nl::AttrU32(a, RTA_OIF);
  if (oif == 0) return false;
  base::IPAddr zero = rt->rtm_family == AF_INET ? base::IPAddr::IPv4Unspecified()
                                                : base::IPAddr::IPv6Unspecified();
  // The kernel omits what is zero: a default route comes without RTA_DST and an on-link route
  // without RTA_GATEWAY. Both then read as the unspecified address of the route's family.
  base::IPAddr dst = zero, via = zero;
  if (auto it = a.find(RTA_DST); it != a.end()) dst = addrOf(it->second);
  if (auto it = a.find(RTA_GATEWAY); it != a.end()) via = addrOf(it->second);
  if (!dst.IsValid() || !via.IsValid()) return false;
  row->interfaceIndex = oif;
  row->interfaceLuid = luidOf(oif);
  row->destinationPrefix = dst;
  row->prefixLength = rt->rtm_dst_len;
  row->nextHop = via;
  row->metric = nl::AttrU32(a, RTA_PRIORITY);
  // Routes the kernel made itself, such as the subnet route of an address, count as local; those
  // added by any program count as managed.
  row->protocol = rt->rtm_protocol == RTPROT_KERNEL ? kRouteProtocolLocal : kRouteProtocolNetMgmt;
  row->loopback = false;
  if (priority) *priority = row->metric;
  if (proto) *proto = rt->rtm_protocol;
  return true;
}

bool addressRow(const nlmsghdr* h, const std::function<Luid(uint32_t)>& luidOf,
                MibUnicastIpAddressRow* row) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return false;
  nl::Attrs a = nl::MessageAttrs(h, sizeof(ifaddrmsg));
  // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL our own address, so the latter
  // is preferred. IPv6 addresses without a peer carry only IFA_ADDRESS.
  auto it = a.find(IFA_LOCAL);
  if (it == a.end()) it = a.find(IFA_ADDRESS);
  if (it == a.end()) return false;
  base::IPAddr ip = addrOf(it->second);
  if (!ip.IsValid()) return false;
  // The header's flags are 8 bits wide; the attribute carries the full set.
  uint32_t flags = nl::AttrU32(a, IFA_FLAGS, ifa->ifa_flags);
  row->interfaceIndex = ifa->ifa_index;
  row->interfaceLuid = luidOf(ifa->ifa_index);
  row->address = ip;
  row->onLinkPrefixLength = ifa->ifa_prefixlen;
  // Only link-local IPv6 addresses are ambiguous between interfaces and need a scope.
  row->scopeId = ip.Is6() && ip.IsLinkLocalUnicast() ? ifa->ifa_index : 0;
  // The origin is inferred from lifetime and family, as the kernel rows are not asked for more. A
  // permanent address counts as manual unless it is IPv6 link-local; one with a lifetime counts as
  // DHCP for IPv4, and for IPv6 as random when temporary, else as derived from the link layer.
  if (flags & IFA_F_PERMANENT) {
    row->suffixOrigin = ip.Is6() && ip.IsLinkLocalUnicast() ? kSuffixOriginLinkLayerAddress
                                                           : kSuffixOriginManual;
  } else if (flags & IFA_F_TEMPORARY) {
    row->suffixOrigin = kSuffixOriginRandom;
  } else {
    row->suffixOrigin = ip.Is6() ? kSuffixOriginLinkLayerAddress : kSuffixOriginDhcp;
  }
  return true;
}

}  // namespace

// One link as a single kernel message described it: a snapshot, not kept up to date. index, type
// and luid belong together, since the LUID is made from the other two.
struct LinuxIpHelperRoutes::Link {
  uint32_t index = 0;
  uint32_t type = 0;
  Luid luid = 0;
  std::string name;
  std::string alias;
  std::string kind;  // the driver's ("tun", "wireguard", "veth"); empty for hardware
  uint32_t flags = 0;
  uint32_t mtu = 0;
  uint8_t operstate = 0;
};

namespace {

// Fills l from a link message and returns false only when the message is too short. The message
// type is not looked at, so callers that care test it first.
bool linkOfMessage(const nlmsghdr* h, LinuxIpHelperRoutes::Link* l) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  nl::Attrs a = nl::MessageAttrs(h, sizeof(ifinfomsg));
  l->index = uint32_t(ifi->ifi_index);
  l->type = ifTypeOf(ifi->ifi_type);
  l->luid = EmulatedIpHelperRoutes::MakeLuid(l->type, l->index);
  l->name = nl::AttrString(a, IFLA_IFNAME);
  l->alias = nl::AttrString(a, IFLA_IFALIAS);
  // The driver's kind sits one level deeper, inside the link info attribute; hardware links
  // usually lack it and keep an empty kind.
  if (auto info = a.find(IFLA_LINKINFO); info != a.end()) {
    nl::Attrs nested = nl::ParseAttrs(info->second.data(), info->second.size());
    l->kind = nl::AttrString(nested, IFLA_INFO_KIND);
  }
  l->flags = ifi->ifi_flags;
  l->mtu = nl::AttrU32(a, IFLA_MTU);
  auto op = a.find(IFLA_OPERSTATE);
  // 0 is IF_OPER_UNKNOWN, so a missing attribute falls back to the IFF_UP test in linkUp.
  l->operstate = op != a.end() && !op->second.empty() ? op->second[0] : 0;
  return true;
}

// What Windows shows as the adapter's description (its driver's name): the
// link's alias when it has one, else what its driver is.
std::string description(const LinuxIpHelperRoutes::Link& l) {
  if (!l.alias.empty()) return l.alias;
  if (l.kind == "tun") return "TUN device";
  if (l.kind == "wireguard") return "WireGuard tunnel";
  return l.kind.empty() ? l.name : l.kind;
}

bool linkUp(const LinuxIpHelperRoutes::Link& l) {
  // Devices without carrier detection (TUN, loopback) report "unknown".
  return l.operstate == IF_OPER_UP || (l.operstate == IF_OPER_UNKNOWN && (l.flags & IFF_UP));
}

}  // namespace

// Checks the message's contents but not its type, so a deletion notice parses like an addition;
// the caller has to tell them apart. luidOf supplies the LUID for the kernel index.
bool LinuxRouteRow(const nlmsghdr* h, const std::function<Luid(uint32_t)>& luidOf,
                   MibIpForwardRow2* row) {
  return routeRow(h, luidOf, row, nullptr, nullptr);
}

bool LinuxAddressRow(const nlmsghdr* h, const std::function<Luid(uint32_t)>& luidOf,
                     MibUnicastIpAddressRow* row) {
  return addressRow(h, luidOf, row);
}

// The outputs are written only on success.
bool LinuxLinkLuid(const nlmsghdr* h, uint32_t* index, Luid* luid) {
  LinuxIpHelperRoutes::Link l;
  if (!linkOfMessage(h, &l)) return false;
  *index = l.index;
  *luid = l.luid;
  return true;
}

// ---- resolv.conf ----

namespace {

// What the state file remembers: how resolv.conf was before the first change, and the servers set
// since. For a symlink only the target is recorded and content stays empty; when exists is false
// there was no file, and putting it back means removing ours.
struct Saved {
  bool exists = false;
  bool symlink = false;
  std::string target;   // of the symlink
  std::string content;  // of the file
  uint32_t mode = 0644;
  // Servers by LUID (decimal) and family ("4", "6").
  std::map<std::string, std::map<std::string, std::vector<std::string>>> servers;
};

// ok tells whether the file could be opened, so an empty file is a success with an empty string
// and differs from a missing one.
std::string readFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = bool(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether path is a mount point of this task's mount namespace (the bind
// mount `ip netns exec` puts on /etc/resolv.conf).
bool isMountPoint(const std::string& path) {
  // Mount namespaces can differ between threads of one process, hence thread-self rather than
  // self.
  std::ifstream in("/proc/thread-self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto f = base::Fields(line);
    // The mount point is the fifth field, so shorter lines cannot be judged and are skipped.
    if (f.size() < 5) continue;
    std::string point;
    for (size_t i = 0; i < f[4].size(); i++) {  // spaces and the like come as \ooo
      if (f[4][i] == '\\' && i + 3 < f[4].size()) {
        // The three digits are octal: \040 is 4 * 8 = 32, a space, so /mnt/a\040b compares as
        // "/mnt/a b". Skipping 3 more characters plus the loop's own step passes the whole escape.
        point += char(std::stoi(f[4].substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        point += f[4][i];
      }
    }
    if (point == path) return true;
  }
  return false;
}

// ERROR_DISK_FULL, what Windows answers when a file does not fit.
constexpr uint32_t kErrorDiskFull = 112;

// The code a failed file operation answers with: a full disk says so;
// anything else reads as a refusal, as before.
uint32_t fileError(int e) {
  return e == ENOSPC || e == EDQUOT ? kErrorDiskFull : kErrorAccessDenied;
}

// Writes through a temporary file and a rename, so a reader sees the old
// file or the new one. A mount point cannot be renamed over: it is rewritten
// in place. On failure errno is the first failure's.
bool writeFile(const std::string& path, const std::string& data, uint32_t mode) {
  int err = 0;
  auto check = [&err](bool ok) {
    // Keeps the first error only. A short write may leave errno at 0, which is why errno is
    // cleared before each write and EIO is used in that case.
    if (!ok && err == 0) err = errno ? errno : EIO;
    return ok;
  };
  // Sets errno again because the cleanup in between, such as unlink, may have overwritten it.
  auto fail = [&err] {
    errno = err;
    return false;
  };
  int fd = -1;
  if (!isMountPoint(path)) {
    // The temporary file sits beside the target so that the rename stays within one file system,
    // where it replaces the target in one step.
    std::string tmp = path + ".jux-tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (!check(fd >= 0)) return fail();
    errno = 0;
    // Each step runs even after an earlier one failed, because check is called before ok is
    // consulted; so the descriptor is closed on every path.
    bool ok = check(::write(fd, data.data(), data.size()) == ssize_t(data.size()));
    // The mode given to open is cut by the umask and ignored for a file that already existed, so
    // it is set explicitly.
    ok = check(::fchmod(fd, mode) == 0) && ok;
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    ok = check(::fsync(fd) == 0) && ok;
    ok = check(::close(fd) == 0) && ok;
    if (ok && check(::rename(tmp.c_str(), path.c_str()) == 0)) return true;
    ::unlink(tmp.c_str());
    return fail();
  }
  // The in-place path truncates first, so a reader can briefly see a partial file. An existing
  // file keeps its mode.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (!check(fd >= 0)) return fail();
  errno = 0;
  bool ok = check(::write(fd, data.data(), data.size()) == ssize_t(data.size()));
  ok = check(::fsync(fd) == 0) && ok;
  ok = check(::close(fd) == 0) && ok;
  return ok ? true : fail();
}

// Three outcomes: no state file gives true with present false; a good one gives true with present
// true; one that is malformed or lacks a field gives false, and s may then be partly filled.
bool loadSaved(const std::string& path, Saved* s, bool* present) {
  bool ok = false;
  std::string text = readFile(path, &ok);
  *present = ok;
  if (!ok) return true;
  try {
    auto j = nlohmann::json::parse(text);
    s->exists = j.at("exists").get<bool>();
    s->symlink = j.at("symlink").get<bool>();
    s->target = j.at("target").get<std::string>();
    auto content = base::Base64Decode(j.at("content").get<std::string>());
    if (!content) return false;
    s->content = *content;
    s->mode = j.at("mode").get<uint32_t>();
    s->servers = j.at("servers").get<decltype(s->servers)>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool storeSaved(const std::string& dir, const std::string& path, const Saved& s) {
  nlohmann::json j;
  j["exists"] = s.exists;
  j["symlink"] = s.symlink;
  j["target"] = s.target;
  // Base64, because the file may hold bytes that are not UTF-8, which the JSON writer refuses.
  // loadSaved decodes it again.
  j["content"] = base::Base64Encode(s.content);
  j["mode"] = s.mode;
  j["servers"] = s.servers;
  ::mkdir(dir.c_str(), 0700);
  // The mkdir result is not looked at: an existing directory is fine, and a real failure shows up
  // when the temporary file cannot be opened here.
  return writeFile(path, j.dump(1) + "\n", 0600);
}

// What resolv.conf is now, to be put back later.
bool captureOriginal(const std::string& path, Saved* s) {
  struct stat st{};
  // lstat, so that a symlink is recorded as the link itself and not as the file behind it.
  if (::lstat(path.c_str(), &st) != 0) {
    s->exists = false;
    // No file at all is a valid original; other errors mean the state is unknown and nothing may
    // be overwritten.
    return errno == ENOENT;
  }
  s->exists = true;
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return false;
    // readlink returns a length and adds no terminator, so the buffer is cut to that length.
    target.resize(size_t(n));
    s->symlink = true;
    s->target = target;
    return true;
  }
  bool ok = false;
  s->content = readFile(path, &ok);
  // Keeps the permission bits and drops the file type bits that st_mode also carries.
  s->mode = st.st_mode & 07777;
  return ok;
}

bool restoreOriginal(const std::string& path, const Saved& s) {
  // A file that is already gone counts as restored.
  if (!s.exists) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  if (s.symlink) {
    // symlink cannot replace an existing name, so the link is made under a temporary name and
    // renamed over the current file.
    std::string tmp = path + ".jux-tmp";
    ::unlink(tmp.c_str());
    if (::symlink(s.target.c_str(), tmp.c_str()) != 0) return false;
    if (::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
  }
  return writeFile(path, s.content, s.mode);
}

// resolv.conf naming the servers, with the original's other lines.
std::string generated(const Saved& s, const std::string& current) {
  std::string out = "# Written by juxd while its tunnel is up; the previous file comes back when it ends.\n";
  // Servers of all interfaces are merged, IPv4 before IPv6. Within a family they follow the map's
  // order, which sorts LUIDs as text, so "10" comes before "9". The order matters because glibc
  // uses only the first three nameserver lines.
  std::vector<std::string> v4, v6;
  for (const auto& [luid, byFamily] : s.servers) {
    if (auto it = byFamily.find("4"); it != byFamily.end()) v4.insert(v4.end(), it->second.begin(), it->second.end());
    if (auto it = byFamily.find("6"); it != byFamily.end()) v6.insert(v6.end(), it->second.begin(), it->second.end());
  }
  for (const auto& ip : v4) out += "nameserver " + ip + "\n";
  for (const auto& ip : v6) out += "nameserver " + ip + "\n";
  std::istringstream in(current);
  std::string line;
  while (std::getline(in, line)) {
    auto f = base::Fields(line);
    // Old nameserver lines are dropped, as the tunnel's replace them; the lines kept are those
    // that shape how names are looked up.
    if (!f.empty() && (f[0] == "search" || f[0] == "domain" || f[0] == "options")) out += line + "\n";
  }
  return out;
}

// Returns the server fields as text, unchecked; the caller parses them. A missing file gives an
// empty list.
std::vector<std::string> resolvServers(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto f = base::Fields(line);
    if (f.size() >= 2 && f[0] == "nameserver") out.push_back(f[1]);
  }
  return out;
}

}  // namespace

// ---- the request side ----

nl::Socket* LinuxIpHelperRoutes::sock(uint32_t* code) {
  // Opened on first use in the configured network namespace and then reused. A failed open leaves
  // sock_ empty, so the next call tries again. code is written only on failure.
  if (!sock_) {
    int err = 0;
    sock_ = nl::Socket::Open(opts_.netns, 0, &err);
    if (!sock_) {
      *code = err == ENOENT ? kErrorFileNotFound : codeOf(err);
      return nullptr;
    }
  }
  return sock_.get();
}

// Index 0 lists all links, sorted by index; another index asks for that one link. In the second
// case success guarantees at least one entry, which linkOf relies on.
uint32_t LinuxIpHelperRoutes::links(std::vector<Link>* out, uint32_t index) {
  uint32_t code = kNoError;
  nl::Socket* s = sock(&code);
  if (!s) return code;
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  out->clear();
  auto take = [&](const nlmsghdr* h) {
    Link l;
    if (h->nlmsg_type == RTM_NEWLINK && linkOfMessage(h, &l)) out->push_back(l);
  };
  if (index != 0) {
    ifi.ifi_index = int(index);
    nl::Message m(RTM_GETLINK, 0, &ifi, sizeof ifi);
    int e = s->Get(m, take);
    // ENODEV only means that no such link exists, so it falls through to the empty result and
    // reads as not found.
    if (e != 0 && e != ENODEV) return codeOf(e);
    return out->empty() ? kErrorNotFound : kNoError;
  }
  nl::Message m(RTM_GETLINK, 0, &ifi, sizeof ifi);
  int e = s->Dump(m, take);
  if (e) return codeOf(e);
  std::sort(out->begin(), out->end(), [](const Link& a, const Link& b) { return a.index < b.index; });
  return kNoError;
}

// Finds the live link a caller means. A nonzero LUID wins over the index, which is how the Windows
// rows are read too.
uint32_t LinuxIpHelperRoutes::linkOf(Luid luid, uint32_t index, Link* out) {
  // The LUID carries the index in bits 24 to 47: a LUID containing 5 << 24 = 0x5000000 there gives
  // back index 5.
  uint32_t want = luid != 0 ? uint32_t((luid >> 24) & 0xffffff) : index;
  if (want == 0) return kErrorNotFound;
  std::vector<Link> ls;
  uint32_t code = links(&ls, want);
  if (code != kNoError) return code;
  if (luid != 0 && ls[0].luid != luid) return kErrorNotFound;  // another kind of link took the index
  *out = ls[0];
  return kNoError;
}

namespace {

// The rows name links by kernel index; the tables want the link's LUID.
std::function<Luid(uint32_t)> luidsOf(const std::vector<LinuxIpHelperRoutes::Link>& ls) {
  std::map<uint32_t, Luid> luids;
  for (const auto& l : ls) luids[l.index] = l.luid;
  // The closure owns its map, so it stays usable after the list it was built from is gone. An
  // index not in the list, such as a link created after the reading, gets LUID 0.
  return [luids = std::move(luids)](uint32_t i) {
    auto it = luids.find(i);
    return it == luids.end() ? Luid(0) : it->second;
  };
}

}  // namespace

// Runs a dump and hands each message to take along with the index-to-LUID lookup. The links are
// read first, in a dump of their own, unless the caller passes a list it already has.
uint32_t LinuxIpHelperRoutes::dump(nl::Message& request, const RowTaker& take,
                                   const std::vector<Link>* known) {
  std::vector<Link> ls;
  if (!known) {
    if (uint32_t code = links(&ls); code != kNoError) return code;
    known = &ls;
  }
  auto luidOf = luidsOf(*known);
  uint32_t code = kNoError;
  nl::Socket* s = sock(&code);
  if (!s) return code;
  return codeOf(s->Dump(request, [&](const nlmsghdr* h) { take(h, luidOf); }));
}

uint32_t LinuxIpHelperRoutes::routes(uint32_t family, std::vector<MibIpForwardRow2>* out,
                                     std::vector<uint32_t>* priorities,
                                     const std::vector<Link>* known) {
  rtmsg rt{};
  rt.rtm_family = linuxFamily(family);
  nl::Message m(RTM_GETROUTE, 0, &rt, sizeof rt);
  out->clear();
  return dump(
      m,
      [&](const nlmsghdr* h, const std::function<Luid(uint32_t)>& luidOf) {
        MibIpForwardRow2 row;
        uint32_t prio = 0;
        // One test guards both vectors, so priorities[i] belongs to (*out)[i];
        // DeleteIpForwardEntry2 depends on that. Only out is cleared at the start, so priorities
        // has to come in empty.
        if (h->nlmsg_type == RTM_NEWROUTE && routeRow(h, luidOf, &row, &prio, nullptr)) {
          out->push_back(row);
          if (priorities) priorities->push_back(prio);
        }
      },
      known);
}

uint32_t LinuxIpHelperRoutes::addresses(uint32_t family, std::vector<MibUnicastIpAddressRow>* out,
                                        const std::vector<Link>* known) {
  ifaddrmsg ifa{};
  ifa.ifa_family = linuxFamily(family);
  nl::Message m(RTM_GETADDR, 0, &ifa, sizeof ifa);
  out->clear();
  return dump(
      m,
      [&](const nlmsghdr* h, const std::function<Luid(uint32_t)>& luidOf) {
        MibUnicastIpAddressRow row;
        if (h->nlmsg_type == RTM_NEWADDR && addressRow(h, luidOf, &row)) out->push_back(row);
      },
      known);
}

uint32_t LinuxIpHelperRoutes::GetIpForwardTable2(uint32_t family,
                                                 std::vector<MibIpForwardRow2>* table) {
  if (table == nullptr || !validFamily(family)) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  return routes(family, table);
}

uint32_t LinuxIpHelperRoutes::GetIpInterfaceEntry(MibIpInterfaceRow* row) {
  if (row == nullptr || (row->family != kAfInet && row->family != kAfInet6)) {
    return kErrorInvalidParameter;
  }
  std::lock_guard lock(mu_);
  Link l;
  if (uint32_t code = linkOf(row->interfaceLuid, row->interfaceIndex, &l); code != kNoError) {
    return kErrorNotFound;
  }
  // Connection state and MTU come live from the kernel, while the other settings are the ones
  // remembered in settings_ for this link and family. The first question about a pair creates its
  // default entry.
  const Settings& st = settings_[{l.index, row->family}];
  row->interfaceLuid = l.luid;
  row->interfaceIndex = l.index;
  row->connected = linkUp(l);
  row->nlMtu = l.mtu;
  fillInterfaceSettings(st, row);
  return kNoError;
}

uint32_t LinuxIpHelperRoutes::SetIpInterfaceEntry(const MibIpInterfaceRow& row) {
  if (!validInterfaceSettings(row)) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  Link l;
  if (linkOf(row.interfaceLuid, row.interfaceIndex, &l) != kNoError) return kErrorNotFound;
  // An MTU of 0 means leave it alone, and an unchanged one sends no request. The MTU belongs to
  // the whole link, so setting it through the IPv4 row shows in the IPv6 row as well.
  if (row.nlMtu != 0 && row.nlMtu != l.mtu) {
    uint32_t code = kNoError;
    nl::Socket* s = sock(&code);
    if (!s) return code;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = int(l.index);
    nl::Message m(RTM_NEWLINK, 0, &ifi, sizeof ifi);
    m.AttrU32(IFLA_MTU, row.nlMtu);
    if (uint32_t code = changed(s->Request(m)); code != kNoError) return code;
  }
  // Kept only after the kernel took the MTU, so a refused MTU leaves the remembered settings as
  // they were. They take effect later: the metric when a route is created, dadTransmits when an
  // IPv6 address is.
  keepInterfaceSettings(row, &settings_[{l.index, row.family}]);
  return kNoError;
}

uint32_t LinuxIpHelperRoutes::GetIfEntry2(MibIfRow2* row) {
  if (row == nullptr) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  Link l;
  if (linkOf(row->interfaceLuid, row->interfaceIndex, &l) != kNoError) return kErrorFileNotFound;
  row->interfaceLuid = l.luid;
  row->interfaceIndex = l.index;
  // The Windows alias is the interface name here; the Linux link's own alias goes into the
  // description instead.
  row->alias = Utf16(l.name);
  row->description = Utf16(description(l));
  row->type = l.type;
  row->mtu = l.mtu;
  row->operStatus = linkUp(l) ? kIfOperStatusUp : kIfOperStatusDown;
  // Carrier is reported apart from the operational state, so a link can be connected and still not
  // count as up.
  row->mediaConnected = (l.flags & IFF_LOWER_UP) != 0;
  return kNoError;
}

uint32_t LinuxIpHelperRoutes::ConvertInterfaceIndexToLuid(uint32_t index, Luid* luid) {
  if (luid == nullptr) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  Link l;
  if (linkOf(0, index, &l) != kNoError) return kErrorFileNotFound;
  *luid = l.luid;
  return kNoError;
}

// The last reading of links and addresses. The two vectors may be used only while valid is true,
// which linksAndAddresses sees to before returning success.
struct LinuxIpHelperRoutes::Known {
  bool valid = false;
  std::vector<Link> links;
  std::vector<MibUnicastIpAddressRow> addresses;
};

void LinuxIpHelperRoutes::DropKnown::operator()(Known* k) const { delete k; }

// Brings known_ up to date at the price of draining one socket when nothing has changed. The watch
// is opened before the tables are read, so a change made during the reading is queued and forces a
// new one next time.
uint32_t LinuxIpHelperRoutes::linksAndAddresses() {
  if (!known_) known_.reset(new Known);
  if (!watch_) {
    int err = 0;
    watch_ =
        nl::Socket::Open(opts_.netns, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR, &err);
    // A new watch knows nothing of earlier changes, so an older reading cannot be vouched for.
    known_->valid = false;
  }
  // A change is queued on watch_ before the call that made it returns (but
  // for an IPv6 address without duplicate detection: see changed()), so an
  // empty queue means that the last reading still holds; a full queue
  // (ENOBUFS) lost some and counts as a change.
  bool heard = watch_ == nullptr;
  if (watch_ && watch_->Drain([&](const nlmsghdr*) { heard = true; }) != 0) heard = true;
  if (heard) known_->valid = false;
  if (known_->valid) return kNoError;
  if (uint32_t code = links(&known_->links); code != kNoError) return code;
  // valid is still false here, so a failure halfway leaves no mixed reading behind: the next call
  // starts over.
  if (uint32_t code = addresses(0, &known_->addresses, &known_->links); code != kNoError) {
    return code;
  }
  // Without a watch nothing would announce changes, so the reading serves this call only and the
  // next one reads again.
  known_->valid = watch_ != nullptr;
  return kNoError;
}

// The kernel announces an IPv6 address added without duplicate detection
// from its DAD worker, after the request has returned: a reading taken
// before that would still stand, so a change of ours drops it at once.
uint32_t LinuxIpHelperRoutes::changed(int err) {
  if (err == 0 && known_) known_->valid = false;
  return codeOf(err);
}

uint32_t LinuxIpHelperRoutes::GetAdaptersAddresses(uint32_t family, uint32_t flags,
                                                   std::vector<IpAdapterAddresses>* out) {
  if (out == nullptr || !validFamily(family)) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  if (uint32_t code = linksAndAddresses(); code != kNoError) return code;
  const std::vector<Link>& ls = known_->links;
  const std::vector<MibUnicastIpAddressRow>& addrs = known_->addresses;
  // The name servers cost a route dump and two files: only when asked for.
  const bool dns = (flags & kGaaFlagSkipDnsServer) == 0;
  // 0 matches no link, so without an IPv4 default route no adapter is given the system's servers.
  uint32_t defaultIndex = 0;
  Saved saved;
  bool present = false;
  if (dns) {
    std::vector<MibIpForwardRow2> defaults;
    (void)routes(kAfInet, &defaults, nullptr, &known_->links);
    for (const auto& r : defaults) {
      // The first IPv4 route with prefix length 0 picks the interface that the servers of
      // resolv.conf are attributed to.
      if (r.prefixLength == 0) {
        defaultIndex = r.interfaceIndex;
        break;
      }
    }
    (void)loadSaved(opts_.stateDir + "/resolv.json", &saved, &present);
  }
  out->clear();
  for (const auto& l : ls) {
    IpAdapterAddresses a;
    a.ifIndex = l.index;
    a.ipv6IfIndex = l.index;
    // A GUID-shaped name built from the index and the LUID, so it stays the same while both do.
    // Index 10 begins {0000000A-0000-4000-8000-, and the LUID's upper 40 bits fill the last group,
    // padded to 12 digits. Doubled braces print as single ones.
    a.adapterName = fmt::format("{{{:08X}-0000-4000-8000-{:012X}}}", l.index, l.luid >> 24);
    a.friendlyName = Utf16(l.name);
    a.description = Utf16(description(l));
    a.ifType = l.type;
    a.operStatus = linkUp(l) ? kIfOperStatusUp : kIfOperStatusDown;
    a.mtu = l.mtu;
    a.luid = l.luid;
    for (const auto& r : addrs) {
      if (r.interfaceIndex != l.index) continue;
      if (family == 0 || familyOf(r.address) == family) {
        a.unicastAddresses.emplace_back(r.address, r.onLinkPrefixLength);
      }
    }
    std::vector<std::string> servers;
    // Servers set through SetInterfaceDnsSettings belong to their own interface. The ones in
    // resolv.conf go to the default route's link only while no state file exists, because
    // afterwards that file is our own and its servers already have owners. When DNS is skipped
    // saved is empty and neither branch applies.
    if (auto it = saved.servers.find(std::to_string(l.luid)); it != saved.servers.end()) {
      for (const auto& [fam, list] : it->second) servers.insert(servers.end(), list.begin(), list.end());
    } else if (dns && l.index == defaultIndex && !present) {
      servers = resolvServers(opts_.resolvConf);
    }
    for (const auto& text : servers) {
      // Text that does not parse as an address is left out of the list.
      auto ip = base::ParseAddr(text);
      if (ip && (family == 0 || familyOf(*ip) == family)) a.dnsServers.push_back(*ip);
    }
    out->push_back(std::move(a));
  }
  return kNoError;
}

uint32_t LinuxIpHelperRoutes::GetIpForwardEntry2(MibIpForwardRow2* row) {
  if (row == nullptr || !validRoute(*row)) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  Link l;
  if (linkOf(row->interfaceLuid, row->interfaceIndex, &l) != kNoError) return kErrorFileNotFound;
  MibIpForwardRow2 key = *row;
  // The caller may have given only a LUID, while the comparison goes by index, so the resolved
  // index is filled in. The other route calls do the same.
  key.interfaceIndex = l.index;
  std::vector<MibIpForwardRow2> table;
  if (uint32_t code = routes(familyOf(row->destinationPrefix), &table); code != kNoError)
    return code;
  for (const auto& r : table) {
    if (sameRoute(r, key)) {
      *row = r;
      return kNoError;
    }
  }
  return kErrorNotFound;
}

uint32_t LinuxIpHelperRoutes::CreateIpForwardEntry2(const MibIpForwardRow2& row) {
  if (!validRoute(row)) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  Link l;
  if (linkOf(row.interfaceLuid, row.interfaceIndex, &l) != kNoError) return kErrorNotFound;
  uint32_t family = familyOf(row.destinationPrefix);
  MibIpForwardRow2 key = row;
  key.interfaceIndex = l.index;
  std::vector<MibIpForwardRow2> table;
  if (uint32_t code = routes(family, &table); code != kNoError) return code;
  // The kernel tells routes apart by metric too and would take the same route twice, say with
  // metrics 5 and 10. Here interface, destination and next hop identify a route, so the second one
  // is refused before the kernel is asked.
  for (const auto& r : table) {
    if (sameRoute(r, key)) return kErrorObjectAlreadyExists;
  }
  uint32_t code = kNoError;
  nl::Socket* s = sock(&code);
  if (!s) return code;
  base::IPAddr via = nextHopOf(row);
  rtmsg rt{};
  rt.rtm_family = linuxFamily(family);
  rt.rtm_dst_len = row.prefixLength;
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_type = RTN_UNICAST;
  // Without a gateway the destination is directly on the link; with one it lies beyond.
  rt.rtm_scope = via.IsUnspecified() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  // A next hop on a point-to-point link (a tunnel) needs no subnet of its own.
  if (!via.IsUnspecified() && (l.flags & (IFF_POINTOPOINT | IFF_NOARP))) rt.rtm_flags |= RTNH_F_ONLINK;
  nl::Message m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rt, sizeof rt);
  // Host bits beyond the prefix are cleared, since the kernel refuses an IPv4 destination that
  // still has some.
  addAddrAttr(m, RTA_DST, maskedDestination(row));
  m.AttrU32(RTA_OIF, l.index);
  if (!via.IsUnspecified()) addAddrAttr(m, RTA_GATEWAY, via);
  // The kernel has a single metric per route, so the interface's is added as Windows does when it
  // ranks routes: 5 on an interface with metric 20 becomes 25.
  m.AttrU32(RTA_PRIORITY, row.metric + settings_[{l.index, family}].metric);
  int e = s->Request(m);
  if (e == EEXIST) {
    // The kernel's key (prefix and metric) is taken by a route through
    // another interface or next hop, which Windows keeps beside ours: added
    // after it.
    m.Header()->nlmsg_flags = uint16_t(NLM_F_REQUEST | NLM_F_CREATE | NLM_F_APPEND);
    e = s->Request(m);
  }
  // Not passed through changed(), as known_ holds links and addresses but no routes.
  return codeOf(e);
}

uint32_t LinuxIpHelperRoutes::DeleteIpForwardEntry2(const MibIpForwardRow2& row) {
  if (!validRoute(row)) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  Link l;
  if (linkOf(row.interfaceLuid, row.interfaceIndex, &l) != kNoError) return kErrorFileNotFound;
  uint32_t family = familyOf(row.destinationPrefix);
  MibIpForwardRow2 key = row;
  key.interfaceIndex = l.index;
  std::vector<MibIpForwardRow2> table;
  // The kernel's priority is taken from the table instead of being computed again, because the
  // interface metric may have changed since the route was added.
  std::vector<uint32_t> prios;
  if (uint32_t code = routes(family, &table, &prios); code != kNoError) return code;
  for (size_t i = 0; i < table.size(); i++) {
    if (!sameRoute(table[i], key)) continue;
    uint32_t code = kNoError;
    nl::Socket* s = sock(&code);
    if (!s) return code;
    rtmsg rt{};
    rt.rtm_family = linuxFamily(family);
    rt.rtm_dst_len = row.prefixLength;
    rt.rtm_table = RT_TABLE_MAIN;
    // In a delete request this scope means any, so both on-link and gateway routes match.
    rt.rtm_scope = RT_SCOPE_NOWHERE;
    nl::Message m(RTM_DELROUTE, 0, &rt, sizeof rt);
    addAddrAttr(m, RTA_DST, maskedDestination(row));
    m.AttrU32(RTA_OIF, l.index);
    if (!nextHopOf(row).IsUnspecified()) addAddrAttr(m, RTA_GATEWAY, nextHopOf(row));
    // With the priority given, a route to the same prefix with another metric stays. The first
    // match ends the call, so one route is removed at most.
    m.AttrU32(RTA_PRIORITY, prios[i]);
    return codeOf(s->Request(m));
  }
  return kErrorNotFound;
}

uint32_t LinuxIpHelperRoutes::CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  if (!validNewAddress(row)) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  Link l;
  if (linkOf(row.interfaceLuid, row.interfaceIndex, &l) != kNoError) return kErrorNotFound;
  std::vector<MibUnicastIpAddressRow> have;
  if (uint32_t code = addresses(familyOf(row.address), &have); code != kNoError) return code;
  for (const auto& r : have) {
    // Only the address is compared, so adding it again with a different prefix length is refused
    // too, which the kernel would allow for IPv4.
    if (r.interfaceIndex == l.index && r.address == row.address) return kErrorObjectAlreadyExists;
  }
  uint32_t code = kNoError;
  nl::Socket* s = sock(&code);
  if (!s) return code;
  uint32_t family = familyOf(row.address);
  ifaddrmsg ifa{};
  ifa.ifa_family = linuxFamily(family);
  ifa.ifa_prefixlen = row.onLinkPrefixLength;
  ifa.ifa_index = l.index;
  // With no DAD probes asked for, the address is usable at once; otherwise it stays tentative
  // until the check has finished.
  if (row.address.Is6() && settings_[{l.index, family}].dadTransmits == 0) ifa.ifa_flags |= IFA_F_NODAD;
  nl::Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof ifa);
  // Local and peer address are the same, which is how an ordinary address without a peer is
  // written.
  addAddrAttr(m, IFA_LOCAL, row.address);
  addAddrAttr(m, IFA_ADDRESS, row.address);
  return changed(s->Request(m));
}

uint32_t LinuxIpHelperRoutes::DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  if (!row.address.IsValid()) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  Link l;
  if (linkOf(row.interfaceLuid, row.interfaceIndex, &l) != kNoError) return kErrorFileNotFound;
  std::vector<MibUnicastIpAddressRow> have;
  if (uint32_t code = addresses(familyOf(row.address), &have); code != kNoError) return code;
  for (const auto& r : have) {
    if (r.interfaceIndex != l.index || r.address != row.address) continue;
    uint32_t code = kNoError;
    nl::Socket* s = sock(&code);
    if (!s) return code;
    ifaddrmsg ifa{};
    ifa.ifa_family = linuxFamily(familyOf(row.address));
    // The prefix length comes from the kernel's row, not from the caller's: the kernel matches on
    // it, and callers need to name only the address and its interface.
    ifa.ifa_prefixlen = r.onLinkPrefixLength;
    ifa.ifa_index = l.index;
    nl::Message m(RTM_DELADDR, 0, &ifa, sizeof ifa);
    addAddrAttr(m, IFA_LOCAL, row.address);
    return changed(s->Request(m));
  }
  return kErrorNotFound;
}

uint32_t LinuxIpHelperRoutes::GetUnicastIpAddressTable(uint32_t family,
                                                       std::vector<MibUnicastIpAddressRow>* table) {
  if (table == nullptr || !validFamily(family)) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  return addresses(family, table);
}

uint32_t LinuxIpHelperRoutes::SetInterfaceDnsSettings(Luid luid,
                                                      const DnsInterfaceSettings& settings) {
  std::vector<std::string> servers;
  // The settings are checked before the lock is taken or any file touched.
  if (uint32_t code = nameServersOf(settings, &servers); code != kNoError) return code;
  bool v6 = (settings.flags & kDnsSettingIpv6) != 0;
  if (luid == 0) return kErrorFileNotFound;
  std::lock_guard lock(mu_);
  const std::string statePath = opts_.stateDir + "/resolv.json";
  Saved saved;
  bool present = false;
  // An unreadable state file stops the call: it may hold the only copy of the original
  // resolv.conf, and going on would overwrite it.
  if (!loadSaved(statePath, &saved, &present)) return kErrorInvalidParameter;
  const std::string key = std::to_string(luid), fam = v6 ? "6" : "4";
  bool ours = present && saved.servers.count(key);
  Link l;
  // Servers of an interface that is gone (a killed process's tunnel) can
  // still be cleared, and that is how resolv.conf comes back.
  if (linkOf(luid, 0, &l) != kNoError && !(ours && servers.empty())) return kErrorFileNotFound;
  // A request without the nameserver flag changes nothing, but it has still been checked for a
  // known interface.
  if ((settings.flags & kDnsSettingNameserver) == 0) return kNoError;

  if (servers.empty()) {
    // Clearing servers that were not set here is a success and leaves resolv.conf alone.
    if (!ours) return kNoError;
    saved.servers[key].erase(fam);
    // Once both families are gone the interface's entry goes as well, so that an empty map really
    // means that nobody needs our file any more.
    if (saved.servers[key].empty()) saved.servers.erase(key);
  } else {
    // Captured only for the first server set. Later resolv.conf is our own file, and capturing it
    // would lose the original.
    if (!present && !captureOriginal(opts_.resolvConf, &saved)) return kErrorAccessDenied;
    saved.servers[key][fam] = servers;
  }
  if (saved.servers.empty()) {
    // The state file is removed only after the original is back, so a failed restore can be tried
    // again with the same request.
    if (!restoreOriginal(opts_.resolvConf, saved)) return fileError(errno);
    ::unlink(statePath.c_str());
    return kNoError;
  }
  // The original is safe on disk before resolv.conf changes.
  if (!storeSaved(opts_.stateDir, statePath, saved)) return fileError(errno);
  std::string base = saved.content;
  // For a symlink no content was saved, so the lines to keep are read through the path: from the
  // resolver's file the first time, and later from our own file, which has carried the same lines
  // over.
  if (saved.symlink) {
    bool ok = false;
    base = readFile(opts_.resolvConf, &ok);
  }
  // A symlink (a resolver's own file) is replaced by ours through the
  // rename, not written through.
  if (!writeFile(opts_.resolvConf, generated(saved, base), 0644)) return fileError(errno);
  return kNoError;
}

}  // namespace win
