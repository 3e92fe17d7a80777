// The VLESS flow "xtls-rprx-vision" (see protocols/proxy-protocols-3.md):
// the first writes of each direction go as padding frames inside the outer
// TLS, so that the sizes of a TLS handshake inside do not show through;
// once a TLS 1.3 stream inside carries application data, each direction
// leaves the outer TLS and writes the inner records straight onto the
// socket ("direct copy").
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"
#include "lib/netio/tls.h"

namespace proxy::vision {

inline constexpr std::string_view kFlow = "xtls-rprx-vision";
// The variant that lets UDP to port 443 through; on the wire it is kFlow.
inline constexpr std::string_view kFlowUDP443 = "xtls-rprx-vision-udp443";

enum Command : uint8_t { kContinue = 0, kEnd = 1, kDirect = 2 };

using UUID = std::array<uint8_t, 16>;

// The padding parameters ("testseed"): long padding brings content plus
// padding to [c, c + b) when content < a; short padding is [0, d).
struct Seed {
  uint32_t a = 900, b = 500, c = 900, d = 256;
};

// A frame holds at most this much, UUID and header included.
inline constexpr size_t kMaxFrame = 8192;
inline constexpr size_t kFrameHeader = 5;
inline constexpr size_t kMaxContent = 8170;

// Uniform in [0, n) from a cryptographic source; replaceable in tests.
using Rand = std::function<uint32_t(uint32_t n)>;
uint32_t CryptoRand(uint32_t n);

size_t PaddingLength(size_t content, bool long_padding, const Seed& seed, const Rand& rand);

// Appends one frame; uuid is set on the first frame of a direction.
void AppendFrame(std::vector<uint8_t>& out, const UUID* uuid, Command cmd,
                 std::span<const uint8_t> content, size_t padding);

// True when data is one or more whole TLS records, all application data
// ("17 03 03" and a length), with nothing left over.
bool IsCompleteApplicationData(std::span<const uint8_t> data);

// Cuts a write into the buffers that become frames: at most kMaxContent
// each, a long one cut before its last application-data record header when
// that falls in the right range, else at 4096.
std::vector<std::span<const uint8_t>> SplitWrite(std::span<const uint8_t> data);

// Looks at the first buffers of both directions for a TLS handshake inside:
// a ClientHello marks the stream as TLS, a ServerHello decides TLS 1.3 and
// whether its cipher allows direct copy (not TLS_AES_128_CCM_8_SHA256).
class Detector {
 public:
  void Feed(std::span<const uint8_t> buf);
  bool IsTLS() const { return is_tls_; }
  bool SawServerHello() const { return saw_server_hello_; }
  bool IsTLS13() const { return tls13_; }
  bool DirectAllowed() const { return tls13_ && direct_ok_; }
  int Budget() const { return budget_; }

 private:
  int budget_ = 8;
  bool is_tls_ = false;
  bool saw_server_hello_ = false;
  bool tls13_ = false;
  bool direct_ok_ = false;
  size_t hello_left_ = 0;  // ServerHello bytes not yet searched
  uint16_t cipher_ = 0;
};

// Reads the peer's padding frames out of a byte stream that may be split
// anywhere.
class Unpadder {
 public:
  enum class State { kUUID, kHeader, kContent, kPadding, kPlain, kDirect };
  explicit Unpadder(const UUID& uuid) : uuid_(uuid) {}
  // Appends the payload in data to out. After the terminal frame the rest
  // of data is payload too. Fails when the stream starts without the UUID
  // or a frame carries an unknown command.
  base::Status Feed(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  State state() const { return state_; }
  // Between frames: an end of stream here loses nothing.
  bool AtBoundary() const { return state_ == State::kHeader && got_ == 0; }

 private:
  UUID uuid_;
  State state_ = State::kUUID;
  uint8_t hdr_[16] = {};
  size_t got_ = 0;
  uint8_t cmd_ = 0;
  size_t content_ = 0, padding_ = 0;
};

struct Options {
  UUID uuid{};
  Seed seed;
  base::Clock* clock = nullptr;  // paces the wait for a first payload; null: the real clock
  Rand rand;                     // null: CryptoRand
};

// The client side over an outer TLS connection (OpenSSL's or lib/tls13's)
// that has just finished its handshake. header is the VLESS request, sent
// with the first frame. The outer TLS must be 1.3, or nothing is sent.
base::Result<netio::ConnPtr> Client(std::unique_ptr<netio::TLSConn> outer,
                                    std::vector<uint8_t> header, Options opts);

// Errors, compared with base::Is.
extern const base::Error ErrNotVision;  // the server answered without padding frames

}  // namespace proxy::vision
