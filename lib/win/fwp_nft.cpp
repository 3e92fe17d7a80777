#include "lib/win/fwp_nft.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/win/cgroup_lock.h"
#include "lib/win/module.h"
#include "lib/win/processes.h"
#include "lib/win/run_program.h"

namespace win {

namespace {

// ---- the objects as bytes ----

constexpr std::string_view kMagic = "JUXF1";

class writer {
 public:
  void u8(uint8_t v) { out_.push_back(char(v)); }
  void u16(uint16_t v) { num(v, 2); }
  void u32(uint32_t v) { num(v, 4); }
  void u64(uint64_t v) { num(v, 8); }
  void guid(const Guid& g) { out_.append(reinterpret_cast<const char*>(g.data()), g.size()); }
  void bytes(const std::vector<uint8_t>& b) {
    u32(uint32_t(b.size()));
    out_.append(b.begin(), b.end());
  }
  void text(const std::u16string& s) {
    u32(uint32_t(s.size()));
    for (char16_t c : s) u16(uint16_t(c));
  }
  void optGuid(const std::optional<Guid>& g) {
    u8(g ? 1 : 0);
    if (g) guid(*g);
  }
  void value(const FwpValue& v) {
    u32(v.type);
    u64(v.uint);
    bytes(v.bytes);
    u32(v.v4Addr);
    u32(v.v4Mask);
    guid(v.v6Addr);
    u8(v.v6PrefixLength);
  }
  void display(const FwpmDisplayData0& d) {
    text(d.name);
    text(d.description);
  }
  std::string take() { return std::move(out_); }

 private:
  void num(uint64_t v, int n) {
    for (int i = 0; i < n; i++) out_.push_back(char(uint8_t(v >> (8 * i))));
  }
  std::string out_;
};

// Reads what writer wrote; any shortfall makes ok() false and every later
// read a zero.
class reader {
 public:
  explicit reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return pos_ == in_.size(); }
  uint8_t u8() { return uint8_t(num(1)); }
  uint16_t u16() { return uint16_t(num(2)); }
  uint32_t u32() { return uint32_t(num(4)); }
  uint64_t u64() { return num(8); }
  Guid guid() {
    Guid g{};
    if (take(16)) std::copy_n(in_.data() + pos_ - 16, 16, g.begin());
    return g;
  }
  std::vector<uint8_t> bytes() {
    uint32_t n = u32();
    if (!take(n)) return {};
    return {in_.begin() + long(pos_ - n), in_.begin() + long(pos_)};
  }
  std::u16string text() {
    uint32_t n = u32();
    if (n > (in_.size() - pos_) / 2) {
      ok_ = false;
      return {};
    }
    std::u16string s;
    for (uint32_t i = 0; i < n; i++) s.push_back(char16_t(u16()));
    return s;
  }
  std::optional<Guid> optGuid() {
    if (u8() == 0) return std::nullopt;
    return guid();
  }
  FwpValue value() {
    FwpValue v;
    v.type = u32();
    v.uint = u64();
    v.bytes = bytes();
    v.v4Addr = u32();
    v.v4Mask = u32();
    v.v6Addr = guid();
    v.v6PrefixLength = u8();
    return v;
  }
  FwpmDisplayData0 display() {
    FwpmDisplayData0 d;
    d.name = text();
    d.description = text();
    return d;
  }
  // A count of items of at least `least` bytes each that can still be there.
  uint32_t count(size_t least) {
    uint32_t n = u32();
    if (n > (in_.size() - pos_) / least) ok_ = false;
    return ok_ ? n : 0;
  }

