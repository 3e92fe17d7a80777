// ICMPv4 (RFC 792) and ICMPv6 (RFC 4443) messages: type, code, checksum,
// four bytes of rest-of-header and the body. ICMPv6 checksums cover the
// pseudo-header; ICMPv4 ones do not.
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/error.h"
#include "lib/netstack/wire/address.h"
#include "lib/netstack/wire/checksum.h"

namespace netstack::wire {

inline constexpr uint8_t kIcmpv4EchoReply = 0;
inline constexpr uint8_t kIcmpv4DestUnreachable = 3;
inline constexpr uint8_t kIcmpv4EchoRequest = 8;
inline constexpr uint8_t kIcmpv4PortUnreachable = 3;  // code
inline constexpr uint8_t kIcmpv6DestUnreachable = 1;
inline constexpr uint8_t kIcmpv6EchoRequest = 128;
inline constexpr uint8_t kIcmpv6EchoReply = 129;
inline constexpr uint8_t kIcmpv6PortUnreachable = 4;  // code

struct IcmpRepr {
  static constexpr size_t kHeaderLen = 8;
  uint8_t type = 0;
  uint8_t code = 0;
  uint32_t rest = 0;  // echo: identifier << 16 | sequence
  std::span<const uint8_t> body;

  // v6 selects the pseudo-header checksum (src and dst are used only then).
  static base::Result<IcmpRepr> Parse(std::span<const uint8_t> b, bool v6, const Address& src,
                                      const Address& dst);
  size_t BufferLen() const { return kHeaderLen + body.size(); }
  void Emit(std::span<uint8_t> buf, bool v6, const Address& src, const Address& dst) const;
};

}  // namespace netstack::wire
