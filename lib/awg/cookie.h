// mac1, mac2 and the cookie reply (whitepaper section 5.4.7). The checker is
// the device's (it verifies what arrives and makes cookies for initiators
// while under load); the generator is each peer's (it adds the macs to what
// we send and keeps the cookie the peer gave us). Each guards itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "lib/awg/crypto.h"
#include "lib/base/clock.h"

namespace awg {

class CookieChecker {
 public:
  explicit CookieChecker(base::Clock& clock) : clock_(clock) {}
  void Init(const Key& our_public);
  // msg is a whole handshake message, its two macs in the last 32 bytes.
  bool CheckMAC1(std::span<const uint8_t> msg);
  // src is the sender's address and port in bytes.
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src);
  // A cookie reply (kMessageCookieReplySize bytes, canonical type) to msg.
  void CreateReply(std::span<const uint8_t> msg, uint32_t receiver, std::span<const uint8_t> src,
                   uint8_t out[64]);

 private:
  base::Clock& clock_;
  std::mutex mu_;  // guards everything below
  Key mac1_key_{};
  Key encryption_key_{};
  Key secret_{};
  base::Time secret_set_{};
};

class CookieGenerator {
 public:
  explicit CookieGenerator(base::Clock& clock) : clock_(clock) {}
  void Init(const Key& peer_public);
  // Takes the cookie out of a reply to the last message we sent with macs.
  bool ConsumeReply(std::span<const uint8_t> reply);
  // Fills the two macs at the end of msg.
  void AddMacs(std::span<uint8_t> msg);

 private:
  base::Clock& clock_;
  std::mutex mu_;  // guards everything below
  Key mac1_key_{};
  Key encryption_key_{};
  Mac16 cookie_{};
  base::Time cookie_set_{};
  bool has_last_mac1_ = false;
  Mac16 last_mac1_{};
};

}  // namespace awg