 private:
  bool take(size_t n) {
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  uint64_t num(int n) {
    if (!take(size_t(n))) return 0;
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | uint8_t(in_[pos_ - size_t(n) + size_t(i)]);
    return v;
  }
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// ---- filters as rules ----

// The chain of a layer: "out4", "in4", "out6", "in6".
std::string chainOf(const FwpLayer& l) {
  return fmt::format("{}{}", l.connect ? "out" : "in", l.v6 ? 6 : 4);
}

// The chain of a hook that lets a connection through and records its way,
// and the one that lets its replies through when they take that way.
std::string letChain(const FwpLayer& l) { return l.connect ? "let_out" : "let_in"; }
std::string wayChain(const FwpLayer& l) { return l.connect ? "way_out" : "way_in"; }

// The protocols whose header starts with the two ports: TCP, UDP, DCCP,
// SCTP, UDP-Lite.
const std::set<uint64_t> kPortProtocols = {6, 17, 33, 132, 136};

// One way for a field to hold: an nft match ("" holds always) and the
// protocols it can hold for (nullopt: any).
struct match {
  std::string text;
  std::optional<std::set<uint64_t>> protocols;
  bool operator<(const match& o) const {
    return std::tie(text, protocols) < std::tie(o.text, o.protocols);
  }
};

std::string numberSet(const std::set<uint64_t>& values) {
  std::vector<std::string> parts;
  for (uint64_t v : values) parts.push_back(std::to_string(v));
  return "{ " + base::Join(parts, ", ") + " }";
}

// The prefixes without those another one holds, as an nft set.
std::string prefixSet(std::vector<base::Prefix> ps) {
  std::sort(ps.begin(), ps.end(), [](const base::Prefix& a, const base::Prefix& b) {
    return a.Bits() != b.Bits() ? a.Bits() < b.Bits() : a.Addr() < b.Addr();
  });
  std::vector<base::Prefix> kept;
  for (const auto& p : ps) {
    bool inside = std::any_of(kept.begin(), kept.end(), [&](const base::Prefix& k) {
      return k.Bits() <= p.Bits() && k.Contains(p.Addr());
    });
    if (!inside) kept.push_back(p);
  }
  std::vector<std::string> parts;
  for (const auto& p : kept) parts.push_back(p.String());
  return "{ " + base::Join(parts, ", ") + " }";
}

std::string ipv4Text(uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

// ---- the way a connection went ----
//
// A connection's replies, and the ICMP errors about it, pass without asking
// the layers again only the way the connection itself was let through:
// loopback, one of the interfaces the filters name (the tunnel) or another
// one. The connection tracking mark records that way when a layer lets the
// connection's first direction through; a conntrack entry alone proves
// nothing, since any program that may send raw packets can make one.

// The mark's bits that hold the way; the rest stay another program's.
constexpr uint32_t kWayMask = 0x0f000000;
constexpr int kWayShift = 24;
constexpr uint32_t kWayLoopback = 1, kWayOther = 2, kWayNamed = 3;
// The named interfaces the mark can tell apart; any further one counts as
// another interface.
constexpr size_t kMaxNamedWays = (kWayMask >> kWayShift) - kWayNamed + 1;

// What a rendering needs beyond the options: the interfaces the filters
// name, by index.
struct render {
  const NftRulesetOptions& o;
  std::vector<uint64_t> named;
};

// The interface index a local-interface condition names; 0 for none.
uint64_t interfaceIndexOf(const FwpValue& v) {
  return v.type == kFwpUint64 ? (v.uint >> 24) & 0xffffff : 0;
}

std::vector<uint64_t> namedInterfaces(const FwpState& state) {
  std::set<uint64_t> idx;
  for (const auto& [id, f] : state.filters) {
    for (const auto& c : f.filterCondition) {
      if (c.fieldKey == kFwpmConditionIpLocalInterface && c.matchType == kFwpMatchEqual) {
        if (uint64_t i = interfaceIndexOf(c.conditionValue)) idx.insert(i);
      }
    }
  }
  std::vector<uint64_t> out(idx.begin(), idx.end());
  if (out.size() > kMaxNamedWays) out.resize(kMaxNamedWays);
  return out;
}

// Each way a packet of the layer's side can take: the mark's value for it
// and the match that tells it.
std::vector<std::pair<uint32_t, std::string>> ways(const FwpLayer& l,
                                                   const std::vector<uint64_t>& named) {
  const char* name = l.connect ? "oifname" : "iifname";
  const char* index = l.connect ? "oif" : "iif";
  std::vector<std::pair<uint32_t, std::string>> out;
  out.emplace_back(kWayLoopback << kWayShift, fmt::format("{} \"lo\"", name));
  std::vector<std::string> others;
  for (size_t i = 0; i < named.size(); i++) {
    out.emplace_back(uint32_t(kWayNamed + i) << kWayShift, fmt::format("{} {}", index, named[i]));
    others.push_back(std::to_string(named[i]));
  }
  std::string other = fmt::format("{} != \"lo\"", name);
  if (!others.empty()) other += fmt::format(" {} != {{ {} }}", index, base::Join(others, ", "));
  out.emplace_back(kWayOther << kWayShift, other);
  return out;
}

// Holds when the packet takes the way its connection was let through.
std::vector<std::string> sameWay(const FwpLayer& l, const std::vector<uint64_t>& named) {
  std::vector<std::string> out;
  for (const auto& [way, m] : ways(l, named)) {
    out.push_back(fmt::format("ct mark and {:#010x} == {:#010x} {}", kWayMask, way, m));
  }
  return out;
}

// The ICMP messages that report an error about another packet, and so
// belong to that packet's connection.
bool icmpError(uint64_t type, bool v6) {
  if (v6) return type >= 1 && type <= 4;
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// Neighbour discovery's messages (RFC 4861): router and neighbour
// solicitation and advertisement, and redirect. Each is sent with hop limit
// 255 and a receiver drops any other, so one with another limit serves no
// neighbour and may be meant for further away.
bool neighbourDiscovery(uint64_t type, bool v6) { return v6 && type >= 133 && type <= 137; }

// The matches of which any makes the field's conditions hold; none: the
// field never holds, nor does the filter.
std::vector<match> fieldMatches(const Guid& field,
                                const std::vector<const FwpmFilterCondition0*>& conds,
                                const FwpLayer& l, const render& r) {
  const NftRulesetOptions& o = r.o;
  std::set<match> alts;
  std::set<uint64_t> numbers;
  std::vector<base::Prefix> prefixes;
  const char* dir = l.connect ? "d" : "s";
  for (const FwpmFilterCondition0* c : conds) {
    const FwpValue& v = c->conditionValue;
    if (field == kFwpmConditionFlags) {
      bool all = c->matchType == kFwpMatchFlagsAllSet;
      if (!all && c->matchType != kFwpMatchEqual) continue;
      const char* lo = l.connect ? "oifname \"lo\"" : "iifname \"lo\"";
      if (v.uint == kFwpConditionFlagIsLoopback) alts.insert({lo});
      if (v.uint == 0)
        alts.insert({all ? "" : (l.connect ? "oifname != \"lo\"" : "iifname != \"lo\"")});
      continue;
    }
    if (c->matchType != kFwpMatchEqual) continue;
    if (field == kFwpmConditionAleAppId) {
      if (v.type == kFwpByteBlobType && !o.ownAppId.empty() && v.bytes == o.ownAppId) {
        // Outbound packets carry their socket's mark; inbound ones find the
        // socket they go to. The socket's cgroup is what no other program
        // can give itself.
        std::string own = fmt::format("{} mark {:#x}", l.connect ? "meta" : "socket", o.mark);
        if (!o.cgroup.path.empty()) {
          own += fmt::format(" socket cgroupv2 level {} \"{}\"", o.cgroup.level, o.cgroup.path);
        }
        alts.insert({own});
      }
    } else if (field == kFwpmConditionIpLocalInterface) {
      if (uint64_t index = interfaceIndexOf(v)) {
        alts.insert({fmt::format("{} {}", l.connect ? "oif" : "iif", index)});
      }
    } else if (field == kFwpmConditionIpProtocol || field == kFwpmConditionIpLocalPort ||
               field == kFwpmConditionIpRemotePort) {
      uint32_t want = field == kFwpmConditionIpProtocol ? kFwpUint8 : kFwpUint16;
      if (v.type == want) numbers.insert(v.uint);
    } else if (field == kFwpmConditionIpRemoteAddress) {
      if (v.type == kFwpV4AddrMask && !l.v6) {
        uint32_t m = v.v4Mask;
        if ((v.v4Addr & ~m) != 0) continue;  // host bits outside the mask: never equal
        if ((~m & (~m + 1)) == 0) {          // contiguous
          int bits = std::popcount(m);
          auto a = base::ParseAddr(ipv4Text(v.v4Addr));
          if (a) prefixes.push_back(base::Prefix(*a, bits));
        } else {
          alts.insert({fmt::format("ip {}addr & {} == {}", dir, ipv4Text(m), ipv4Text(v.v4Addr))});
        }
      } else if (v.type == kFwpV6AddrMask && l.v6 && v.v6PrefixLength <= 128) {
        prefixes.push_back(base::Prefix(base::IPAddr::From16(v.v6Addr), v.v6PrefixLength).Masked());
      }
    }
  }
  if (!numbers.empty()) {
    if (field == kFwpmConditionIpProtocol) {
      alts.insert({"", numbers});
    } else if (field == kFwpmConditionIpRemotePort) {
      alts.insert(
          {fmt::format("th {}port {}", l.connect ? "d" : "s", numberSet(numbers)), kPortProtocols});
    } else {
      // The local port's field is the ICMP type for ICMP.
      alts.insert(
          {fmt::format("th {}port {}", l.connect ? "s" : "d", numberSet(numbers)), kPortProtocols});
      // An error passes only about a connection let through, the way that
      // connection went: sent any other way it would carry whatever its
      // sender put in it past the tunnel.
      std::set<uint64_t> errors, neighbours, others;
      for (uint64_t n : numbers) {
        if (n >= 256) continue;
        if (icmpError(n, l.v6)) {
          errors.insert(n);
        } else if (neighbourDiscovery(n, l.v6)) {
          neighbours.insert(n);
        } else {
          others.insert(n);
        }
      }
      const char* icmp = l.v6 ? "icmpv6" : "icmp";
      std::set<uint64_t> proto{l.v6 ? 58u : 1u};
      if (!others.empty()) alts.insert({fmt::format("{} type {}", icmp, numberSet(others)), proto});
      if (!neighbours.empty()) {
        alts.insert({fmt::format("icmpv6 type {} ip6 hoplimit 255", numberSet(neighbours)), proto});
      }
      if (!errors.empty()) {
        for (const std::string& way : sameWay(l, r.named)) {
          alts.insert(
              {fmt::format("{} type {} ct state related {}", icmp, numberSet(errors), way), proto});
        }
      }
    }
  }
  if (!prefixes.empty()) {
    alts.insert({fmt::format("{} {}addr {}", l.v6 ? "ip6" : "ip", dir, prefixSet(prefixes))});
  }
  if (alts.count(match{})) return {match{}};
  return {alts.begin(), alts.end()};
}

// The rules of one filter on its layer: one per combination of its fields'
// matches; none when it can never match.
std::vector<std::string> filterRules(const FwpmFilter0& f, const FwpLayer& l, const render& r) {
  // The protocols of a combination are those all its matches allow; one
  // that allows none can never match (and nft refuses it).
  std::vector<match> combos{match{}};
  for (const auto& [field, conds] : FwpConditionsByField(f)) {
    std::vector<match> next;
    for (const auto& alt : fieldMatches(field, conds, l, r)) {
      for (const auto& head : combos) {
        match m = head;
        if (!alt.text.empty()) m.text += (m.text.empty() ? "" : " ") + alt.text;
        if (alt.protocols && m.protocols) {
          std::set<uint64_t> both;
          std::set_intersection(m.protocols->begin(), m.protocols->end(), alt.protocols->begin(),
                                alt.protocols->end(), std::inserter(both, both.end()));
          if (both.empty()) continue;
          m.protocols = std::move(both);
        } else if (alt.protocols) {
          m.protocols = alt.protocols;
        }
        next.push_back(std::move(m));
      }
    }
    combos = std::move(next);
  }
  // A permit that clears the action right decides for good: it goes where
  // the connection's way is recorded.
  std::string verdict = f.actionType == kFwpActionBlock ? "drop"
                        : (f.flags & kFwpmFilterFlagClearActionRight)
                            ? fmt::format("goto {}", letChain(l))
                            : "return";
  if (f.actionType != kFwpActionBlock && f.actionType != kFwpActionPermit) return {};
  std::vector<std::string> out;
  for (const auto& m : combos) {
    std::string text = m.text;
    if (m.protocols) {
      text = "meta l4proto " + numberSet(*m.protocols) + (text.empty() ? "" : " ") + text;
    }
    out.push_back(fmt::format("{}{}counter {} comment \"filter {}\"", text, text.empty() ? "" : " ",
                              verdict, f.filterId));
  }
  return out;
}

}  // namespace

std::string EncodeFwpState(const FwpState& s) {
  writer w;
  w.u32(uint32_t(s.providers.size()));
  for (const auto& [k, p] : s.providers) {
    w.guid(p.providerKey);
    w.display(p.displayData);
    w.u32(p.flags);
  }
  w.u32(uint32_t(s.sublayers.size()));
  for (const auto& [k, sl] : s.sublayers) {
    w.guid(sl.subLayerKey);
    w.display(sl.displayData);
    w.u32(sl.flags);
    w.optGuid(sl.providerKey);
    w.u16(sl.weight);
  }
  w.u32(uint32_t(s.filters.size()));
  for (const auto& [id, f] : s.filters) {
    w.u64(f.filterId);
    w.guid(f.filterKey);
    w.display(f.displayData);
    w.u32(f.flags);
    w.optGuid(f.providerKey);
    w.guid(f.layerKey);
    w.guid(f.subLayerKey);
    w.value(f.weight);
    w.u32(uint32_t(f.filterCondition.size()));
    for (const auto& c : f.filterCondition) {
      w.guid(c.fieldKey);
      w.u32(c.matchType);
      w.value(c.conditionValue);
    }
    w.u32(f.actionType);
  }
  return std::string(kMagic) + base::StdEncoding.Encode(w.take());
}

base::Result<FwpState> DecodeFwpState(std::string_view text) {
  auto bad = [] { return base::Fail(base::Errorf("объекты фильтров в таблице nft не читаются")); };
  if (!text.starts_with(kMagic)) return bad();
  auto raw = base::StdEncoding.Decode(text.substr(kMagic.size()));
  if (!raw) return bad();
  reader r(*raw);
  FwpState s;
  for (uint32_t n = r.count(16); n > 0 && r.ok(); n--) {
    FwpmProvider0 p;
    p.providerKey = r.guid();
    p.displayData = r.display();
    p.flags = r.u32();
    s.providers[p.providerKey] = p;
  }
  for (uint32_t n = r.count(16); n > 0 && r.ok(); n--) {
    FwpmSublayer0 sl;
    sl.subLayerKey = r.guid();
    sl.displayData = r.display();
    sl.flags = r.u32();
    sl.providerKey = r.optGuid();
    sl.weight = r.u16();
    s.sublayers[sl.subLayerKey] = sl;
  }
  for (uint32_t n = r.count(24); n > 0 && r.ok(); n--) {
    FwpmFilter0 f;
    f.filterId = r.u64();
    f.filterKey = r.guid();
    f.displayData = r.display();
    f.flags = r.u32();
    f.providerKey = r.optGuid();
    f.layerKey = r.guid();
    f.subLayerKey = r.guid();
    f.weight = r.value();
    for (uint32_t c = r.count(20); c > 0 && r.ok(); c--) {
      FwpmFilterCondition0 cond;
      cond.fieldKey = r.guid();
      cond.matchType = r.u32();
      cond.conditionValue = r.value();
      f.filterCondition.push_back(std::move(cond));
    }
    f.actionType = r.u32();
    s.filters[f.filterId] = std::move(f);
  }
  if (!r.ok() || !r.done()) return bad();
  return s;
}

std::string NftRuleset(const FwpState& state, const NftRulesetOptions& o) {
  const std::string& t = o.table;
  const render r{o, namedInterfaces(state)};
  // Made first so that the delete finds it whether or not it was there.
  std::string out = fmt::format("table inet {} {{}}\ndelete table inet {}\n", t, t);
  if (state.providers.empty() && state.sublayers.empty() && state.filters.empty()) return out;

  out += fmt::format("table inet {} {{\n", t);
  // What the engine holds, for the next process to read; never run.
  out += "\tchain objects {\n";
  std::string enc = EncodeFwpState(state);
  for (size_t i = 0; i < enc.size(); i += 120) {
    out += fmt::format("\t\tcounter comment \"{}\"\n", enc.substr(i, 120));
  }
  out += "\t}\n";

  // The connect and the receive side of each hook.
  const FwpLayer* hookSides[] = {&kFwpLayers[0], &kFwpLayers[1]};
  for (const FwpLayer* l : hookSides) {
    out += fmt::format("\tchain {} {{\n", wayChain(*l));
    for (const std::string& way : sameWay(*l, r.named)) out += "\t\t" + way + " accept\n";
    out += fmt::format("\t}}\n\tchain {} {{\n", letChain(*l));
    for (const auto& [way, m] : ways(*l, r.named)) {
      out += fmt::format(
          "\t\tct direction original ct state new,established {} ct mark set ct mark and "
          "{:#010x} or {:#010x}\n",
          m, ~kWayMask, way);
    }
    out += "\t\taccept\n\t}\n";
  }

  // Sublayers by weight, highest first; on a tie in the order of their keys.
  std::vector<const FwpmSublayer0*> subs;
  for (const auto& [k, sl] : state.sublayers) subs.push_back(&sl);
  std::stable_sort(subs.begin(), subs.end(),
                   [](const auto* a, const auto* b) { return a->weight > b->weight; });
  for (const FwpLayer& l : kFwpLayers) {
    std::string jumps;
    for (size_t si = 0; si < subs.size(); si++) {
      std::vector<const FwpmFilter0*> fs;
      for (const auto& [id, f] : state.filters) {
        if (f.layerKey == *l.key && f.subLayerKey == subs[si]->subLayerKey) fs.push_back(&f);
      }
      if (fs.empty()) continue;
      // Highest weight first; on a tie the earlier filter.
      std::stable_sort(fs.begin(), fs.end(), [](const auto* a, const auto* b) {
        return a->weight.uint > b->weight.uint;
      });
      std::string chain = fmt::format("{}_{}", chainOf(l), si + 1);
      out += fmt::format("\tchain {} {{\n", chain);
      for (const FwpmFilter0* f : fs) {
        for (const auto& rule : filterRules(*f, l, r)) out += "\t\t" + rule + "\n";
      }
      out += "\t}\n";
      jumps += fmt::format("\t\tjump {}\n", chain);
    }
    out += fmt::format("\tchain {} {{\n{}\t}}\n", chainOf(l), jumps);
  }
  // The layers decide connections: what comes back on a connection one of
  // them let through is not asked again when it takes the way the
  // connection went; any other packet is asked (a reply another way, a
  // helper's related connection, an ICMP error, a connection from before
  // the table). What no layer blocked is let through with its way.
  for (const FwpLayer* l : hookSides) {
    const char* hook = l->connect ? "output" : "input";
    out += fmt::format(
        "\tchain {} {{\n"
        "\t\ttype filter hook {} priority filter; policy accept;\n"
        "\t\tct direction reply jump {}\n"
        "\t\tmeta nfproto ipv4 jump {}\n"
        "\t\tmeta nfproto ipv6 jump {}\n"
        "\t\tgoto {}\n"
        "\t}}\n",
        hook, hook, wayChain(*l), l->connect ? "out4" : "in4", l->connect ? "out6" : "in6",
        letChain(*l));
  }
  out += "}\n";
  return out;
}

namespace {

// Runs nft from this task, in its namespaces.
base::Result<NftOutput> spawnNft(const std::string& nft, const std::string& netns,
                                 const std::vector<std::string>& args, std::string_view script) {
  // Not `ip netns exec`: it mounts a /sys of its own, without the cgroups
  // that the rules name.
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"/usr/bin/nsenter", "--net=/run/netns/" + netns};
  argv.push_back(nft);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, script);
}

// ---- the service's cgroup ----

// Where nft looks the cgroups of its rules up.
constexpr std::string_view kNftCgroupRoot = "/sys/fs/cgroup/";
constexpr const char* kNftCgroupDir = "/sys/fs/cgroup";

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A field of /proc/self/mountinfo, its "\040" and the like undone.
std::string unescapeField(std::string_view f) {
  std::string out;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] == '\\' && i + 3 < f.size()) {
      int v = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; k++) {
        if (f[i + k] < '0' || f[i + k] > '7') octal = false;
        v = v * 8 + (f[i + k] - '0');
      }
      if (octal) {
        out.push_back(char(v));
        i += 3;
        continue;
      }
    }
    out.push_back(f[i]);
  }
  return out;
}

