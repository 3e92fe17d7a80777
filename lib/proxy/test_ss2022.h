// A Shadowsocks 2022 server of our own for tests, written from the public
// SIP022 description (and its identity-header companion) apart from the
// client in ss2022.cpp: no independent server is packaged for this machine.
// TCP and UDP on one loopback port, the three methods, optional identity
// keys, and two ways to misbehave (an old clock, a reused response salt).
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/netio/socket.h"
#include "lib/proxy/address.h"
#include "lib/proxy/blake3.h"
#include "lib/proxy/protocol_util.h"

namespace proxy::testing {

// Accepts encrypted requests over TCP and UDP, forwards their payload to the destination they name
// and sends the answers back encrypted. The constructor starts an accept thread, which gives each
// connection a worker running serveTcp, and one thread for serveUdp; each relayed connection adds
// a thread for the answers. Both paths check type and time with the same helpers and take AES or
// stream keys from aead(). The mutex mu_ guards the connection, worker and salt lists that these
// threads share, and the destructor closes the sockets to unblock them before it joins.
class Ss2022Server {
 public:
  struct Options {
    std::string method;  // "2022-blake3-aes-128-gcm", …
    // With identityKey set, users are told apart by identity headers;
    // otherwise the one key is userKeys[0].
    std::vector<uint8_t> identityKey;
    // Needs at least one key unless users are found by identity header. Keys are 16 bytes for
    // aes-128-gcm and 32 for the other methods.
    std::vector<std::vector<uint8_t>> userKeys;
    // Shifts only the times that are sent. Requests are still judged by the real clock, so a
    // skewed server goes on accepting them.
    int64_t clockSkew = 0;           // seconds added to the server's timestamps
    // Concerns TCP alone; UDP answers carry no such salt.
    bool reuseResponseSalt = false;  // every response carries the same salt
    // The limits are inclusive: with 30, a request 30 seconds old passes and one 31 seconds old is
    // refused.
    int64_t requestWindow = 30;      // seconds a request's time may be off
    // Every timestamp the server sends, in place of its clock's.
    std::optional<uint64_t> timestamp;
  };

