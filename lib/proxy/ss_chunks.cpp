/*
 * Seals and opens the chunks of a Shadowsocks TCP stream with OpenSSL's EVP calls. The sending
 * side cuts plaintext into chunks and appends them to a vector. The receiving side gathers raw
 * bytes until the header yields an AEAD, opens the chunks that are complete, and reads the
 * connection again only when it has nothing to deliver. Each seal or open uses up one nonce, so
 * pieces must be handled once and in stream order.
 */
#include "lib/proxy/ss_chunks.h"

#include <algorithm>
#include <cstring>

namespace proxy {

SsAead::SsAead(const EVP_CIPHER* cipher, std::span<const uint8_t> key)
    : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  EVP_EncryptInit_ex(enc_, cipher, nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec_, cipher, nullptr, key.data(), nullptr);
}

SsAead::~SsAead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void SsAead::Seal(std::span<const uint8_t> pt, std::vector<uint8_t>& out) {
  SealWith(counter_, pt, out);
  next();
}

// The nonce moves on even when opening fails, so a failed piece cannot be retried with this call.
bool SsAead::Open(std::span<const uint8_t> ct, std::vector<uint8_t>& out) {
  bool ok = OpenWith(counter_, ct, out);
  next();
  return ok;
}

bool SsAead::Open(std::span<const uint8_t> ct, uint8_t* out) {
  bool ok = OpenWith(counter_, ct, out);
  next();
  return ok;
}

void SsAead::SealWith(const uint8_t nonce[12], std::span<const uint8_t> pt,
                      std::vector<uint8_t>& out) {
  size_t at = out.size();
  out.resize(at + pt.size() + kSsTag);
  int n = 0;
  // With cipher and key null, the context keeps the ones from the constructor and takes just the
  // nonce.
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce);
  EVP_EncryptUpdate(enc_, out.data() + at, &n, pt.data(), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(enc_, out.data() + at + n, &n);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kSsTag, out.data() + at + pt.size());
}

bool SsAead::OpenWith(const uint8_t nonce[12], std::span<const uint8_t> ct, uint8_t* out) {
  if (ct.size() < kSsTag) return false;
  size_t len = ct.size() - kSsTag;
  int n = 0;
  EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce);
  EVP_DecryptUpdate(dec_, out, &n, ct.data(), static_cast<int>(len));
  // The tag must be set before the final call, which compares it. The plaintext is in out by then,
  // so a caller must discard it on false.
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kSsTag, const_cast<uint8_t*>(ct.data() + len));
  return EVP_DecryptFinal_ex(dec_, out + n, &n) > 0;
}

bool SsAead::OpenWith(const uint8_t nonce[12], std::span<const uint8_t> ct,
                      std::vector<uint8_t>& out) {
  if (ct.size() < kSsTag) return false;
  out.resize(ct.size() - kSsTag);
  return OpenWith(nonce, ct, out.data());
}

// Adds one with the lowest byte first: ff 00 becomes 00 01, the carry going on only while a byte
// wraps to zero.
void SsAead::next() {
  for (uint8_t& b : counter_)
    if (++b != 0) break;
}

// 40000 bytes with maxChunk 16383 become chunks of 16383, 16383 and 7234, using six nonces.
// maxChunk must be above zero, or the loop never ends, and fit the two length bytes.
void SealSsChunks(SsAead& aead, std::span<const uint8_t> pt, size_t maxChunk,
                  std::vector<uint8_t>& out) {
  while (!pt.empty()) {
    size_t take = std::min(pt.size(), maxChunk);
    uint8_t len[2] = {static_cast<uint8_t>(take >> 8), static_cast<uint8_t>(take)};
    aead.Seal(len, out);
    aead.Seal(pt.first(take), out);
    pt = pt.subspan(take);
  }
}

SsChunkReader::SsChunkReader(size_t headerLen, size_t maxChunk, Header header, SsReadErrors errors)
    : headerLen_(headerLen),
      maxChunk_(maxChunk),
      header_(std::move(header)),
      errors_(std::move(errors)),
      // What is left of a chunk is less than the largest one, so each read
      // has 32 KiB of room at least.
      inSize_(32 * 1024 + 2 + kSsTag + maxChunk + kSsTag) {}

