/*
 * Computes and checks the two macs that end a handshake message, and passes cookies between the
 * two sides. CreateReply seals a cookie derived from the sender's address; the generator opens it
 * in ConsumeReply and then keys mac2 with it in AddMacs, which CheckMAC2 verifies by deriving the
 * cookie again. Init must come first on both classes, as it sets the keys.
 */
#include "lib/awg/cookie.h"

#include <cstring>

#include "lib/awg/constants.h"

namespace awg {
namespace {

constexpr uint8_t kLabelMac1[] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
constexpr uint8_t kLabelCookie[] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};

void writeLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

void CookieChecker::Init(const Key& our_public) {
  std::lock_guard lk(mu_);
  mac1_key_ = Hash({kLabelMac1, our_public});
  encryption_key_ = Hash({kLabelCookie, our_public});
  secret_set_ = base::Time{};
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) {
  // The message must hold at least 32 bytes, or these offsets wrap. For a 148-byte initiation
  // smac1 is 116 and smac2 is 132.
  size_t smac2 = msg.size() - 16, smac1 = smac2 - 16;
  Mac16 mac;
  {
    std::lock_guard lk(mu_);
    mac = Mac(mac1_key_, {msg.subspan(0, smac1)});
  }
  return Equal(mac, msg.subspan(smac1, 16));
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) {
  Mac16 cookie;
  {
    std::lock_guard lk(mu_);
    // Only CreateReply makes a secret, so until the first reply, or after 120 seconds, no mac2
    // passes.
    if (secret_set_ == base::Time{} || clock_.Since(secret_set_) > kCookieRefreshTime) return false;
    cookie = Mac(secret_, {src});
  }
  size_t smac2 = msg.size() - 16;
  Mac16 mac2 = Mac(cookie, {msg.subspan(0, smac2)});
  return Equal(mac2, msg.subspan(smac2, 16));
}

void CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiver,
                                std::span<const uint8_t> src, uint8_t out[64]) {
  size_t smac2 = msg.size() - 16, smac1 = smac2 - 16;
  std::lock_guard lk(mu_);
  if (secret_set_ == base::Time{} || clock_.Since(secret_set_) > kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_set_ = clock_.Now();
  }
  Mac16 cookie = Mac(secret_, {src});
  writeLE32(out, kMessageCookieReplyType);
  writeLE32(out + 4, receiver);
  RandomBytes(std::span<uint8_t>(out + 8, 24));
  // mac1 is the associated data, which ties the reply to that message. The cookie and its tag fill
  // the last 32 bytes.
  XAeadSeal(encryption_key_, out + 8, cookie, msg.subspan(smac1, 16), out + 32);
}

void CookieGenerator::Init(const Key& peer_public) {
  std::lock_guard lk(mu_);
  mac1_key_ = Hash({kLabelMac1, peer_public});
  encryption_key_ = Hash({kLabelCookie, peer_public});
  cookie_set_ = base::Time{};
  has_last_mac1_ = false;
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> reply) {
  if (reply.size() != kMessageCookieReplySize) return false;
  std::lock_guard lk(mu_);
  if (!has_last_mac1_) return false;
  Mac16 cookie;
  // Opening into a local leaves the old cookie intact on failure.
  if (!XAeadOpen(encryption_key_, reply.data() + 8, reply.subspan(32, 32), last_mac1_,
                 cookie.data()))
    return false;
  cookie_ = cookie;
  cookie_set_ = clock_.Now();
  // One sent message accepts one reply; another needs a new AddMacs.
  has_last_mac1_ = false;
  return true;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  size_t smac2 = msg.size() - 16, smac1 = smac2 - 16;
  std::lock_guard lk(mu_);
  // mac1 must be in place before mac2 is computed, because mac2 covers it.
  Mac16 mac1 = Mac(mac1_key_, {msg.subspan(0, smac1)});
  memcpy(msg.data() + smac1, mac1.data(), 16);
  last_mac1_ = mac1;
  has_last_mac1_ = true;
  if (cookie_set_ == base::Time{} || clock_.Since(cookie_set_) > kCookieRefreshTime) {
    memset(msg.data() + smac2, 0, 16);
    return;
  }
  Mac16 mac2 = Mac(cookie_, {msg.subspan(0, smac2)});
  memcpy(msg.data() + smac2, mac2.data(), 16);
}

}  // namespace awg