// The cgroup2 mount: its root in the hierarchy and its folder; the one
// under /sys/fs/cgroup first.
struct cgroupMount {
  std::string root, point;
};
std::optional<cgroupMount> cgroup2Mount() {
  std::optional<cgroupMount> found;
  for (const std::string& line : base::Split(readText("/proc/thread-self/mountinfo"), "\n")) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::vector<std::string> after = base::Fields(std::string_view(line).substr(dash + 3));
    std::vector<std::string> before = base::Fields(std::string_view(line).substr(0, dash));
    if (after.empty() || after[0] != "cgroup2" || before.size() < 5) continue;
    cgroupMount m{unescapeField(before[3]), unescapeField(before[4])};
    if (!found || (m.point + "/").starts_with(kNftCgroupRoot)) found = m;
  }
  return found;
}

// Whether the process sees no cgroup2 hierarchy where nft looks: `ip netns
// exec` gives what it runs a /sys of its own, without the cgroups. The
// service and its nft then mount it privately, each on a task of its own.
bool cgroupHidden() {
  static const bool hidden = [] {
    std::optional<cgroupMount> m = cgroup2Mount();
    return !m || !(m->point + "/").starts_with(kNftCgroupRoot);
  }();
  return hidden;
}

// Puts this task in a mount namespace of its own, where the cgroup2
// hierarchy (as the process's cgroup namespace shows it) is at
// /sys/fs/cgroup; nothing it mounts reaches any other task.
base::Status mountCgroupPrivately() {
  if (::unshare(CLONE_NEWNS) != 0) return base::Fail(base::FromErrno(errno, "unshare"));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Fail(base::FromErrno(errno, "mount --make-rprivate /"));
  }
  if (::mount("cgroup2", kNftCgroupDir, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
      0) {
    return base::Fail(base::FromErrno(errno, "mount cgroup2"));
  }
  return base::Ok();
}

