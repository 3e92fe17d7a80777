// What the user interface lists of the tunnel's traffic: the names that DNS
// answers gave to addresses (one table per tunnel), the live flows as Conn
// records, and one process-wide visit history kept in memory until the
// service stops or the user clears it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/ip.h"

namespace jux::tun {

// One live flow.
struct Conn {
  std::string Network;  // "tcp" or "udp"
  std::string Host;     // name learned for the destination when the flow opened
  std::string Addr;     // destination address (an IPv4-mapped one as IPv4)
  uint16_t Port = 0;
  std::string Route;  // "node", "direct" or "ai"
  base::Time Since{};
  uint64_t Up = 0, Down = 0;
};

// One history entry.
struct Visit {
  std::string Host, Addr;
  uint16_t Port = 0;
  std::string Network, Route;
  base::Time First{}, Last{};
  int Count = 0;
  uint64_t Up = 0, Down = 0;  // of its closed flows
};

struct visitKey {
  std::string host, addr, network, route;
  uint16_t port = 0;
  auto operator<=>(const visitKey&) const = default;
};
visitKey visitKeyOf(const Conn& c);

// A live flow's record as the user sees it; a zero opening time becomes now.
Conn makeConn(std::string network, std::string route, std::string host, const base::AddrPort& dst,
              base::Time opened, uint64_t up, uint64_t down, base::Time now);
// Newest first.
void sortConns(std::vector<Conn>& list);

// Host names learned from DNS answers, by address. Bounded by wholesale
// reset: a store into a full table starts a new one.
class names {
 public:
  static constexpr size_t kMax = 4096;

  // Learns the A and AAAA records of one answer under the question's name.
  void learn(std::span<const uint8_t> msg);
  // The learned name, or "".
  std::string of(const base::IPAddr& addr);
  size_t size();

 private:
  std::mutex mu_;                                                    // guards m_
  std::unique_ptr<std::unordered_map<std::string, std::string>> m_;  // by address bytes
};

// Visits by key. The process keeps one (processHistory); tests make their own.
class history {
 public:
  static constexpr size_t kMax = 2000;

  void noteOpen(const Conn& c);
  void noteClose(const Conn& c, base::Time now);
  // The entries with the bytes of the live flows added, newest first.
  std::vector<Visit> with(const std::vector<Conn>& live);
  void clear();
  size_t size();

 private:
  void trimLocked();

  std::mutex mu_;  // guards m_
  std::unique_ptr<std::map<visitKey, Visit>> m_;
};

history& processHistory();
void noteOpen(const Conn& c);
void noteClose(const Conn& c, base::Time now);
std::vector<Visit> HistoryWith(const std::vector<Conn>& live);
void ClearHistory();

}  // namespace jux::tun
