// The Russia-direct mode's knowledge: the Russian range list (built in, or
// the site's "ru-ranges" once it arrives), the site's "ru-domains", the extra
// Russian lists of route "ru", built-in suffixes, domains and prefixes; and
// the list texts the account parses through this package.
//
// Process-wide and shared by every table. Two reader-writer locks: one over
// the range list and the Russian domain list, one over the extra lists; no
// task holds both. The tests run under a table's read lock; no writer here
// takes a table lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/ip.h"

namespace jux::split {

// An inclusive range of IPv4 addresses as big-endian numbers.
struct ruRange4 {
  uint32_t lo = 0;
  uint32_t hi = 0;
  bool operator==(const ruRange4&) const = default;
};

struct RussiaRanges {
  std::vector<ruRange4> v4;      // sorted, merged: no two overlap or touch
  std::vector<base::Prefix> v6;  // sorted by first address
};

// Parses a range-list text, plain or gzip-compressed.
base::Result<RussiaRanges> ParseRussiaRanges(std::string_view data);
// Parses and, on success, puts the list in place of the current one (the
// built-in list is then never loaded). Returns IPv4 ranges plus IPv6 prefixes.
base::Result<size_t> SetRussiaRanges(std::string_view data);
// Replaces the Russian domain list; returns its length.
size_t SetRussiaDomains(std::string_view data);
// Stores or, with two empty lists, removes one extra Russian list.
void SetExtraRussia(const std::string& name, const std::vector<std::string>& domains,
                    const std::vector<base::Prefix>& prefixes);
std::vector<std::string> ParseDomainList(std::string_view data);
std::vector<base::Prefix> ParseCIDRList(std::string_view data);

// The Russian name test, for a name already normalised.
bool russiaDomain(std::string_view name);
// The Russian address test; the first call loads the built-in list unless
// the site's list came first.
bool russiaAddr(const base::IPAddr& addr);

std::vector<base::Prefix> mustPrefixes(const std::vector<std::string>& texts);
// The 16 built-in prefixes, which a table appends while the mode is on.
const std::vector<base::Prefix>& builtinPrefixes();

uint32_t v4num(const base::IPAddr& a);

// Back to the state at process start (empty lists, built-in list not yet
// loaded). For tests only.
void resetRussiaForTest();

}  // namespace jux::split
