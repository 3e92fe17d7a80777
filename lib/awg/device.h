// The device: owns the PacketDevice, the Bind, the peers and the tasks that
// move packets (one reading the packet device, one per socket receiving, one
// for packet-device events). Configuration (IpcSet, Up, Down, BindUpdate,
// Close) is serialised by state_mu_; the data path takes only the small locks
// of the structures it touches. Lock order: state_mu_ → peers_mu →
// Peer::handshake_mu → Peer::keypairs_mu → the index table.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/awg/allowed_ips.h"
#include "lib/awg/awg.h"
#include "lib/awg/cookie.h"
#include "lib/awg/index_table.h"
#include "lib/awg/obfuscation.h"
#include "lib/awg/peer.h"
#include "lib/awg/ratelimiter.h"
#include "lib/base/context.h"

namespace awg {

// Buffers for a batch of reads, allocated without being written: only what
// the reads fill becomes resident.
class PacketBuffers {
 public:
  PacketBuffers(size_t count, size_t size) {
    for (size_t i = 0; i < count; i++) {
      mem_.emplace_back(new uint8_t[size]);
      spans_.emplace_back(mem_.back().get(), size);
    }
  }
  std::span<const std::span<uint8_t>> Spans() const { return spans_; }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> mem_;
  std::vector<std::span<uint8_t>> spans_;
};

class DeviceImpl final : public Device {
 public:
  DeviceImpl(std::unique_ptr<PacketDevice> tun, std::unique_ptr<Bind> bind, Logger logger,
             DeviceOptions options);
  ~DeviceImpl() override;

  base::Status IpcSet(std::string_view text) override;
  base::Result<std::string> IpcGet() override;
  std::string IpcHandle(std::string_view request) override;
  base::Status Up() override;
  base::Status Down() override;
  base::Status BindUpdate() override;
  base::Error HandshakeError() override;
  void Close() override;

  // For peers and the data path.
  base::Clock& clock;
  const std::shared_ptr<Lifetime> life;
  IndexTable index_table;
  AllowedIPs allowed_ips;
  CookieChecker cookie_checker;

  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) {
    if (logger_.verbose) logger_.verbose(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    if (logger_.error) logger_.error(fmt::format(f, std::forward<Args>(args)...));
  }

  bool IsUp() const { return up_.load(); }
  int MTU() const { return mtu_.load(); }
  // The obfuscation values in force; replaced whole by IpcSet.
  std::shared_ptr<const Obfuscation> Obf();
  base::Status SendTo(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep);
  void SetHandshakeError(base::Error err);

  // noise.cpp: each returns false (or null) on any failure, which drops the
  // message; nothing about the reason goes back to the sender.
  bool CreateMessageInitiation(Peer& peer, uint8_t out[148]);
  std::shared_ptr<Peer> ConsumeMessageInitiation(std::span<const uint8_t> msg);
  bool CreateMessageResponse(Peer& peer, uint8_t out[92]);
  std::shared_ptr<Peer> ConsumeMessageResponse(std::span<const uint8_t> msg);
  bool BeginSymmetricSession(Peer& peer);
  void DeleteKeypair(const std::shared_ptr<Keypair>& keypair);

  // What a receiving task does with one datagram from the outer side;
  // callable directly so that a harness can feed datagrams one at a time.
  void handleDatagram(std::span<uint8_t> data, const Endpoint& from);

  std::shared_ptr<Peer> LookupPeer(const Key& public_key);
  // The device's static key pair; false when no private key is set.
  bool Identity(Key* private_key, Key* public_key);

 private:
  struct SetPlan;
  struct PeerPlan;
  // uapi.cpp
  base::Result<SetPlan> parseSet(std::string_view text);
  base::Status applySetLocked(SetPlan& plan);
  void setPrivateKeyLocked(const Key& key);
  void removePeerLocked(const std::shared_ptr<Peer>& peer);

  base::Status upLocked();
  void downLocked();
  base::Status bindUpdateLocked(uint16_t port);
  void closeBindLocked();

  // Tasks (send.cpp, receive.cpp, device.cpp).
  void RunReadFromTun();
  void RunReceive(ReceiveFunc fn);
  void RunEvents();
  // Packets opened from one receive batch go to the packet device in one
  // write, after the batch (they stay in the receive buffers until then).
  using ToTun = std::vector<std::span<uint8_t>>;
  void handleDatagram(std::span<uint8_t> data, const Endpoint& from, ToTun& to_tun);
  void writeToTun(ToTun& to_tun);
  void handleHandshake(std::span<uint8_t> msg, uint32_t type, const Endpoint& from);
  void handleTransport(std::span<uint8_t> msg, const Endpoint& from, ToTun& to_tun);
  // Stages a packet read from the packet device for its peer; the peer goes
  // into peers once, so that a read batch is sealed and sent per peer.
  void routeFromTun(std::span<const uint8_t> packet, std::vector<std::shared_ptr<Peer>>& peers);
  bool underLoad();

  const std::unique_ptr<PacketDevice> tun_;
  const std::unique_ptr<Bind> bind_;
  const Logger logger_;
  const int under_load_rate_;
  std::atomic<bool> up_{false};
  std::atomic<bool> closing_{false};
  std::pair<base::Context, base::CancelFunc> events_ctx_;
  std::atomic<int> mtu_{1420};
  RateLimiter rate_limiter_;

  std::shared_mutex identity_mu_;  // guards private_key_, public_key_, has_private_key_
  Key private_key_{};
  Key public_key_{};
  bool has_private_key_ = false;

  std::shared_mutex peers_mu_;  // guards peers_
  std::map<Key, std::shared_ptr<Peer>> peers_;

  std::mutex obf_mu_;  // guards obf_
  std::shared_ptr<const Obfuscation> obf_ = std::make_shared<const Obfuscation>();

  std::mutex load_mu_;  // guards load_*
  base::Time load_window_start_{};
  int load_count_ = 0;
  base::Time under_load_until_{};

  std::mutex handshake_error_mu_;  // guards handshake_error_
  base::Error handshake_error_;

  std::mutex state_mu_;  // guards everything below
  bool closed_ = false;
  uint16_t listen_port_ = 0;  // configured; 0 = any
  uint16_t bound_port_ = 0;   // actually bound while up
  uint32_t fwmark_ = 0;
  bool bind_open_ = false;
  std::vector<std::thread> receivers_;
  std::thread tun_reader_;
  std::thread event_reader_;
};

}  // namespace awg