// Runs fn on a task of its own that first unshares `flags` and, where the
// hierarchy is hidden, mounts it privately; the task and what it made end
// with fn.
template <typename T>
base::Result<T> onOwnTask(int flags, const std::function<base::Result<T>()>& fn) {
  std::optional<base::Result<T>> out;
  std::thread t([&] {
    if (flags != 0 && ::unshare(flags) != 0) {
      out = base::Fail(base::FromErrno(errno, "unshare"));
      return;
    }
    if (cgroupHidden()) {
      if (base::Status s = mountCgroupPrivately(); !s) {
        out = base::Fail(s.error());
        return;
      }
    }
    out = fn();
  });
  t.join();
  return std::move(*out);
}

int depthOf(std::string_view path) {
  int n = 0;
  for (const std::string& part : base::Split(path, "/")) n += !part.empty();
  return n;
}

// The inode of the initial cgroup namespace, which the kernel fixes.
constexpr ino_t kInitialCgroupNamespace = 0xEFFFFFFB;

// The level that nft's cgroup match must name for the cgroup at `path`,
// `depth` below the root of the process's cgroup namespace. Kernels count
// it from that root, older ones from the hierarchy's, which a private
// namespace (a container's) hides. Outside one the two are the same;
// inside, one datagram of ours, in a network namespace where nothing else
// runs, asks the kernel which level holds.
int kernelLevel(const std::string& path, int depth) {
  struct stat ns {};
  if (::stat("/proc/self/ns/cgroup", &ns) != 0 || ns.st_ino == kInitialCgroupNamespace) {
    return depth;
  }
  constexpr int kDeepest = 32;
  auto probed = onOwnTask<int>(CLONE_NEWNET, [&]() -> base::Result<int> {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(base::FromErrno(errno, "socket"));
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    lo.ifr_flags = IFF_UP;
    bool up = ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    std::string script =
        "table inet juxprobe {\n\tchain o {\n"
        "\t\ttype filter hook output priority filter; policy accept;\n";
    for (int l = depth; l <= depth + kDeepest; l++) {
      script += fmt::format(
          "\t\tudp dport 9 socket cgroupv2 level {} \"{}\" counter comment \"{}\"\n", l, path, l);
    }
    script += "\t}\n}\n";
    auto made = spawnNft("/usr/sbin/nft", "", {"-f", "-"}, script);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool sent = up && made && made->status == 0 &&
                ::sendto(fd, "jux", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 3;
    ::close(fd);
    if (!sent) return base::Fail(base::Error::New("проба не отправлена"));
    ASSIGN_OR_RETURN(NftOutput listed,
                     spawnNft("/usr/sbin/nft", "", {"list", "table", "inet", "juxprobe"}, ""));
    for (const std::string& line : base::Split(listed.text, "\n")) {
      size_t c = line.find("counter packets 1 ");
      size_t q = line.find("comment \"");
      if (c != std::string::npos && q != std::string::npos) return std::atoi(line.c_str() + q + 9);
    }
    return base::Fail(base::Error::New("ни один уровень не совпал"));
  });
  if (!probed) {
    base::Logf("фильтры: уровень cgroup не проверен ({}) — беру его от корня пространства имён",
               probed.error());
    return depth;
  }
  return *probed;
}

// Where the service's cgroup hangs and where the process goes back to at
// its end, as folders of the view that joined it; set once it joined.
struct joinedCgroup {
  std::string parent, back;
};
std::mutex joinedMu;
std::optional<joinedCgroup> joined;  // guarded by joinedMu

base::Result<NftCgroup> joinServiceCgroup() {
  auto none = [](std::string why) {
    return base::Fail(base::Errorf("фильтры: своего cgroup нет: {}", why));
  };
  std::string cur;
  for (const std::string& line : base::Split(readText("/proc/self/cgroup"), "\n")) {
    if (line.starts_with("0::")) cur = line.substr(3);
  }
  if (cur.empty()) return none("процесс не в cgroup v2");

  // Where the hierarchy is: the process's own mount, or a private one whose
  // root is that of the process's cgroup namespace, as /proc/self/cgroup's.
  std::function<base::Result<std::string>()> join = [&]() -> base::Result<std::string> {
    std::optional<cgroupMount> m =
        cgroupHidden() ? cgroupMount{"/", kNftCgroupDir} : cgroup2Mount();
    if (!m) return base::Fail(base::Error::New("cgroup v2 не смонтирован"));
    std::string root = m->root == "/" ? "" : m->root;
    auto dirOf = [&](const std::string& p) -> std::optional<std::string> {
      if (!p.starts_with(root)) return std::nullopt;
      return m->point + (p.size() == root.size() ? "" : p.substr(root.size()));
    };
    // "jux" under the cgroup the process started in; beside it, when that
    // is one of the service's own (the service started the process).
    std::string under = cur;
    if (cur.ends_with("/jux")) under = cur.size() == 4 ? "/" : cur.substr(0, cur.size() - 4);
    std::string chosen = (under == "/" ? "" : under) + "/jux";
    std::optional<std::string> underDir = dirOf(under), dir = dirOf(chosen), curDir = dirOf(cur);
    if (!underDir || !dir) return base::Fail(base::Error::New("cgroup процесса не виден"));
    if (!dir->starts_with(kNftCgroupRoot)) {
      return base::Fail(base::Error::New("cgroup v2 смонтирован не в /sys/fs/cgroup"));
    }
    // Made before the cgroup, where there is one to make.
    const char* named = std::getenv(kCgroupAccountVariable);
    ASSIGN_OR_RETURN(CgroupOwner owner,
                     CgroupAccount(named && *named ? named : kDefaultCgroupAccount));
    ASSIGN_OR_RETURN(CgroupDir parent, CgroupDir::Open(*underDir));
    ASSIGN_OR_RETURN(CgroupDir own, LockedCgroup(parent, "jux", owner));
    RETURN_IF_ERROR(JoinCgroup(own, ::getpid()));
    {
      std::lock_guard lk(joinedMu);
      joined = joinedCgroup{*underDir, cur == chosen || !curDir ? *underDir : *curDir};
    }
    return chosen + "\n" + dir->substr(kNftCgroupRoot.size());
  };
  base::Result<std::string> got = cgroupHidden() ? onOwnTask(0, join) : join();
  if (!got) return none(got.error().Message());
  size_t nl = got->find('\n');
  std::string chosen = got->substr(0, nl), path = got->substr(nl + 1);
  return NftCgroup{path, kernelLevel(path, depthOf(chosen))};
}

}  // namespace

