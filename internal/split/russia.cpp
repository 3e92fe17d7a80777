/*
 * Decides whether a name or an address counts as Russian. Names are compared with fixed suffixes,
 * built-in domains, named extra lists and a replaceable domain list; addresses with the extra
 * prefixes and a range list, which the first address lookup loads from the embedded data unless
 * SetRussiaRanges came earlier. ParseRussiaRanges unpacks, filters, sorts and merges that list,
 * and the binary searches in russiaAddr depend on the order it leaves. Each of the two global
 * states has its own shared mutex, so lookups run side by side while a setter swaps lists.
 */
#include "internal/split/russia.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/split/split.h"
#include "lib/base/text.h"

namespace jux::split {

// The embedded list, generated at build time from tor-geoipdb.
extern const uint8_t kEmbeddedRURanges[];
extern const size_t kEmbeddedRURangesSize;

namespace {

// Unpacked text beyond 32 MiB is dropped, while a single line beyond 1 MiB makes the whole list
// fail.
constexpr size_t kMaxDecompressed = 32u << 20;
constexpr size_t kMaxLine = 1u << 20;

// The Cyrillic zone stands here in both its Unicode and its ASCII form, as a name may come in
// either.
const char* const kSuffixes[] = {".ru", ".su", ".рф", ".xn--p1ai", ".moscow", ".tatar"};
// The Moscow Exchange group's names outside .ru.
const char* const kBuiltinDomains[] = {"moex.com", "micex.com"};
const std::vector<std::string> kBuiltinPrefixTexts = {
    "5.255.192.0/18",   "77.88.0.0/18",     "87.250.224.0/19", "93.158.128.0/18",
    "213.180.192.0/19", "178.154.128.0/17", "95.163.0.0/17",   "87.240.128.0/18",
    "93.186.224.0/20",  "217.20.144.0/20",  "185.32.248.0/22", "194.54.14.0/24",
    "212.193.0.0/16",   "31.13.144.0/20",   "185.16.32.0/22",  "79.133.176.0/20"};

// The range list and the Russian domain list.
struct RangeState {
  // Guards the lists below, up to domains; loadDone has its own mutex.
  std::shared_mutex mu;
  std::vector<ruRange4> v4;
  std::vector<base::Prefix> v6;
  // v6 without the prefixes that lie inside another: prefixes either nest or
  // are disjoint, so in this list the last one starting at or below an
  // address is the only one that can hold it.
  std::vector<base::Prefix> v6cover;
  std::vector<std::string> domains;

  // Stands in for a once-flag that tests can reset: set once the built-in
  // list was loaded or the site's list replaced it.
  std::mutex loadMu;
  bool loadDone = false;
};

// The maps keep each source's list apart so that one can be replaced alone; the two joined vectors
// are what lookups walk.
struct ExtraState {
  std::shared_mutex mu;
  std::map<std::string, std::vector<std::string>> domains;
  std::map<std::string, std::vector<base::Prefix>> prefixes;
  std::vector<std::string> allDomains;
  std::vector<base::Prefix> allPrefixes;
};

RangeState& ranges() {
  // Never freed, so a lookup during program exit still finds it.
  static RangeState* s = new RangeState();
  return *s;
}

ExtraState& extras() {
  static ExtraState* s = new ExtraState();
  return *s;
}

bool domainOrSub(std::string_view name, std::string_view d) {
  if (name == d) return true;
  return name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.';
}

base::Result<std::string> gunzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return base::Fail(base::Errorf("split: gzip: не запустить распаковку"));
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof(buf) - zs.avail_out;
    // Never less than 1 here, because the loop ends once out is full. Reaching the limit is not an
    // error: the caller gets the first 32 MiB.
    size_t room = kMaxDecompressed - out.size();
    out.append(buf, std::min(got, room));
    if (out.size() >= kMaxDecompressed) break;  // the rest is not read
    if (rc == Z_STREAM_END) {
      // A concatenated member continues the stream, as gzip readers do.
      if (zs.avail_in > 0) {
        // The reset leaves the input position alone, so decoding goes on with the next member.
        inflateReset(&zs);
        continue;
      }
      break;
    }
    if (rc != Z_OK) {
      std::string msg = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "ошибка");
      inflateEnd(&zs);
      return base::Fail(base::Errorf("split: gzip: {}", msg));
    }
    // The input is used up, nothing came out and the stream has not ended, so the data was cut
    // short. As long as output still comes the loop goes on, since one input can fill many
    // buffers.
    if (zs.avail_in == 0 && got == 0) {
      inflateEnd(&zs);
      return base::Fail(base::Errorf("split: gzip: unexpected EOF"));
    }
  }
  inflateEnd(&zs);
  return out;
}

