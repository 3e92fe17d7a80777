// The store: the adopted registry, its files, and which site is current.
#include <sys/stat.h>

#include <openssl/crypto.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/domains/domains.h"
#include "internal/state/state.h"
#include "lib/base/text.h"

namespace jux::domains {
namespace {

// Keeps the newest registry that passed Verify and decides which of its sites to use, with the
// built-in sites standing in until one is adopted. State lives under mu_ and is read from the
// directory on first use; methods ending in Locked expect the caller to hold mu_. Network work
// runs without the lock, held back by busy flags and time stamps that are set before it starts.
// Sites, mirrors and DNS lookups deliver into one channel, from which fetchFrom passes each
// document to adopt. Adoptions and changes of site are written to disk, so a restart carries on
// from them.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars does not accept a leading plus. The whole text must be a number in range, so "9x"
  // gives nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string hostOf(const std::string& site) {
  std::string_view h = site;
  if (h.starts_with("https://")) h.remove_prefix(8);
  return std::string(h);
}

// Creates dir and its missing parents with mode 0700.
void makeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::vector<std::filesystem::path> missing;
  for (auto q = p; !q.empty() && !std::filesystem::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    // The root is its own parent, so without this stop the loop would not end there.
    if (q == q.parent_path()) break;
  }
  // The list was gathered from the inside out. With a present and a/b/c wanted it holds c, then b,
  // and going backwards creates b before c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
}

}  // namespace

Store::Store(Options opts) {
  std::tie(life_, endLife_) = base::WithCancel(base::Context());
  opts_ = std::move(opts);
  Reset(opts_);
}

// Background tasks hold a bare this, so they must finish before the members go.
Store::~Store() { Wait(); }

void Store::Wait() { tasks_.Wait(); }

void Store::Stop() {
  // Cancelling life_ first lets fetches and probes that run under it give up early instead of
  // using their full timeouts.
  endLife_();
  tasks_.Stop();
}

void Store::go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

void Store::Reset(Options opts) {
  // This wait must come before the lock: tasks take mu_ to finish, so waiting for them while
  // holding it would deadlock.
  Wait();
  std::lock_guard lk(mu_);
  bool isDefault = opts_.isDefault || opts.isDefault;
  opts_ = std::move(opts);
  opts_.isDefault = isDefault;
  clock_ = opts_.clock ? opts_.clock : &base::RealClock();
  dir_ = opts_.noDir ? "" : opts_.dir;
  // For key, mirrors and TXT functions an unset option means the built-in value, and a set but
  // empty list means none. For the sites an empty list itself means the built-in ones.
  key_ = opts_.key ? *opts_.key : BuiltinKey();
  builtin_.clear();
  for (const auto& s : opts_.builtin.empty() ? BuiltinSites() : opts_.builtin) {
    if (std::string c = clean(s); !c.empty()) builtin_.push_back(std::move(c));
  }
  mirrors_ = opts_.mirrors ? *opts_.mirrors : BuiltinMirrors();
  txt_ = opts_.txt ? *opts_.txt : defaultTXT();
  reg_ = Registry{};
  blob_.clear();
  current_.clear();
  currentAt_ = lastTry_ = refreshedAt_ = backAt_ = base::Time{};
  // Clearing loaded_ makes the next use read the files of the new directory.
  backBusy_ = loaded_ = busy_ = false;
  floor_ = 0;
}