base::Result<size_t> SsChunkReader::Read(netio::Conn& inner, std::span<uint8_t> buf) {
  if (pos_ < plain_.size()) return takePlain(buf);
  for (;;) {
    if (!aead_ && inLen_ - inPos_ >= headerLen_) {
      ASSIGN_OR_RETURN(std::optional<size_t> first,
                       header_(std::span<const uint8_t>(in_.get() + inPos_, headerLen_), aead_));
      inPos_ += headerLen_;
      chunkLen_ = first;
    }
    if (aead_) {
      ASSIGN_OR_RETURN(size_t n, openChunks(buf));
      if (n > 0) return n;
      if (pos_ < plain_.size()) return takePlain(buf);
    }
    // Taken before fill, which changes inLen_.
    bool unanswered = !aead_ && inLen_ == 0;
    auto got = fill(inner);
    if (!got) {
      if (unanswered && errors_.wrapCause) return base::Fail(errors_.unanswered.Wrap(got.error()));
      return base::Fail(got.error());
    }
    if (*got == 0) {
      if (unanswered) return base::Fail(errors_.unanswered);
      // A length already opened means its payload is still owed, so this end is not a clean one.
      if (inLen_ == inPos_ && !chunkLen_) return size_t{0};
      return base::Fail(netio::ErrUnexpectedEOF);
    }
  }
}

size_t SsChunkReader::takePlain(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), plain_.size() - pos_);
  std::copy_n(plain_.begin() + static_cast<long>(pos_), n, buf.begin());
  pos_ += n;
  return n;
}

// Opens the complete chunks in in_ while they fit in buf, one at least
// (into plain_ when it does not fit); the bytes put in buf.
base::Result<size_t> SsChunkReader::openChunks(std::span<uint8_t> buf) {
  size_t out = 0;
  for (;;) {
    size_t avail = inLen_ - inPos_;
    if (!chunkLen_) {
      if (avail < 2 + kSsTag) return out;
      uint8_t len[2];
      if (!aead_->Open(std::span<const uint8_t>(in_.get() + inPos_, 2 + kSsTag), len))
        return base::Fail(errors_.badLength);
      // The mask keeps a length within maxChunk_, which inSize_ relies on: with 0x3fff, 0xc010
      // becomes 0x0010. It is kept across calls, since its nonce is spent and it cannot be opened
      // again.
      chunkLen_ = (static_cast<size_t>(len[0]) << 8 | len[1]) & maxChunk_;
      inPos_ += 2 + kSsTag;
      avail -= 2 + kSsTag;
    }
    size_t n = *chunkLen_;
    if (avail < n + kSsTag) return out;
    // With a 1000-byte buf and chunks of 400, two are opened and 800 returned; the third waits in
    // in_. So plain_ is filled only when buf is still empty.
    if (out > 0 && n > buf.size() - out) return out;
    std::span<const uint8_t> ct(in_.get() + inPos_, n + kSsTag);
    bool ok;
    if (n <= buf.size() - out) {
      ok = aead_->Open(ct, buf.data() + out);
      out += n;
    } else {
      ok = aead_->Open(ct, plain_);
      pos_ = 0;
    }
    if (!ok) return base::Fail(errors_.badChunk);
    inPos_ += n + kSsTag;
    chunkLen_.reset();
    if (pos_ < plain_.size()) return out;
  }
}

// One read from the server after what in_ still holds; its size.
base::Result<size_t> SsChunkReader::fill(netio::Conn& inner) {
  if (!in_) in_ = std::make_unique_for_overwrite<uint8_t[]>(inSize_);
  // Moving the rest to the front frees the room inSize_ promises, so a read of 0 means the stream
  // ended, not a full buffer.
  if (inPos_ > 0) {
    std::memmove(in_.get(), in_.get() + inPos_, inLen_ - inPos_);
    inLen_ -= inPos_;
    inPos_ = 0;
  }
  ASSIGN_OR_RETURN(size_t n, inner.Read(std::span(in_.get() + inLen_, inSize_ - inLen_)));
  inLen_ += n;
  return n;
}

}  // namespace proxy
