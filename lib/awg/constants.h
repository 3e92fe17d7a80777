// WireGuard's protocol constants (whitepaper section 6; the same values as
// wireguard-go's device/constants.go), then our own tuning, kept apart so that
// nobody tunes a protocol value by accident.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/clock.h"

namespace awg {

// Protocol: both peers assume these values; changing one breaks interop.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr base::Duration kRekeyAfterTime = base::seconds(120);
inline constexpr base::Duration kRekeyAttemptTime = base::seconds(90);
inline constexpr base::Duration kRekeyTimeout = base::seconds(5);
inline constexpr base::Duration kRejectAfterTime = base::seconds(180);
inline constexpr base::Duration kKeepaliveTimeout = base::seconds(10);
inline constexpr base::Duration kCookieRefreshTime = base::seconds(120);
inline constexpr base::Duration kHandshakeInitiationRate = base::milliseconds(20);
inline constexpr int kMaxTimerHandshakes = 90 / 5;  // kRekeyAttemptTime / kRekeyTimeout

inline constexpr size_t kMessageInitiationSize = 148;
inline constexpr size_t kMessageResponseSize = 92;
inline constexpr size_t kMessageCookieReplySize = 64;
inline constexpr size_t kMessageTransportHeaderSize = 16;
inline constexpr size_t kMessageTransportSize = kMessageTransportHeaderSize + 16;  // empty payload
inline constexpr size_t kMessageKeepaliveSize = kMessageTransportSize;
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr size_t kPaddingMultiple = 16;
inline constexpr size_t kPoly1305TagSize = 16;

inline constexpr uint32_t kMessageInitiationType = 1;
inline constexpr uint32_t kMessageResponseType = 2;
inline constexpr uint32_t kMessageCookieReplyType = 3;
inline constexpr uint32_t kMessageTransportType = 4;

// Our tuning: free to change.
inline constexpr size_t kMaxStagedPackets = 128;  // per peer, while no session
inline constexpr base::Duration kRekeyJitterMax = base::milliseconds(334);
inline constexpr base::Duration kUnderLoadAfterTime = base::seconds(1);
// Handshake messages per second above which the device counts itself under
// load and answers initiations without a valid mac2 with a cookie.
inline constexpr int kDefaultUnderLoadRate = 128;
inline constexpr size_t kReplayBlocks = 128;  // 64-bit blocks: a window of 8128 counters
inline constexpr int kRateLimitPacketsPerSecond = 20;
inline constexpr int kRateLimitBurst = 5;

}  // namespace awg
