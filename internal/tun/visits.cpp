/*
 * Keeps two memories about traffic: which name an address was last answered for, and how often and
 * how much each destination was used. A connection is noted when it opens and again when it
 * closes, and both calls must yield the same key for its bytes to reach the right visit. Bytes of
 * open connections are added only to the copies handed out. Each class guards its map with its own
 * mutex and creates it on first use.
 */
#include "internal/tun/visits.h"

#include <algorithm>
#include <cctype>

#include "lib/dns/dns.h"

namespace jux::tun {

// Start time and byte counts stay out of the key, so repeated connections to one destination share
// a visit.
visitKey visitKeyOf(const Conn& c) { return visitKey{c.Host, c.Addr, c.Network, c.Route, c.Port}; }

Conn makeConn(std::string network, std::string route, std::string host, const base::AddrPort& dst,
              base::Time opened, uint64_t up, uint64_t down, base::Time now) {
  Conn c;
  c.Network = std::move(network);
  c.Host = std::move(host);
  c.Addr = dst.Addr().Unmap().String();
  c.Port = dst.Port();
  c.Route = std::move(route);
  // A zero opening time means none was recorded; now stands in, so sorting by Since still works.
  c.Since = opened == base::Time{} ? now : opened;
  c.Up = up;
  c.Down = down;
  return c;
}

void sortConns(std::vector<Conn>& list) {
  std::sort(list.begin(), list.end(),
            [](const Conn& a, const Conn& b) { return a.Since > b.Since; });
}

void names::learn(std::span<const uint8_t> msg) {
  auto m = dns::Parse(msg);
  if (!m || !m->header.Response() || m->questions.empty()) return;
  // The name comes from the question, not from the address record, so an address reached through a
  // CNAME is shown under the name that was asked for.
  std::string name = m->questions.front().name.Text();
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  std::lock_guard lock(mu_);
  for (const dns::Record& rec : m->answers) {
    if (rec.type != dns::kTypeA && rec.type != dns::kTypeAAAA) continue;
    // A full table is thrown away whole instead of trimmed. The check runs for each record, so one
    // long answer can empty it midway.
    if (!m_ || m_->size() >= kMax)
      m_ = std::make_unique<std::unordered_map<std::string, std::string>>();
    (*m_)[rec.addr.Unmap().Bytes()] = name;
  }
}

std::string names::of(const base::IPAddr& addr) {
  std::lock_guard lock(mu_);
  if (!m_) return "";
  auto it = m_->find(addr.Unmap().Bytes());
  return it == m_->end() ? "" : it->second;
}

size_t names::size() {
  std::lock_guard lock(mu_);
  return m_ ? m_->size() : 0;
}

void history::noteOpen(const Conn& c) {
  std::lock_guard lock(mu_);
  if (!m_) m_ = std::make_unique<std::map<visitKey, Visit>>();
  visitKey k = visitKeyOf(c);
  auto it = m_->find(k);
  if (it == m_->end()) {
    // Trimming has to come before the new visit is added, or the newcomer could be among those
    // dropped.
    if (m_->size() >= kMax) trimLocked();
    Visit v;
    v.Host = c.Host;
    v.Addr = c.Addr;
    v.Port = c.Port;
    v.Network = c.Network;
    v.Route = c.Route;
    v.First = c.Since;
    it = m_->emplace(std::move(k), std::move(v)).first;
  }
  it->second.Last = c.Since;
  it->second.Count++;
}

void history::noteClose(const Conn& c, base::Time now) {
  std::lock_guard lock(mu_);
  if (!m_) return;
  auto it = m_->find(visitKeyOf(c));
  // The visit may have been cleared or trimmed while the connection was open. Its bytes are then
  // dropped rather than bringing the visit back.
  if (it == m_->end()) return;
  it->second.Up += c.Up;
  it->second.Down += c.Down;
  if (now > it->second.Last) it->second.Last = now;
}

void history::trimLocked() {
  std::vector<std::map<visitKey, Visit>::iterator> all;
  all.reserve(m_->size());
  for (auto it = m_->begin(); it != m_->end(); ++it) all.push_back(it);
  // A quarter goes at once, so 1000 visits lose 250 and the sort is not repeated for every new
  // one. Fewer than four would lose none. The caller must hold mu_ and the map must exist.
  size_t drop = all.size() / 4;
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(drop), all.end(),
                   [](const auto& a, const auto& b) { return a->second.Last < b->second.Last; });
  // Erasing from a std::map leaves iterators to other elements valid, so the collected ones can be
  // used in turn.
  for (size_t i = 0; i < drop; i++) m_->erase(all[i]);
}

std::vector<Visit> history::with(const std::vector<Conn>& live) {
  std::map<visitKey, std::pair<uint64_t, uint64_t>> sums;
  for (const Conn& c : live) {
    auto& s = sums[visitKeyOf(c)];
    s.first += c.Up;
    s.second += c.Down;
  }
  std::vector<Visit> out;
  {
    std::lock_guard lock(mu_);
    if (m_) {
      out.reserve(m_->size());
      for (const auto& [k, v] : *m_) {
        Visit copy = v;
        if (auto s = sums.find(k); s != sums.end()) {
          // Only the copy grows. noteClose adds the same bytes for good later, so adding them to
          // the stored visit here would count them twice.
          copy.Up += s->second.first;
          copy.Down += s->second.second;
        }
        out.push_back(std::move(copy));
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Visit& a, const Visit& b) { return a.Last > b.Last; });
  return out;
}

void history::clear() {
  std::lock_guard lock(mu_);
  m_.reset();
}

size_t history::size() {
  std::lock_guard lock(mu_);
  return m_ ? m_->size() : 0;
}

history& processHistory() {
  // Never destroyed, so a flow that closes while the process exits still finds a live object. The
  // language makes this first initialisation thread-safe.
  static history* h = new history();
  return *h;
}

void noteOpen(const Conn& c) { processHistory().noteOpen(c); }
void noteClose(const Conn& c, base::Time now) { processHistory().noteClose(c, now); }
std::vector<Visit> HistoryWith(const std::vector<Conn>& live) {
  return processHistory().with(live);
}
void ClearHistory() { processHistory().clear(); }

}  // namespace jux::tun