base::Result<NftOutput> RunNft(const std::string& nft, const std::string& netns,
                               const std::vector<std::string>& args, std::string_view script) {
  if (!cgroupHidden()) return spawnNft(nft, netns, args, script);
  // The rules name cgroups by path, which nft must see. Where the service
  // could not mount them, its rules name none, and nft runs as it is.
  auto run = [&] { return spawnNft(nft, netns, args, script); };
  auto viewed = onOwnTask<NftOutput>(0, run);
  return viewed ? viewed : run();
}

base::Result<NftCgroup> ServiceCgroup() {
  static const base::Result<NftCgroup>* made = new base::Result<NftCgroup>(joinServiceCgroup());
  return *made;
}

void LeaveServiceCgroup() {
  std::optional<joinedCgroup> j;
  {
    std::lock_guard lk(joinedMu);
    j = std::exchange(joined, std::nullopt);
  }
  if (!j) return;
  std::function<base::Result<bool>()> leave = [&]() -> base::Result<bool> {
    ASSIGN_OR_RETURN(CgroupDir back, CgroupDir::Open(j->back));
    RETURN_IF_ERROR(JoinCgroup(back, ::getpid()));
    ASSIGN_OR_RETURN(CgroupDir parent, CgroupDir::Open(j->parent));
    // Another process of the service still in it keeps it.
    return ::unlinkat(parent.fd(), "jux", AT_REMOVEDIR) == 0;
  };
  (void)(cgroupHidden() ? onOwnTask(0, leave) : leave());
}

