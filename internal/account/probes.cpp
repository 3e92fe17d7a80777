/*
 * Two yes-or-no probes over a dialer the caller supplies: one sends a DNS query over TCP to the
 * filter address derived from a mask, the other an HTTP HEAD request to a literal IPv6 address.
 * Each puts a time limit on the caller's context, dials, wraps the connection in ProbeConn so that
 * expiry closes it, and reads just enough of the reply to recognise its protocol. A failure at any
 * step comes back as plain false.
 */
#include <cstring>

#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "lib/dns/dns.h"

namespace jux::account {

namespace {

constexpr base::Duration kFilterLimit = std::chrono::milliseconds(2500);
constexpr base::Duration kIPv6Limit = std::chrono::seconds(4);
constexpr uint16_t kProbeID = 3166;
constexpr std::string_view kIPv6Target = "[2606:4700:4700::1111]:80";
constexpr std::string_view kIPv6Request =
    "HEAD / HTTP/1.1\r\nHost: [2606:4700:4700::1111]\r\nConnection: close\r\n\r\n";

// One connection of a probe: closed when the probe's context ends (which
// also ends a read in progress) and when the probe returns.
class ProbeConn {
 public:
  // The callback holds a bare pointer, so the destructor must deregister it before c_ is freed.
  ProbeConn(const base::Context& ctx, netio::ConnPtr c) : ctx_(ctx), c_(std::move(c)) {
    netio::Conn* raw = c_.get();
    id_ = ctx_.OnDone([raw] { raw->Close(); });
  }
  ~ProbeConn() {
    ctx_.RemoveOnDone(id_);
    c_->Close();
  }
  netio::Conn& operator*() { return *c_; }
  netio::Conn* operator->() { return c_.get(); }

 private:
  base::Context ctx_;
  netio::ConnPtr c_;
  uint64_t id_ = 0;
};

bool writeAll(netio::Conn& c, std::string_view data) {
  auto n = c.Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  return n && *n == data.size();
}

}  // namespace

// Masks 1 to 63 give a last part of mask + 1, so 5 ends in ".6"; others give "", and
// ProbeDNSFilter then returns without dialing.
std::string DNSFilterAddr(int mask) {
  if (mask < 1 || mask > 63) return "";
  return std::string(JUX_DNS_FILTER_PREFIX) + "." + std::to_string(mask + 1);
}

bool ProbeDNSFilter(const base::Context& ctx, const DialFunc& dial, int mask) {
  std::string addr = DNSFilterAddr(mask);
  if (addr.empty()) return false;
  auto [limited, cancel] = base::WithTimeout(ctx, kFilterLimit, clock());
  base::ScopedCancel guard(cancel);
  auto dialed = dial(limited, "tcp", addr + ":53");
  if (!dialed) return false;
  ProbeConn c(limited, std::move(*dialed));
  auto query = dns::NewQuery(std::string(JUX_SITE_PRIMARY_DOMAIN) + ".", 1, kProbeID);
  if (!query) return false;
  std::string framed;
  // DNS over TCP puts a two-byte big-endian length first: a 300-byte query would start with 1, 44.
  framed.push_back(char(query->size() >> 8));
  framed.push_back(char(query->size() & 0xFF));
  framed.append(reinterpret_cast<const char*>(query->data()), query->size());
  if (!writeAll(*c, framed)) return false;  // length and query in one write
  uint8_t len[2];
  if (!netio::ReadFull(*c, len)) return false;
  std::vector<uint8_t> answer(size_t(len[0]) << 8 | len[1]);
  // A DNS header is 12 bytes, so the ID and response bit read below are present.
  if (answer.size() < 12 || !netio::ReadFull(*c, answer)) return false;
  uint16_t id = uint16_t(answer[0] << 8 | answer[1]);
  bool response = (answer[2] & 0x80) != 0;
  return response && id == kProbeID;  // the answer's code and records do not matter
}

bool ProbeExitIPv6(const base::Context& ctx, const DialFunc& dial) {
  auto [limited, cancel] = base::WithTimeout(ctx, kIPv6Limit, clock());
  base::ScopedCancel guard(cancel);
  auto dialed = dial(limited, "tcp", kIPv6Target);
  if (!dialed) return false;
  ProbeConn c(limited, std::move(*dialed));
  if (!writeAll(*c, kIPv6Request)) return false;
  uint8_t buf[12];
  size_t got = 0;
  // A read may return less than asked; the end of the stream or an error leaves the loop with what
  // has arrived.
  while (got < sizeof buf) {
    auto n = c->Read(std::span<uint8_t>(buf + got, sizeof buf - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  return got >= 8 && std::memcmp(buf, "HTTP/", 5) == 0;
}

}  // namespace jux::account
