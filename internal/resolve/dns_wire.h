// DNS messages of the resolver's own queries, through lib/dns: one A question
// out, the header and the A records of the answer back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/dns/dns.h"

namespace jux::resolve {

// The name made fully qualified, and in its ASCII (IDNA) form when it holds
// other characters.
base::Result<std::string> queryName(std::string_view name);

// A query with recursion desired and one question: name, type A, class IN.
base::Result<std::string> buildQuery(std::string_view name, uint16_t id);

struct dnsAnswer {
  uint16_t id = 0;
  bool response = false;
  bool authoritative = false;
  int rcode = 0;
  std::vector<std::string> questions;  // lower-cased, fully qualified
  std::vector<base::IPAddr> a;         // A records of the answer section, in order
  dns::Message msg;                    // everything decoded
};

// Decodes the header, the questions and the answer records; damage there
// fails it, while the sections after them are not read.
base::Result<dnsAnswer> parseAnswer(std::span<const uint8_t> msg);

// Whether a decoded message answers our query for name with this id.
base::Status matchAnswer(const dnsAnswer& ans, std::string_view name, uint16_t id);

}  // namespace jux::resolve