// ---- the platform ----

namespace {

// The Windows answer for what nft said.
uint32_t nftCode(const NftOutput& o) {
  if (o.text.find("Operation not permitted") != std::string::npos) return kErrorAccessDenied;
  return kErrorGenFailure;
}

}  // namespace

NftFilteringPlatform::NftFilteringPlatform(Options opts) : opts_(std::move(opts)) {
  engine_.SetCommitSink([this](const FwpState& s) { return apply(s); });
}

std::vector<uint8_t> NftFilteringPlatform::ownAppId() {
  std::u16string path;
  if (SystemModule().GetModuleFileName(&path) != kNoError) return {};
  return EmulatedFilteringPlatform::AppIdOf(Utf8(path));
}

uint32_t NftFilteringPlatform::apply(const FwpState& state) {
  NftRulesetOptions o;
  o.table = opts_.table;
  o.ownAppId = ownAppId();
  if (auto cg = ServiceCgroup()) {
    o.cgroup = *cg;
  } else {
    static std::once_flag said;
    std::call_once(said,
                   [&] { base::Logf("{} — служба узнаётся только по метке сокетов", cg.error()); });
  }
  std::string script = NftRuleset(state, o);
  auto res = RunNft(opts_.nft, opts_.netns, {"-f", "-"}, script);
  if (!res) {
    base::Logf("фильтры: nft не запустился: {}", res.error());
    return kErrorGenFailure;
  }
  if (res->status != 0) {
    base::Logf("фильтры: nft отказал, прежние правила в силе: {}", base::TrimSpace(res->text));
    return nftCode(*res);
  }
  return kNoError;
}