void Store::loadLocked() {
  if (loaded_) return;
  // Set before reading, so missing or unreadable files are not tried again until Reset.
  loaded_ = true;
  if (dir_.empty() && opts_.isDefault && !opts_.noDir) {
    if (auto d = state::Dir()) dir_ = *d;
  }
  floor_ = std::max(floor_, kBuiltinFloor);
  // The built-in floor belongs to the version numbers signed with the built-in key and says
  // nothing about another key's.
  if (key_ != BuiltinKey()) floor_ = 0;
  if (dir_.empty()) return;
  std::filesystem::path dir(dir_);
  if (auto v = readFile(dir / kVersionFile)) {
    // The version file can raise the floor but not lower it. It works even when the registry file
    // is damaged: with 7 saved, version 6 stays refused.
    if (auto n = parseInt(base::TrimSpace(*v)); n && *n > floor_) floor_ = *n;
  }
  if (auto blob = readFile(dir / kRegistryFile)) {
    // The saved document goes through the signature check again, so a damaged file, or one signed
    // with another key, leaves the registry empty.
    if (auto reg = Verify(*blob, key_)) {
      reg_ = std::move(*reg);
      blob_ = std::move(*blob);
    }
  }
  std::string curPath = dir / kCurrentFile;
  auto cur = readFile(curPath);
  if (!cur) return;
  current_ = clean(*cur);
  struct stat st {};
  if (::stat(curPath.c_str(), &st) == 0) {
    // The file holds just the address, so its modification time serves as the moment of the
    // choice. If stat fails the time stays zero, which currentLocked treats as having no age
    // limit.
    currentAt_ = base::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                            std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }
}

void Store::saveLocked() {
  if (dir_.empty()) return;
  makeDir(dir_);
  std::filesystem::path dir(dir_);
  // Without an adopted registry only the current site is written, as after a failover among
  // built-in sites. An empty choice becomes a lone line end, which clean reads back as empty.
  // Write errors are ignored and the state in memory stays in force.
  if (!blob_.empty()) {
    (void)state::WriteThroughTmp(dir / kRegistryFile, blob_);
    (void)state::WriteThroughTmp(dir / kVersionFile, std::to_string(reg_.V) + "\n");
  }
  (void)state::WriteThroughTmp(dir / kCurrentFile, current_ + "\n");
}

bool Store::adoptLocked(std::string_view data) {
  auto reg = Verify(data, key_);
  if (!reg) return false;
  // The first test demands something newer than what is held. The second matters when the registry
  // file was lost: with a floor of 7 and an empty registry, version 7 is taken again but 6 is not.
  if (reg->V <= reg_.V || reg->V < floor_) return false;
  if (reg->expired(clock_->Now())) return false;
  reg_ = std::move(*reg);
  blob_ = std::string(data);
  // A new registry starts from its own first site, so an earlier failover choice does not outlive
  // it.
  current_.clear();
  floor_ = std::max(floor_, reg_.V);
  saveLocked();
  return true;
}

bool Store::adopt(std::string_view data) {
  std::lock_guard lk(mu_);
  loadLocked();
  return adoptLocked(data);
}

Registry Store::registry() {
  std::lock_guard lk(mu_);
  loadLocked();
  return reg_;
}

std::vector<std::string> Store::sitesLocked() const {
  // An adopted list replaces the built-in one; the two are not merged here.
  return reg_.Site.empty() ? builtin_ : reg_.Site;
}

std::vector<std::string> Store::sourcesLocked() const {
  std::vector<std::string> out;
  for (const auto& s : sitesLocked()) out.push_back(s + std::string(kWellKnown));
  out.insert(out.end(), mirrors_.begin(), mirrors_.end());
  return out;
}

std::vector<std::string> Store::refreshSources() {
  std::lock_guard lk(mu_);
  loadLocked();
  std::vector<std::string> out;
  auto sites = sitesLocked();
  if (!sites.empty()) out.push_back(sites.front() + std::string(kWellKnown));
  out.insert(out.end(), mirrors_.begin(), mirrors_.end());
  return out;
}

std::vector<std::string> Store::sources() {
  std::lock_guard lk(mu_);
  loadLocked();
  return sourcesLocked();
}

std::vector<std::string> Store::dnsNames() {
  std::lock_guard lk(mu_);
  loadLocked();
  return dnsNamesLocked();
}