  explicit Ss2022Server(Options o) : o_(std::move(o)), skew_(o_.clockSkew) {
    // Any other method name gets 32-byte keys, which fits both aes-256-gcm and chacha20-poly1305.
    keyLen_ = o_.method == "2022-blake3-aes-128-gcm" ? 16 : 32;
    chacha_ = o_.method == "2022-blake3-chacha20-poly1305";
    RAND_bytes(fixedSalt_, sizeof fixedSalt_);
    listener_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    // Port 0 lets the system choose a TCP port; UDP then binds the resulting address, so one port
    // number serves both.
    std::string addr = listener_->Addr().address;
    udp_ = std::move(*netio::ListenPacket("udp", addr));
    // Must be set before the threads start, as they use ctx_ to accept and to dial.
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept(ctx_);
        if (!c) return;
        std::shared_ptr<netio::Conn> conn(std::move(*c));
        // The list and the worker share ownership, so the destructor can close a connection that
        // its worker is still reading.
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        workers_.emplace_back([this, conn] { serveTcp(conn); });
      }
    });
    udpWorker_ = std::thread([this] { serveUdp(); });
  }

  ~Ss2022Server() {
    cancel_();
    (void)listener_->Close();
    (void)udp_->Close();
    // Joined before workers_ is emptied, so that no new worker can be added behind the
    // destructor's back.
    acceptor_.join();
    udpWorker_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
      for (auto& c : outs_) (void)c->Close();
      // Moved out so that the joins happen without the lock. Workers take mu_ themselves, and
      // joining them while holding it could deadlock.
      workers = std::move(workers_);
    }
    for (auto& w : workers) w.join();
  }

  int Port() const { return std::stoi(listener_->Addr().address.substr(10)); }
  // Moves the server's timestamps from now on.
  void SetClockSkew(int64_t seconds) { skew_ = seconds; }
  // Requests refused: bad header, replay, unknown user.
  std::atomic<int> refused{0};
  // Datagrams answered.
  std::atomic<int> udpAnswers{0};

 private:
  // An AEAD of the method with a key; nonces given.
  struct Aead {
    const EVP_CIPHER* cipher;
    std::vector<uint8_t> key;
    // Used by next() alone; run() takes its nonce from the caller.
    uint8_t counter[12] = {};

    // Sealing appends a 16-byte tag and opening expects it at the end: 5 bytes seal to 21, and 21
    // open to 5. The output is written before the tag is checked, so it must not be used when this
    // returns false.
    bool run(bool seal, const uint8_t* nonce, std::span<const uint8_t> in,
             std::vector<uint8_t>& out) {
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      EVP_CipherInit_ex(c, cipher, nullptr, key.data(), nonce, seal ? 1 : 0);
      size_t len = seal ? in.size() : in.size() - 16;
      out.resize(seal ? len + 16 : len);
      int n = 0;
      // The expected tag has to be in place before the final call, which does the comparison. When
      // sealing, the tag exists only after that call.
      if (!seal) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, (void*)(in.data() + len));
      EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(len));
      int ok = EVP_CipherFinal_ex(c, out.data() + n, &n);
      if (seal) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + len);
      EVP_CIPHER_CTX_free(c);
      return ok > 0;
    }
    // The stream form: a little-endian counter as nonce.
    bool next(bool seal, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
      if (!seal && in.size() < 16) return false;
      bool ok = run(seal, counter, in, out);
      // Adds one with carry from the lowest byte: FF 00 becomes 00 01. The loop stops at the first
      // byte that does not wrap to zero.
      for (uint8_t& b : counter)
        if (++b != 0) break;
      return ok;
    }
  };

  // Derives the key from psk followed by salt and keeps the first keyLen_ bytes of the result. The
  // counter starts at zero, so each direction of a connection needs its own Aead with its own
  // salt.
  Aead aead(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
    std::vector<uint8_t> m(psk.begin(), psk.end());
    m.insert(m.end(), salt.begin(), salt.end());
    auto k = blake3::DeriveKey("shadowsocks 2022 session subkey", m);
    const EVP_CIPHER* c = chacha_         ? EVP_chacha20_poly1305()
                          : keyLen_ == 16 ? EVP_aes_128_gcm()
                                          : EVP_aes_256_gcm();
    return Aead{c, std::vector<uint8_t>(k.begin(), k.begin() + static_cast<long>(keyLen_))};
  }

  // Handles exactly one 16-byte block; in and out must both have that much room.
  static void ecb(std::span<const uint8_t> key, const uint8_t* in, uint8_t* out, bool enc) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                      key.data(), nullptr, enc ? 1 : 0);
    // With padding on, a decryption would hold back its last block until a final call, which is
    // not made here.
    EVP_CIPHER_CTX_set_padding(c, 0);
    int n = 0;
    EVP_CipherUpdate(c, out, &n, in, 16);
    EVP_CIPHER_CTX_free(c);
  }

  // The user whose key hashes to id.
  const std::vector<uint8_t>* userByHash(const uint8_t* id) {
    // Only 16 of the hash's bytes are compared, because an identity header is a single block. The
    // returned pointer refers into o_, which is not changed after construction.
    for (const auto& k : o_.userKeys) {
      auto h = blake3::Hash(k);
      if (std::equal(h.begin(), h.begin() + 16, id)) return &k;
    }
    return nullptr;
  }

  uint64_t now() const {
    // A fixed timestamp wins over the clock and the skew.
    if (o_.timestamp) return *o_.timestamp;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() +
                                 skew_);
  }
  // Most significant byte first: 258 is appended as six zero bytes, then 1 and 2. u64at reads the
  // same order back.
  static void u64(std::vector<uint8_t>& o, uint64_t v) {
    for (int i = 7; i >= 0; i--) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  static uint64_t u64at(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
  }
  bool recent(uint64_t ts) const {
    // The difference is signed, so times ahead of the clock are measured as well as those behind
    // it.
    int64_t d = static_cast<int64_t>(ts) - std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();
    return d >= -o_.requestWindow && d <= o_.requestWindow;
  }

  void serveTcp(std::shared_ptr<netio::Conn> c) {
    auto refuse = [&] {
      refused++;
      (void)c->Close();
    };
    std::vector<uint8_t> salt(keyLen_);
    // A client that leaves before sending a whole salt is not counted as refused.
    if (!netio::ReadFull(*c, salt)) return;
    const std::vector<uint8_t>* user = o_.userKeys.empty() ? nullptr : &o_.userKeys[0];
    if (!o_.identityKey.empty()) {
      uint8_t eih[16], id[16];
      if (!netio::ReadFull(*c, eih)) return;
      // The identity subkey comes from the identity key and the request salt under a context
      // string of its own. It decrypts the block to the first 16 bytes of the hash of the user's
      // key, which picks the user.
      std::vector<uint8_t> m = o_.identityKey;
      m.insert(m.end(), salt.begin(), salt.end());
      auto sub = blake3::DeriveKey("shadowsocks 2022 identity subkey", m);
      ecb(std::span<const uint8_t>(sub.data(), keyLen_), eih, id, false);
      user = userByHash(id);
      if (!user) return refuse();
    }
    // This one object opens all that follows on the connection, in order. A record skipped or
    // opened twice would put the nonce out of step and make the later ones fail.
    Aead in = aead(*user, salt);
    // Eleven bytes of header and the tag: type (1), time (8) and length of the variable header
    // (2).
    std::vector<uint8_t> fixedCt(11 + 16), fixed;
    if (!netio::ReadFull(*c, fixedCt) || !in.next(false, fixedCt, fixed)) return refuse();
    // Type 0 marks a request; answers carry 1.
    if (fixed[0] != 0 || !recent(u64at(&fixed[1]))) return refuse();
    {
      std::lock_guard lk(mu_);
      // The salt is remembered only after the header has been authenticated and found recent, so
      // rejected headers do not use up salts. Insert reports false for one already seen, which is
      // a replay.
      if (!salts_.insert(salt).second) return refuse();
    }
    // Big-endian: bytes 1 and 44 give 256 + 44 = 300.
    size_t varLen = size_t{fixed[9]} << 8 | fixed[10];
    std::vector<uint8_t> varCt(varLen + 16), var;
    if (!netio::ReadFull(*c, varCt) || !in.next(false, varCt, var)) return refuse();
    auto dest = ParseSocksAddress(var, Network::kTCP);
    // The second value is the number of bytes the address took. Two more must follow it for the
    // padding length.
    if (!dest || dest->second + 2 > var.size()) return refuse();
    size_t at = dest->second;
    size_t pad = size_t{var[at]} << 8 | var[at + 1];
    at += 2 + pad;
    // A request must bring padding or first payload. After a 7-byte address, 9 bytes in all with
    // padding 0 leave nothing and are refused; 12 bytes with padding 3 pass without payload.
    if (at > var.size() || (pad == 0 && at == var.size())) return refuse();
    auto out = netio::Dial(ctx_, "tcp", JoinHostPort(dest->first.host, dest->first.port));
    if (!out) return refuse();
    std::shared_ptr<netio::Conn> o(std::move(*out));
    {
      std::lock_guard lk(mu_);
      outs_.push_back(o);
    }
    // What is left after the padding is the client's first payload, and has to reach the
    // destination before the chunks read below.
    if (at < var.size() && !o->Write(std::span<const uint8_t>(var).subspan(at))) return;
    // Answers: the header goes with the first bytes of the answer.
    std::thread back([this, c, o, salt, user] {
      std::vector<uint8_t> rsalt(keyLen_);
      if (o_.reuseResponseSalt)
        std::copy_n(fixedSalt_, keyLen_, rsalt.begin());
      else
        RAND_bytes(rsalt.data(), static_cast<int>(keyLen_));
      Aead outA = aead(*user, rsalt);
      // The buffer size limits a chunk to 16384 bytes, so its length fits the two-byte field.
      std::vector<uint8_t> buf(16384);
      bool first = true;
      for (;;) {
        auto n = o->Read(buf);
        if (!n || *n == 0) break;
        std::vector<uint8_t> w, ct;
        // The salt goes out in clear, followed by the sealed header: type 1, time, the request's
        // salt and the length of the first chunk. Repeating the request's salt ties the answer to
        // its request. With 16-byte salts the header is 1 + 8 + 16 + 2 = 27 bytes, 43 when sealed.
        if (first) {
          w = rsalt;
          std::vector<uint8_t> h = {1};
          u64(h, now());
          h.insert(h.end(), salt.begin(), salt.end());
          h.push_back(static_cast<uint8_t>(*n >> 8));
          h.push_back(static_cast<uint8_t>(*n));
          outA.next(true, h, ct);
          w.insert(w.end(), ct.begin(), ct.end());
          first = false;
        } else {
          uint8_t len[2] = {static_cast<uint8_t>(*n >> 8), static_cast<uint8_t>(*n)};
          outA.next(true, len, ct);
          w.insert(w.end(), ct.begin(), ct.end());
        }
        // Uses the nonce after the one for the header or length: header 0, first payload 1, next
        // length 2, next payload 3.
        outA.next(true, std::span<const uint8_t>(buf.data(), *n), ct);
        w.insert(w.end(), ct.begin(), ct.end());
        if (!c->Write(w)) break;
      }
      (void)c->Close();
    });
    for (;;) {
      // A two-byte length with its tag.
      std::vector<uint8_t> lenCt(18), len, ct, pt;
      if (!netio::ReadFull(*c, lenCt) || !in.next(false, lenCt, len)) break;
      // The length counts plaintext only, hence the 16 extra bytes for the tag.
      ct.resize((size_t{len[0]} << 8 | len[1]) + 16);
      if (!netio::ReadFull(*c, ct) || !in.next(false, ct, pt)) break;
      if (!o->Write(pt)) break;
    }
    (void)o->CloseWrite();
    // After the half-close the destination can still send the rest of its answer, and this waits
    // for it. The thread must be joined on the way out, as destroying a joinable std::thread ends
    // the program.
    back.join();
  }

  // One exchange per datagram: the answer of the destination, if it comes
  // within a second, goes back in the client's session.
  void serveUdp() {
    std::vector<uint8_t> buf(65536);
    struct Session {
      uint8_t id[8];
      uint64_t next = 0;
    };
    // Entries stay as long as the thread runs, so a client session keeps the same server session
    // throughout.
    std::map<std::string, Session> sessions;  // by client session id
    for (;;) {
      auto r = udp_->ReadFrom(buf);
      if (!r) return;
      std::span<const uint8_t> pkt(buf.data(), r->first);
      std::vector<uint8_t> body;
      uint8_t head[16];
      const std::vector<uint8_t>* user = o_.userKeys.empty() ? nullptr : &o_.userKeys[0];
      size_t at = 0;
      if (chacha_) {
        // The least that can hold the 24-byte nonce, the 16 bytes of session id and packet number,
        // and the tag.
        if (pkt.size() < 24 + 16 + 16) continue;
        body.resize(pkt.size() - 24 - 16);
        unsigned long long n = 0;
        // For this method the user's key seals the whole packet directly, with no subkey and no
        // identity header.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(body.data(), &n, nullptr, pkt.data() + 24,
                                                       pkt.size() - 24, nullptr, 0, pkt.data(),
                                                       user->data()) != 0) {
          refused++;
          continue;
        }
        // Session id (8 bytes) and packet number (8 bytes) open the plaintext here, whereas the
        // AES methods send them as a separate encrypted block.
        std::copy_n(body.begin(), 16, head);
        at = 16;
      } else {
        if (pkt.size() < 32) continue;
        // The header block is encrypted under the identity key when there is one, otherwise under
        // the user's key.
        const std::vector<uint8_t>& headKey = o_.identityKey.empty() ? *user : o_.identityKey;
        ecb(headKey, pkt.data(), head, false);
        size_t off = 16;
        if (!o_.identityKey.empty()) {
          uint8_t x[16];
          ecb(o_.identityKey, pkt.data() + 16, x, false);
          // The sender mixed the header into the identity block, so the decrypted block must be
          // XORed with it to give the key hash.
          for (int i = 0; i < 16; i++) x[i] ^= head[i];
          user = userByHash(x);
          off = 32;
          if (!user) {
            refused++;
            continue;
          }
        }
        // The session id serves as salt. The nonce is the last 12 bytes of the header: half of the
        // session id and the full packet number, so it changes with each packet.
        Aead a = aead(*user, std::span<const uint8_t>(head, 8));
        if (!a.run(false, head + 4, pkt.subspan(off), body)) {
          refused++;
          continue;
        }
      }
      // Eleven bytes cover type, time and padding length, and must be there before they are read.
      if (body.size() < at + 11 || body[at] != 0 || !recent(u64at(&body[at + 1]))) {
        refused++;
        continue;
      }
      size_t pad = size_t{body[at + 9]} << 8 | body[at + 10];
      at += 11 + pad;
      auto dest = ParseSocksAddress(std::span<const uint8_t>(body).subspan(at), Network::kUDP);
      if (!dest) continue;
      at += dest->second;
      auto out = netio::Dial(ctx_, "udp", JoinHostPort(dest->first.host, dest->first.port));
      if (!out) continue;
      (void)(*out)->SetReadDeadline(base::RealClock().Now() + base::seconds(1));
      if (!(*out)->Write(std::span<const uint8_t>(body).subspan(at))) continue;
      std::vector<uint8_t> answer(65536);
      // Blocks the only UDP thread for up to the one-second deadline, so datagrams from other
      // clients wait meanwhile. Without an answer nothing is sent and udpAnswers does not change.
      auto n = (*out)->Read(answer);
      if (!n) continue;
      answer.resize(*n);
      Session& s = sessions[std::string(head, head + 8)];
      // A new map entry has next at 0, so the server's session id is drawn for the first answer
      // and kept after it. Answers are then numbered 0, 1, 2 and so on.
      if (s.next == 0) RAND_bytes(s.id, 8);
      std::vector<uint8_t> sep(s.id, s.id + 8);
      u64(sep, s.next++);
      std::vector<uint8_t> msg = {1};
      u64(msg, now());
      // The client's own session id goes back inside the sealed part, followed by a padding length
      // of zero.
      msg.insert(msg.end(), head, head + 8);
      msg.push_back(0);
      msg.push_back(0);
      PutSocksAddress(msg, dest->first);
      msg.insert(msg.end(), answer.begin(), answer.end());
      std::vector<uint8_t> reply;
      if (chacha_) {
        // Mirrors the request: one sealed piece holding session header and message, behind a
        // random 24-byte nonce.
        std::vector<uint8_t> pt = sep;
        pt.insert(pt.end(), msg.begin(), msg.end());
        reply.resize(24 + pt.size() + 16);
        randombytes_buf(reply.data(), 24);
        unsigned long long m = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(reply.data() + 24, &m, pt.data(), pt.size(),
                                                   nullptr, 0, nullptr, reply.data(), user->data());
      } else {
        reply.resize(16);
        // Answers use the user's key for the header even when the request's header was under the
        // identity key, and they carry no identity block.
        ecb(*user, sep.data(), reply.data(), true);
        Aead a = aead(*user, std::span<const uint8_t>(sep.data(), 8));
        std::vector<uint8_t> ct;
        a.run(true, sep.data() + 4, msg, ct);
        reply.insert(reply.end(), ct.begin(), ct.end());
      }
      (void)udp_->WriteTo(reply, r->second);
      udpAnswers++;
    }
  }

  Options o_;
  // Atomic because a test may move the clock while the worker threads are reading it.
  std::atomic<int64_t> skew_;
  size_t keyLen_ = 16;
  bool chacha_ = false;
  // Sized for the longest salt; with 16-byte keys only the first half is used.
  uint8_t fixedSalt_[32];
  std::unique_ptr<netio::Listener> listener_;
  netio::PacketConnPtr udp_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread acceptor_, udpWorker_;
  std::mutex mu_;
  // Client connections and connections to destinations, kept until destruction so that the
  // destructor can close them.
  std::vector<std::shared_ptr<netio::Conn>> conns_, outs_;
  std::vector<std::thread> workers_;
  // Request salts accepted so far over TCP; none is dropped, so a replay is noticed for the
  // server's whole life.
  std::set<std::vector<uint8_t>> salts_;
};

}  // namespace proxy::testing