base::Result<FwpState> NftFilteringPlatform::Load() {
  ASSIGN_OR_RETURN(NftOutput res,
                   RunNft(opts_.nft, opts_.netns, {"list", "table", "inet", opts_.table}, ""));
  if (res.status != 0) {
    if (res.text.find("No such file or directory") != std::string::npos) return FwpState{};
    return base::Fail(base::Errorf("nft: {}", base::TrimSpace(res.text)));
  }
  // The comments of the objects chain, in order.
  std::string enc;
  size_t at = res.text.find("chain objects {");
  size_t end = at == std::string::npos ? at : res.text.find('}', at);
  if (at == std::string::npos || end == std::string::npos) {
    return base::Fail(base::Errorf("nft: в таблице {} нет объектов", opts_.table));
  }
  for (const std::string& line :
       base::Split(std::string_view(res.text).substr(at, end - at), "\n")) {
    size_t q = line.find("comment \"");
    if (q == std::string_view::npos) continue;
    std::string_view rest = std::string_view(line).substr(q + 9);
    enc.append(rest.substr(0, rest.find('"')));
  }
  return DecodeFwpState(enc);
}

uint32_t NftFilteringPlatform::FwpmEngineOpen0(uint32_t authnService, const FwpmSession0& session,
                                               FwpHandle* engine) {
  std::lock_guard lock(openMu_);
  auto state = Load();
  if (!state) {
    base::Logf("фильтры: таблица nft не читается: {}", state.error());
    return kErrorGenFailure;
  }
  bool found = !state->providers.empty() || !state->sublayers.empty() || !state->filters.empty();
  bool seeded = engine_.SeedIfIdle(*state);
  if (!rebound_ && seeded) {
    // Nothing of ours commits before this first open, so the table written
    // here is the engine's state.
    rebound_ = true;
    if (found) (void)apply(*state);
  }
  return engine_.FwpmEngineOpen0(authnService, session, engine);
}

