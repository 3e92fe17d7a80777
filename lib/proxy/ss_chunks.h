// What Shadowsocks and Shadowsocks 2022 share of a TCP stream: an AEAD keyed
// once whose nonce counts up from zero, and after each direction's header,
// chunks of a sealed two-byte big-endian length and a sealed payload.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "lib/netio/conn.h"

namespace proxy {

inline constexpr size_t kSsTag = 16;

// One direction's AEAD. The cipher context is keyed once; each operation
// only sets the nonce: the stream forms count it up, the With forms take it.
class SsAead {
 public:
  SsAead(const EVP_CIPHER* cipher, std::span<const uint8_t> key);
  ~SsAead();
  SsAead(const SsAead&) = delete;
  SsAead& operator=(const SsAead&) = delete;

  void Seal(std::span<const uint8_t> pt, std::vector<uint8_t>& out);
  bool Open(std::span<const uint8_t> ct, std::vector<uint8_t>& out);
  // Opens ct into out, which has room for ct.size() - kSsTag bytes.
  bool Open(std::span<const uint8_t> ct, uint8_t* out);

  void SealWith(const uint8_t nonce[12], std::span<const uint8_t> pt, std::vector<uint8_t>& out);
  bool OpenWith(const uint8_t nonce[12], std::span<const uint8_t> ct, uint8_t* out);
  bool OpenWith(const uint8_t nonce[12], std::span<const uint8_t> ct, std::vector<uint8_t>& out);

 private:
  void next();
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
  uint8_t counter_[12] = {};
};

// Seals pt as chunks of at most maxChunk bytes each; nothing when it is
// empty.
void SealSsChunks(SsAead& aead, std::span<const uint8_t> pt, size_t maxChunk,
                  std::vector<uint8_t>& out);

// The client speaks first: before a read, a stream whose request has not
// gone out (started is set with the writer, under wmu) sends it with an
// empty write. A write under way sends it: waiting for that write could
// wait for this very read on a carrier with bounded buffers.
template <class Write>
base::Status SsRequestBeforeRead(const std::atomic<bool>& started, std::mutex& wmu, Write write) {
  if (started) return base::Ok();
  std::unique_lock lk(wmu, std::try_to_lock);
  if (!lk.owns_lock() || started) return base::Ok();
  lk.unlock();
  RETURN_IF_ERROR(write());
  return base::Ok();
}

// The server's side of a stream, as its reader sees it.
struct SsReadErrors {
  // The server closed before a byte of its header came. With wrapCause a
  // failed first read is wrapped in it too; without, it is returned as it is.
  base::Error unanswered;
  bool wrapCause = false;
  base::Error badLength;  // a chunk's length failed authentication
  base::Error badChunk;   // a chunk's payload did
};

// Reads the server's side of a stream: a header of a fixed size, then
// chunks. A read takes what the carrier has, and opens every whole chunk in
// it straight into the caller's buffer while they fit, so that a server
// that sends small chunks costs no read each; what a chunk too large for
// the buffer leaves over comes first in the next read.
class SsChunkReader {
 public:
  // Called once, when the first headerLen bytes are in: makes the chunks'
  // AEAD and answers the first chunk's length when the header holds it.
  using Header = std::function<base::Result<std::optional<size_t>>(std::span<const uint8_t> header,
                                                                   std::optional<SsAead>& aead)>;

  // The header is shorter than the largest chunk. Lengths above maxChunk
  // have their extra high bits ignored.
  SsChunkReader(size_t headerLen, size_t maxChunk, Header header, SsReadErrors errors);

  // Bytes of payload into buf; 0 when the server ends the stream between
  // chunks, netio::ErrUnexpectedEOF within one.
  base::Result<size_t> Read(netio::Conn& inner, std::span<uint8_t> buf);

 private:
  size_t takePlain(std::span<uint8_t> buf);
  base::Result<size_t> openChunks(std::span<uint8_t> buf);
  base::Result<size_t> fill(netio::Conn& inner);

  size_t headerLen_, maxChunk_;
  Header header_;
  SsReadErrors errors_;
  // Raw bytes in in_[inPos_:], a chunk's opened length once its payload is
  // awaited, and what a chunk too large for the caller left over.
  std::optional<SsAead> aead_;
  std::unique_ptr<uint8_t[]> in_;
  size_t inSize_, inLen_ = 0, inPos_ = 0;
  std::optional<size_t> chunkLen_;
  std::vector<uint8_t> plain_;
  size_t pos_ = 0;
};

}  // namespace proxy