bool parseU32(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The whole text must be a number that fits: "12x" fails on the end position, "4294967296" on
  // the error code.
  return ec == std::errc() && p == s.data() + s.size();
}

// One row of a range-list text into v4 or v6; rows that do not fit are skipped.
void parseRow(std::string_view line, std::vector<ruRange4>& v4, std::vector<base::Prefix>& v6) {
  // Known forms are "4 <lo> <hi>" with decimal numbers, "6 <prefix>", a plain prefix, and
  // "<address>-<address>" for IPv4. In the last two, further fields are ignored.
  std::vector<std::string> f = base::Fields(line);
  if (f.empty()) return;
  if (f.size() == 3 && f[0] == "4") {
    uint32_t lo, hi;
    if (parseU32(f[1], lo) && parseU32(f[2], hi) && hi >= lo) v4.push_back({lo, hi});
    return;
  }
  if (f.size() == 2 && f[0] == "6") {
    auto p = base::ParsePrefix(f[1]);
    if (p) v6.push_back(p->Masked());
    return;
  }
  const std::string& first = f[0];
  if (first.find('/') != std::string::npos) {
    auto p = base::ParsePrefix(first);
    if (!p) return;
    base::Prefix m = p->Masked();
    if (m.Addr().Is4()) {
      uint32_t lo = v4num(m.Addr());
      uint32_t span = m.Bits() == 0 ? 0xFFFFFFFFu : (uint32_t(1) << (32 - m.Bits())) - 1;
      v4.push_back({lo, lo | span});
    } else {
      v6.push_back(m);
    }
    return;
  }
  size_t dash = first.find('-');
  if (dash == std::string::npos) return;
  auto a = base::ParseAddr(std::string_view(first).substr(0, dash));
  auto b = base::ParseAddr(std::string_view(first).substr(dash + 1));
  if (!a || !b || !a->Is4() || !b->Is4()) return;
  uint32_t lo = v4num(*a), hi = v4num(*b);
  if (hi >= lo) v4.push_back({lo, hi});
}

// Needs the order ParseRussiaRanges leaves, where an outer prefix precedes those inside it;
// comparing with the last one kept is then enough. After 2001:db8::/32, both 2001:db8:1::/48 and a
// duplicate are dropped.
std::vector<base::Prefix> coverOf(const std::vector<base::Prefix>& sorted) {
  std::vector<base::Prefix> out;
  for (const base::Prefix& p : sorted) {
    if (!p.Addr().Is6()) continue;  // an IPv4 "6" row that no test finds
    if (!out.empty() && out.back().Contains(p.Addr())) continue;
    out.push_back(p);
  }
  return out;
}

void loadEmbeddedRU() {
  std::string_view data(reinterpret_cast<const char*>(kEmbeddedRURanges), kEmbeddedRURangesSize);
  auto parsed = ParseRussiaRanges(data);
  // The lists then stay empty, and ensureLoaded does not try again.
  if (!parsed) return;
  auto cover = coverOf(parsed->v6);
  RangeState& s = ranges();
  std::unique_lock lock(s.mu);
  s.v4 = std::move(parsed->v4);
  s.v6 = std::move(parsed->v6);
  s.v6cover = std::move(cover);
}

void ensureLoaded() {
  RangeState& s = ranges();
  // Held during the whole load, so lookups that arrive meanwhile wait for the data instead of
  // seeing an empty list. The order is loadMu, then mu.
  std::lock_guard lock(s.loadMu);
  if (s.loadDone) return;
  s.loadDone = true;
  loadEmbeddedRU();
}

// Lines of a domain or address list: the text before any "#", trimmed.
template <typename F>
void eachListLine(std::string_view data, F&& fn) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    // Without a line end nl is npos, and substr takes all that is left.
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = base::TrimSpace(line);
    if (!line.empty()) fn(line);
  }
}

}  // namespace