uint32_t NftFilteringPlatform::FwpmEngineClose0(FwpHandle engine) {
  return engine_.FwpmEngineClose0(engine);
}
uint32_t NftFilteringPlatform::FwpmTransactionBegin0(FwpHandle engine, uint32_t flags) {
  return engine_.FwpmTransactionBegin0(engine, flags);
}
uint32_t NftFilteringPlatform::FwpmTransactionCommit0(FwpHandle engine) {
  return engine_.FwpmTransactionCommit0(engine);
}
uint32_t NftFilteringPlatform::FwpmTransactionAbort0(FwpHandle engine) {
  return engine_.FwpmTransactionAbort0(engine);
}
uint32_t NftFilteringPlatform::FwpmProviderAdd0(FwpHandle engine, const FwpmProvider0& provider) {
  return engine_.FwpmProviderAdd0(engine, provider);
}
uint32_t NftFilteringPlatform::FwpmProviderDeleteByKey0(FwpHandle engine, const Guid& key) {
  return engine_.FwpmProviderDeleteByKey0(engine, key);
}
uint32_t NftFilteringPlatform::FwpmSubLayerAdd0(FwpHandle engine, const FwpmSublayer0& sublayer) {
  return engine_.FwpmSubLayerAdd0(engine, sublayer);
}
uint32_t NftFilteringPlatform::FwpmSubLayerDeleteByKey0(FwpHandle engine, const Guid& key) {
  return engine_.FwpmSubLayerDeleteByKey0(engine, key);
}
uint32_t NftFilteringPlatform::FwpmFilterAdd0(FwpHandle engine, const FwpmFilter0& filter,
                                              uint64_t* id) {
  return engine_.FwpmFilterAdd0(engine, filter, id);
}
uint32_t NftFilteringPlatform::FwpmFilterDeleteById0(FwpHandle engine, uint64_t id) {
  return engine_.FwpmFilterDeleteById0(engine, id);
}
uint32_t NftFilteringPlatform::FwpmFilterDeleteByKey0(FwpHandle engine, const Guid& key) {
  return engine_.FwpmFilterDeleteByKey0(engine, key);
}
uint32_t NftFilteringPlatform::FwpmFilterGetByKey0(FwpHandle engine, const Guid& key,
                                                   FwpmFilter0** filter) {
  return engine_.FwpmFilterGetByKey0(engine, key, filter);
}
uint32_t NftFilteringPlatform::FwpmFilterCreateEnumHandle0(FwpHandle engine,
                                                           FwpHandle* enumHandle) {
  return engine_.FwpmFilterCreateEnumHandle0(engine, enumHandle);
}
uint32_t NftFilteringPlatform::FwpmFilterEnum0(FwpHandle engine, FwpHandle enumHandle,
                                               uint32_t numEntriesRequested, FwpmFilter0*** entries,
                                               uint32_t* numEntriesReturned) {
  return engine_.FwpmFilterEnum0(engine, enumHandle, numEntriesRequested, entries,
                                 numEntriesReturned);
}
uint32_t NftFilteringPlatform::FwpmFilterDestroyEnumHandle0(FwpHandle engine,
                                                            FwpHandle enumHandle) {
  return engine_.FwpmFilterDestroyEnumHandle0(engine, enumHandle);
}
void NftFilteringPlatform::FwpmFreeMemory0(void** p) { engine_.FwpmFreeMemory0(p); }
uint32_t NftFilteringPlatform::FwpmGetAppIdFromFileName0(const std::u16string& fileName,
                                                         FwpByteBlob** appId) {
  return engine_.FwpmGetAppIdFromFileName0(fileName, appId);
}

}  // namespace win