std::vector<std::string> Store::dnsNamesLocked() const {
  std::vector<std::string> all = sitesLocked();
  // Built-in hosts are asked as well, even when the adopted registry no longer lists them.
  all.insert(all.end(), builtin_.begin(), builtin_.end());
  std::vector<std::string> hosts;
  for (const auto& s : all) {
    std::string h = hostOf(s);
    // A host with a port: the port goes, an IPv6 literal keeps its brackets off.
    if (h.starts_with('[')) {
      if (auto e = h.find(']'); e != std::string::npos) h = h.substr(1, e - 1);
    } else if (auto c = h.rfind(':'); c != std::string::npos) {
      h = h.substr(0, c);
    }
    // With ports gone, two sites on one host share a lookup: a.test:8443 and a.test:9443 both give
    // a.test.
    if (h.empty() || std::find(hosts.begin(), hosts.end(), h) != hosts.end()) continue;
    hosts.push_back(h);
  }
  for (auto& h : hosts) h = std::string(kTXTPrefix) + h;
  return hosts;
}

bool Store::fetchAll(const base::Context& ctx, netio::Client& client) {
  std::vector<std::string> addrs;
  {
    std::lock_guard lk(mu_);
    loadLocked();
    addrs = sourcesLocked();
  }
  // The lock is already released here, since adopt takes it for every document that comes in.
  return fetchFrom(ctx, client, addrs);
}

size_t Store::fetchDNS(const base::Context& ctx, const std::vector<std::string>& names,
                       const std::shared_ptr<base::Chan<result>>& out) {
  std::vector<txtFunc> txt;
  {
    std::lock_guard lk(mu_);
    txt = txt_;
  }
  size_t n = 0;
  for (const auto& name : names) {
    for (const auto& fn : txt) {
      ++n;
      bool started = tasks_.Go([ctx, name, fn, out] {
        result r;
        if (auto recs = fn(ctx, name)) r.docs = fromTXT(*recs);
        out->TrySend(std::move(r));
      });
      // A task that could not start still counts, so an empty result stands in for it; otherwise
      // fetchFrom would wait for one that never comes. Two names and three functions make 6
      // results either way.
      if (!started) out->TrySend(result{});
    }
  }
  return n;
}

bool Store::fetchFrom(const base::Context& parent, netio::Client& client,
                      const std::vector<std::string>& addresses) {
  auto [ctx, cancel] = base::WithTimeout(parent, kFetchTimeout);
  base::ScopedCancel guard(cancel);
  std::vector<std::string> names;
  size_t lookups = 0;
  {
    std::lock_guard lk(mu_);
    // Nothing is loaded here: both callers, fetchAll and Refresh, have loaded the state by the
    // time they pass the addresses.
    names = dnsNamesLocked();
    lookups = txt_.size();
  }
  // There is room for every result, so TrySend does not have to drop one while the loop below is
  // still adopting.
  auto out = std::make_shared<base::Chan<result>>(addresses.size() + names.size() * lookups);
  // Every task delivers exactly one result and fetchFrom waits for them all,
  // so the client outlives its use.
  netio::Client* c = &client;
  for (const auto& addr : addresses) {
    bool started = tasks_.Go([ctx, c, addr, out] {
      result r;
      if (auto doc = get(ctx, *c, addr, kDocLimit)) r.docs.push_back(std::move(*doc));
      out->TrySend(std::move(r));
    });
    if (!started) out->TrySend(result{});
  }
  size_t n = addresses.size() + fetchDNS(ctx, names, out);
  bool adopted = false;
  // It does not stop at the first adoption, as a newer document may still be on its way. If 6
  // comes before 7 both are adopted in turn; if 7 comes first, 6 is refused.
  for (size_t i = 0; i < n; ++i) {
    auto r = out->Recv();
    if (!r) break;
    for (const auto& doc : r->docs) {
      if (adopt(doc)) adopted = true;
    }
  }
  return adopted;
}