uint32_t v4num(const base::IPAddr& a) {
  auto b = a.As4();
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

base::Result<RussiaRanges> ParseRussiaRanges(std::string_view data) {
  std::string unpacked;
  // 1F 8B opens a gzip stream; anything else is read as plain text.
  if (data.size() > 2 && uint8_t(data[0]) == 0x1F && uint8_t(data[1]) == 0x8B) {
    ASSIGN_OR_RETURN(unpacked, gunzip(data));
    // From here data views unpacked, which therefore has to live as long as the loop.
    data = unpacked;
  }
  RussiaRanges out;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (line.size() > kMaxLine) {
      return base::Fail(base::Errorf("split: строка списка адресов длиннее {} байт", kMaxLine));
    }
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    parseRow(line, out.v4, out.v6);
  }

  // Rows wider than a /8 (16777216 addresses) go before merging, so one of them cannot swallow its
  // neighbours. The size is computed in 64 bits because 0 to 4294967295 would wrap to 0 in 32.
  std::erase_if(out.v4, [](const ruRange4& r) { return uint64_t(r.hi) - r.lo + 1 > (1u << 24); });
  std::erase_if(out.v6, [](const base::Prefix& p) { return p.Bits() < 16; });
  if (out.v4.empty() && out.v6.empty()) {
    return base::Fail(base::Errorf("split: в списке адресов нет ни одной строки"));
  }

  std::sort(out.v4.begin(), out.v4.end(),
            [](const ruRange4& a, const ruRange4& b) { return a.lo < b.lo; });
  std::vector<ruRange4> merged;
  for (const ruRange4& r : out.v4) {
    // Ranges that overlap or touch become one: 10-19 and 20-25 give 10-25. The 64-bit sum keeps hi
    // = 4294967295 from wrapping. The result is ascending and disjoint, as russiaAddr requires.
    if (merged.empty() || uint64_t(r.lo) > uint64_t(merged.back().hi) + 1) {
      merged.push_back(r);
    } else if (r.hi > merged.back().hi) {
      merged.back().hi = r.hi;
    }
  }
  out.v4 = std::move(merged);
  // By first address; an outer prefix before the ones it holds.
  std::sort(out.v6.begin(), out.v6.end(), [](const base::Prefix& a, const base::Prefix& b) {
    if (a.Addr() != b.Addr()) return a.Addr() < b.Addr();
    return a.Bits() < b.Bits();
  });
  return out;
}

// Parses before it changes anything, so a bad list leaves the current one in force. The count is
// of ranges after merging plus IPv6 prefixes.
base::Result<size_t> SetRussiaRanges(std::string_view data) {
  ASSIGN_OR_RETURN(RussiaRanges parsed, ParseRussiaRanges(data));
  size_t count = parsed.v4.size() + parsed.v6.size();
  auto cover = coverOf(parsed.v6);
  RangeState& s = ranges();
  {
    // Set before the swap: a first lookup can then no longer put the embedded list over this one,
    // and a load already running is waited for.
    std::lock_guard lock(s.loadMu);
    s.loadDone = true;
  }
  std::unique_lock lock(s.mu);
  s.v4 = std::move(parsed.v4);
  s.v6 = std::move(parsed.v6);
  s.v6cover = std::move(cover);
  return count;
}

// Unlike the ranges, an empty list is accepted here and clears the earlier one.
size_t SetRussiaDomains(std::string_view data) {
  std::vector<std::string> list = ParseDomainList(data);
  size_t n = list.size();
  RangeState& s = ranges();
  std::unique_lock lock(s.mu);
  s.domains = std::move(list);
  return n;
}

// Replaces both lists kept under name. An empty argument removes that part, so passing domains
// alone also drops the prefixes set before.
void SetExtraRussia(const std::string& name, const std::vector<std::string>& domains,
                    const std::vector<base::Prefix>& prefixes) {
  ExtraState& s = extras();
  std::unique_lock lock(s.mu);
  if (domains.empty()) {
    s.domains.erase(name);
  } else {
    s.domains[name] = domains;
  }
  if (prefixes.empty()) {
    s.prefixes.erase(name);
  } else {
    s.prefixes[name] = prefixes;
  }
  s.allDomains.clear();
  for (const auto& [n, list] : s.domains) {
    s.allDomains.insert(s.allDomains.end(), list.begin(), list.end());
  }
  s.allPrefixes.clear();
  for (const auto& [n, list] : s.prefixes) {
    s.allPrefixes.insert(s.allPrefixes.end(), list.begin(), list.end());
  }
}

