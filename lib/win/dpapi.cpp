/*
 * Emulates machine-scope data protection with OpenSSL's AES-256-GCM. A blob carries a header, a
 * random nonce, the ciphertext and a tag, so Unprotect needs nothing but the blob and the machine
 * key. The key is loaded or made on first use and then kept in memory under a mutex. Creation is
 * arranged so that processes sharing a folder end up with one key.
 */
#include "lib/win/dpapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lib/base/text.h"

namespace win {

const base::Error ErrInvalidData = base::Error::New("win: the data is invalid");

namespace {

// Blob: magic, version, 12-byte nonce, ciphertext, 16-byte tag. The magic and
// version are authenticated too.
constexpr uint8_t kHeader[] = {'J', 'W', 'D', 'P', 1};
constexpr size_t kNonce = 12, kTag = 16, kKey = 32;

base::Status mkdirAll(const std::string& dir) {
  std::string partial;
  for (const auto& part : base::Split(dir, "/")) {
    partial += part;
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(base::FromErrno(errno, "mkdir " + partial));
    partial += "/";
  }
  return base::Ok();
}

base::Result<Bytes> readKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open " + path));
  // One byte more than a key, so that a file that is too long is noticed: 33 bytes read is as
  // wrong as 5.
  Bytes key(kKey + 1);
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::FromErrno(e, "read " + path));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (got != kKey) return base::Fail(base::Errorf("win: machine key {} is damaged", path));
  key.resize(kKey);
  return key;
}

// Makes the key file once: a fresh key is written to a temporary file and
// linked into place, so that of two processes racing, one key wins and both
// use it.
base::Result<Bytes> loadOrCreateKey(const std::string& dir) {
  std::string path = dir + "/machine.key";
  if (::access(path.c_str(), F_OK) == 0) return readKey(path);
  RETURN_IF_ERROR(mkdirAll(dir));
  Bytes key(kKey);
  if (RAND_bytes(key.data(), int(key.size())) != 1)
    return base::Fail(base::Errorf("win: random source failed"));
  uint32_t salt = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&salt), sizeof salt);
  // The process id and a random number keep the temporary names of concurrent creators apart;
  // O_EXCL below refuses a name already there.
  std::string tmp = path + "." + std::to_string(::getpid()) + "-" + std::to_string(salt) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "create " + tmp));
  // The content must be complete and flushed before the link below gives it its final name, or
  // another process could read a partial key.
  bool ok = ::write(fd, key.data(), key.size()) == ssize_t(key.size()) && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return base::Fail(base::FromErrno(e, "write " + tmp));
  }
  // Unlike rename, link fails with EEXIST when the name is taken, so a key already in use is not
  // replaced.
  int rc = ::link(tmp.c_str(), path.c_str());
  e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && e != EEXIST) return base::Fail(base::FromErrno(e, "link " + path));
  if (rc != 0) return readKey(path);  // another process made it first
  return key;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

class EmulatedDataProtection : public DataProtection {
 public:
  explicit EmulatedDataProtection(std::string dir) : dir_(std::move(dir)) {}

  using DataProtection::Protect;

  base::Result<Bytes> Protect(std::span<const uint8_t> plain) override {
    ASSIGN_OR_RETURN(Bytes key, machineKey());
    // GCM ciphertext is as long as the plaintext: a 5-byte text gives 5 + 12 + 5 + 16 = 38 bytes.
    Bytes out(sizeof kHeader + kNonce + plain.size() + kTag);
    std::memcpy(out.data(), kHeader, sizeof kHeader);
    uint8_t* nonce = out.data() + sizeof kHeader;
    if (RAND_bytes(nonce, int(kNonce)) != 1)
      return base::Fail(base::Errorf("win: random source failed"));
    uint8_t* ct = nonce + kNonce;
    CipherCtx c;
    int n = 0, fin = 0;
    // The order matters: key and nonce, then the header with a null output so that it is
    // authenticated but not encrypted, then the text; the tag exists only after the final step.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &n, kHeader, int(sizeof kHeader)) != 1 ||
        EVP_EncryptUpdate(c.ctx, ct, &n, plain.data(), int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, ct + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, int(kTag), ct + plain.size()) != 1)
      return base::Fail(base::Errorf("win: CryptProtectData: encryption failed"));
    return out;
  }

  base::Result<Bytes> Unprotect(std::span<const uint8_t> blob) override {
    // At least 5 + 12 + 16 = 33 bytes are needed, or the subtraction for ctLen would wrap around.
    // The check comes before the key is loaded, so a foreign blob does not create a key file.
    if (blob.size() < sizeof kHeader + kNonce + kTag ||
        std::memcmp(blob.data(), kHeader, sizeof kHeader) != 0)
      return base::Fail(ErrInvalidData);
    ASSIGN_OR_RETURN(Bytes key, machineKey());
    const uint8_t* nonce = blob.data() + sizeof kHeader;
    const uint8_t* ct = nonce + kNonce;
    size_t ctLen = blob.size() - sizeof kHeader - kNonce - kTag;
    Bytes tag(ct + ctLen, ct + ctLen + kTag);
    Bytes out(ctLen);
    CipherCtx c;
    int n = 0, fin = 0;
    // The final step compares the tag, so the tag has to be set first; until that succeeds the
    // bytes in out are unverified and must not be returned.
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &n, kHeader, int(sizeof kHeader)) != 1 ||
        EVP_DecryptUpdate(c.ctx, out.data(), &n, ct, int(ctLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, int(kTag), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, out.data() + n, &fin) != 1)
      return base::Fail(ErrInvalidData);  // another machine's key, or damaged
    return out;
  }

 private:
  // Hands out a copy, so callers use the key without holding the lock. A failed load leaves key_
  // empty and the next call tries again.
  base::Result<Bytes> machineKey() {
    std::lock_guard lock(mu_);
    if (key_.empty()) {
      ASSIGN_OR_RETURN(key_, loadOrCreateKey(dir_));
    }
    return key_;
  }

  const std::string dir_;
  std::mutex mu_;  // guards key_
  Bytes key_;
};

}  // namespace

std::unique_ptr<DataProtection> NewEmulatedDataProtection(std::string dir) {
  return std::make_unique<EmulatedDataProtection>(std::move(dir));
}

}  // namespace win