std::string Store::currentLocked() {
  // A choice past its lifetime is dropped in memory only. The file stays, and a later load judges
  // it again by its modification time.
  if (!current_.empty() && !base::IsZero(currentAt_) &&
      clock_->Now() - currentAt_ > kCurrentLifetime) {
    current_.clear();
  }
  auto sites = sitesLocked();
  // The choice counts only while it is on the list in force; otherwise the first site is used.
  if (!current_.empty() && std::find(sites.begin(), sites.end(), current_) != sites.end()) {
    return current_;
  }
  return sites.empty() ? "" : sites.front();
}

std::string Store::Primary() {
  std::lock_guard lk(mu_);
  loadLocked();
  if (!reg_.Site.empty()) return reg_.Site.front();
  return builtin_.empty() ? "" : builtin_.front();
}

int64_t Store::Version() {
  std::lock_guard lk(mu_);
  loadLocked();
  return reg_.V;
}

std::vector<std::string> Store::SiteHosts() {
  std::lock_guard lk(mu_);
  loadLocked();
  std::vector<std::string> all = sitesLocked();
  all.insert(all.end(), builtin_.begin(), builtin_.end());
  std::vector<std::string> out;
  for (const auto& s : all) {
    // Unlike in dnsNamesLocked the port stays, so these entries match what IsSite compares.
    std::string h = hostOf(s);
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
  }
  return out;
}

std::string Store::Current() {
  std::lock_guard lk(mu_);
  loadLocked();
  return currentLocked();
}

bool Store::IsSite(std::string_view host) {
  std::string h = base::ToLowerASCII(host);
  std::lock_guard lk(mu_);
  loadLocked();
  // Both lists are searched, so a built-in host is still recognised after a registry without it
  // was adopted.
  for (const auto* list : {&reg_.Site, &builtin_}) {
    for (const auto& s : *list) {
      if (hostOf(s) == h) return true;
    }
  }
  return false;
}

std::pair<std::string, bool> Store::Failover(const base::Context& ctx,
                                             std::shared_ptr<netio::Client> client,
                                             std::string_view failedAddr) {
  std::string failed = clean(failedAddr);
  {
    std::lock_guard lk(mu_);
    loadLocked();
    std::string cur = currentLocked();
    // Someone else has already moved on, so a late caller gets the present address without any
    // request or waiting time. An address that clean refuses compares as empty and gets the same
    // answer.
    if (cur != failed) return {cur, true};
    // lastTry_ and busy_ are shared with Notice, so a fetch started by a header also holds back a
    // failover, and the reverse.
    if ((!base::IsZero(lastTry_) && clock_->Now() - lastTry_ < kFailoverSpacing) || busy_) {
      return {"", false};
    }
    lastTry_ = clock_->Now();
    busy_ = true;
  }
  // Clears busy_ on every way out. Its destructor takes mu_, so no lock of this function may still
  // be held then; the one in the loop below is released before it.
  struct unbusy {
    Store* s;
    ~unbusy() {
      std::lock_guard lk(s->mu_);
      s->busy_ = false;
    }
  } guard{this};

  // The registry comes first because it may name new sites. The result is not needed, as the list
  // is read again below.
  fetchAll(ctx, *client);
  std::vector<std::string> sites;
  {
    std::lock_guard lk(mu_);
    sites = sitesLocked();
  }
  for (const auto& s : sites) {
    if (s == failed || !alive(ctx, *client, s)) continue;
    std::lock_guard lk(mu_);
    current_ = s;
    currentAt_ = clock_->Now();
    saveLocked();
    return {s, true};
  }
  return {"", false};
}