std::vector<std::string> ParseDomainList(std::string_view data) {
  std::vector<std::string> out;
  eachListLine(data, [&](std::string_view line) {
    std::string d = normalize(line);
    if (!d.empty() && d.find('.') != std::string::npos) out.push_back(std::move(d));
  });
  return saneDomains(out);
}

std::vector<base::Prefix> ParseCIDRList(std::string_view data) {
  std::vector<std::string> entries;
  eachListLine(data, [&](std::string_view line) { entries.emplace_back(line); });
  std::vector<base::Prefix> out;
  // saneCIDRs drops prefixes wider than /8 for IPv4 or /16 for IPv6, and parseCIDR turns a single
  // address into a full-length prefix.
  for (const std::string& e : saneCIDRs(entries)) {
    if (auto p = parseCIDR(e)) out.push_back(p->Masked());
  }
  return out;
}

// Expects the form normalize returns: names are compared byte by byte, so capitals or a final dot
// would prevent a match.
bool russiaDomain(std::string_view name) {
  for (const char* s : kSuffixes) {
    if (name.ends_with(s)) return true;
  }
  for (const char* d : kBuiltinDomains) {
    if (domainOrSub(name, d)) return true;
  }
  {
    // This lock ends with the block, so the two states are never locked together.
    ExtraState& s = extras();
    std::shared_lock lock(s.mu);
    for (const std::string& d : s.allDomains) {
      if (domainOrSub(name, d)) return true;
    }
  }
  RangeState& s = ranges();
  std::shared_lock lock(s.mu);
  for (const std::string& d : s.domains) {
    if (domainOrSub(name, d)) return true;
  }
  return false;
}

bool russiaAddr(const base::IPAddr& addr) {
  // Must come before the shared lock below, since loading takes the same mutex exclusively and
  // would wait for itself.
  ensureLoaded();
  // An IPv4 address mapped into IPv6 is thereby tested against the IPv4 ranges.
  base::IPAddr a = addr.Unmap();
  if (!a.IsValid()) return false;
  {
    ExtraState& s = extras();
    std::shared_lock lock(s.mu);
    for (const base::Prefix& p : s.allPrefixes) {
      if (p.Contains(a)) return true;
    }
  }
  RangeState& s = ranges();
  std::shared_lock lock(s.mu);
  if (a.Is4()) {
    uint32_t n = v4num(a);
    // Finds the first range that starts above n, so only the one before it can hold n. With 10-19
    // and 30-39, n = 25 lands on 30-39; the range before ends at 19, so the answer is no.
    auto it = std::upper_bound(s.v4.begin(), s.v4.end(), n,
                               [](uint32_t v, const ruRange4& r) { return v < r.lo; });
    if (it == s.v4.begin()) return false;
    return std::prev(it)->hi >= n;
  }
  base::IPAddr bare = a.WithZone("");
  auto it =
      std::upper_bound(s.v6cover.begin(), s.v6cover.end(), bare,
                       [](const base::IPAddr& v, const base::Prefix& p) { return v < p.Addr(); });
  if (it == s.v6cover.begin()) return false;
  return std::prev(it)->Contains(bare);
}

std::vector<base::Prefix> mustPrefixes(const std::vector<std::string>& texts) {
  std::vector<base::Prefix> out;
  for (const std::string& t : texts) {
    auto p = base::ParsePrefix(t);
    // A text that does not parse is left out without an error.
    if (p) out.push_back(*p);
  }
  return out;
}

const std::vector<base::Prefix>& builtinPrefixes() {
  // Parsed once, on the first call, and never freed, so the returned reference stays valid.
  static const std::vector<base::Prefix>* p =
      new std::vector<base::Prefix>(mustPrefixes(kBuiltinPrefixTexts));
  return *p;
}

void resetRussiaForTest() {
  RangeState& r = ranges();
  {
    std::lock_guard lock(r.loadMu);
    // Makes the next address lookup load the embedded list again.
    r.loadDone = false;
  }
  {
    std::unique_lock lock(r.mu);
    r.v4.clear();
    r.v6.clear();
    r.v6cover.clear();
    r.domains.clear();
  }
  ExtraState& e = extras();
  std::unique_lock lock(e.mu);
  e.domains.clear();
  e.prefixes.clear();
  e.allDomains.clear();
  e.allPrefixes.clear();
}

}  // namespace jux::split
