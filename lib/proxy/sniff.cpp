/*
 * Guesses the protocol of a client's first bytes and pulls out the host name, without consuming or
 * changing them. Sniff tries the TLS parser, then the HTTP one; each returns nullopt when the
 * opening bytes do not fit. Once they fit, the protocol is reported even if the data ends before a
 * name, with the domain left empty.
 */
#include "lib/proxy/sniff.h"

#include <algorithm>
#include <string_view>

#include "lib/base/text.h"
#include "lib/proxy/address.h"

namespace proxy {
namespace {

std::optional<Sniffed> sniffHTTP(std::string_view s) {
  static constexpr std::string_view kMethods[] = {
      "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  if (std::none_of(std::begin(kMethods), std::end(kMethods),
                   [&](std::string_view m) { return s.starts_with(m); }))
    return std::nullopt;
  Sniffed out{"http", ""};
  size_t pos = s.find("\r\n");
  // Starting at the first line break skips the request line; an empty line ends the headers.
  while (pos != std::string_view::npos && pos + 2 < s.size()) {
    size_t next = s.find("\r\n", pos + 2);
    std::string_view line =
        s.substr(pos + 2, next == std::string_view::npos ? s.npos : next - pos - 2);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::ToLowerASCII(line.substr(0, colon)) == "host") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      std::string host(v);
      // Without a port the split fails and host stays whole. "example.com:8080" gives
      // "example.com"; a bare "[::1]" loses its brackets in the next step.
      if (auto hp = SplitHostPort(host)) host = hp->first;
      if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
      out.domain = base::ToLowerASCII(host);
      break;
    }
    pos = next;
  }
  return out;
}

std::optional<Sniffed> sniffTLS(std::span<const uint8_t> d) {
  // Record: type 22, version 3.x, length; handshake: type 1 (ClientHello).
  if (d.size() < 9 || d[0] != 0x16 || d[1] != 0x03 || d[5] != 0x01) return std::nullopt;
  Sniffed out{"tls", ""};
  size_t recLen = static_cast<size_t>(d[3]) << 8 | d[4];
  // The hello may be longer than what has arrived, so parsing stops at the shorter of the two.
  std::span<const uint8_t> h = d.subspan(5, std::min(recLen, d.size() - 5));
  // ClientHello body: version(2) random(32) session_id cipher_suites compression extensions.
  size_t p = 4 + 2 + 32;
  // Must pass before each length field is read, as the skips may carry p past the end of h.
  auto need = [&](size_t n) { return p + n <= h.size(); };
  if (!need(1)) return out;
  p += 1 + h[p];
  if (!need(2)) return out;
  p += 2 + (static_cast<size_t>(h[p]) << 8 | h[p + 1]);
  if (!need(1)) return out;
  p += 1 + h[p];
  if (!need(2)) return out;
  // Clamped to the data at hand, so the extensions that did arrive are still searched.
  size_t extEnd = std::min(h.size(), p + 2 + (static_cast<size_t>(h[p]) << 8 | h[p + 1]));
  p += 2;
  while (p + 4 <= extEnd) {
    uint16_t type = static_cast<uint16_t>(h[p] << 8 | h[p + 1]);
    size_t len = static_cast<size_t>(h[p + 2]) << 8 | h[p + 3];
    p += 4;
    if (p + len > extEnd) break;
    // Five bytes are the list length, a name type and a name length. For "example.com" len is 2 +
    // 3 + 11 = 16.
    if (type == 0 && len >= 5) {
      // server_name list: length(2), then entries of type(1) length(2) name.
      size_t q = p + 2;
      while (q + 3 <= p + len) {
        uint8_t nameType = h[q];
        size_t nameLen = static_cast<size_t>(h[q + 1]) << 8 | h[q + 2];
        q += 3;
        // A name reaching past its extension ends the list; the walk then goes on with the next
        // extension.
        if (q + nameLen > p + len) break;
        if (nameType == 0) {
          out.domain =
              base::ToLowerASCII(std::string_view(reinterpret_cast<const char*>(&h[q]), nameLen));
          return out;
        }
        q += nameLen;
      }
    }
    p += len;
  }
  return out;
}

}  // namespace

std::optional<Sniffed> Sniff(std::span<const uint8_t> data) {
  if (auto s = sniffTLS(data)) return s;
  return sniffHTTP(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace proxy