void Store::Notice(std::string_view header, std::shared_ptr<netio::Client> client) {
  int64_t announced = 0;
  for (const auto& part : base::Split(header, ";")) {
    std::string_view p = base::TrimSpace(part);
    auto eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::TrimSpace(p.substr(0, eq)) != "v") continue;
    // For "x=1; v = 9 ;y" this yields 9: x is another name and y has no equals sign. Of several v
    // entries the last counts, and one that is no number gives 0, which starts no fetch unless the
    // held version is negative.
    announced = parseInt(base::TrimSpace(p.substr(eq + 1))).value_or(0);
  }
  {
    std::lock_guard lk(mu_);
    loadLocked();
    if (announced <= reg_.V || busy_) return;
    if (!base::IsZero(lastTry_) && clock_->Now() - lastTry_ <= kFailoverSpacing) return;
    // Set under the same lock as the tests above, so two notices at once cannot both start a
    // fetch.
    busy_ = true;
    lastTry_ = clock_->Now();
  }
  go([this, client] {
    // Runs under life_, not a request's context, so it can go on after the call that brought the
    // header is over. The announced number is just a trigger; adopt judges what is fetched.
    fetchAll(life_, *client);
    std::lock_guard lk(mu_);
    busy_ = false;
  });
}

void Store::Refresh(std::shared_ptr<netio::Client> client) {
  {
    std::lock_guard lk(mu_);
    if (!base::IsZero(refreshedAt_) && clock_->Now() - refreshedAt_ <= kRefreshInterval) return;
    // Stamped before the fetch, so a failed one also waits out the interval. The stamp is not
    // saved, so a new store fetches on its first call.
    refreshedAt_ = clock_->Now();
  }
  go([this, client] { fetchFrom(life_, *client, refreshSources()); });
}

void Store::ProbeBack(std::shared_ptr<netio::Client> client) {
  std::string cur, primary;
  {
    std::lock_guard lk(mu_);
    loadLocked();
    cur = currentLocked();
    primary = !reg_.Site.empty() ? reg_.Site.front() : (builtin_.empty() ? "" : builtin_.front());
    // Being on the primary already does not touch backAt_, so a probe after the next failover is
    // not delayed by such calls.
    if (cur == primary || backBusy_) return;
    if (!base::IsZero(backAt_) && clock_->Now() - backAt_ < kProbeBackInterval) return;
    backBusy_ = true;
    backAt_ = clock_->Now();
  }
  go([this, client, cur, primary] {
    bool up = alive(life_, *client, primary);
    std::lock_guard lk(mu_);
    backBusy_ = false;
    // A failover or an adoption may have changed the choice while the probe ran; then its result
    // no longer applies. Clearing the choice is what returns to the primary, as currentLocked then
    // takes the first site.
    if (up && current_ == cur) {
      current_.clear();
      currentAt_ = base::Time{};
      saveLocked();
    }
  });
}

Store& Default() {
  // Never destroyed, and stopped at exit before OpenSSL's own clean-up
  // (registered first, so run last): no background fetch runs on into what
  // the process tears down. Asked for nothing, OpenSSL's initialisation
  // returns at once and registers no clean-up: it asks for a part.
  static Store* s = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    Options o;
    o.isDefault = true;
    auto* s = new Store(std::move(o));
    // The store is stopped but not deleted, so the functions below still reach a live object
    // during exit.
    std::atexit([] { Default().Stop(); });
    return s;
  }();
  return *s;
}

// The first of these calls creates the shared store, and its files are read once a call needs its
// state.
std::string Primary() { return Default().Primary(); }
int64_t Version() { return Default().Version(); }
std::vector<std::string> SiteHosts() { return Default().SiteHosts(); }
std::string Current() { return Default().Current(); }
bool IsSite(std::string_view host) { return Default().IsSite(host); }
std::pair<std::string, bool> Failover(const base::Context& ctx,
                                      std::shared_ptr<netio::Client> client,
                                      std::string_view failed) {
  return Default().Failover(ctx, std::move(client), failed);
}
void Notice(std::string_view header, std::shared_ptr<netio::Client> client) {
  Default().Notice(header, std::move(client));
}
void Refresh(std::shared_ptr<netio::Client> client) { Default().Refresh(std::move(client)); }
void ProbeBack(std::shared_ptr<netio::Client> client) { Default().ProbeBack(std::move(client)); }

}  // namespace jux::domains
