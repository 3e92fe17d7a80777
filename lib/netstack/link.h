// The link layer of a stack: a channel endpoint. The stack writes outgoing IP
// packets into a bounded queue that the owner drains with Read; the owner
// hands incoming IP packets to the stack with Inject. No link-layer header,
// no neighbour discovery: every packet is a bare IPv4 or IPv6 datagram.
//
// Concurrency: Inject, Read and Close may be called from any task. Inject
// processes the packet synchronously (on the caller's task) and never blocks
// on the outgoing queue: when that queue is full, the stack's packet is
// dropped, as a full device queue would drop it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "lib/base/context.h"

namespace netstack {

using Packet = std::vector<uint8_t>;

// What a link delivers incoming packets to (the stack's network layer).
class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  // Borrows the packet for the duration of the call.
  virtual void DeliverNetworkPacket(std::span<const uint8_t> packet) = 0;
  // Packets that arrived together: one pass, so that a connection answers
  // them with one ACK and wakes its reader once.
  virtual void DeliverNetworkPackets(std::span<const std::span<const uint8_t>> packets) {
    for (auto p : packets) DeliverNetworkPacket(p);
  }
};

class LinkEndpoint {
 public:
  LinkEndpoint(size_t queue_len, uint32_t mtu);
  LinkEndpoint(const LinkEndpoint&) = delete;
  LinkEndpoint& operator=(const LinkEndpoint&) = delete;

  uint32_t MTU() const { return mtu_; }

  // Incoming side. Borrows the packet; dropped when no stack is attached or
  // the endpoint is closed.
  void Inject(std::span<const uint8_t> packet);
  // Packets a device read in one go (see DeliverNetworkPackets).
  void InjectBatch(std::span<const std::span<const uint8_t>> packets);

  // Outgoing side: the next packet the stack sent, waiting for one; nullopt
  // once the endpoint is closed (and drained) or ctx ends.
  std::optional<Packet> Read(const base::Context& ctx = base::Context());
  std::optional<Packet> TryRead();
  // Packets dropped because the outgoing queue was full.
  uint64_t Dropped();

  // Wakes readers and refuses further packets both ways. Idempotent.
  void Close();
  bool Closed();

  // Stack side. Attach(nullptr) detaches and waits for Injects in progress.
  void Attach(NetworkDispatcher* d);
  // Takes the packet; false when it was dropped (queue full or closed).
  bool WritePacket(Packet p);

 private:
  const size_t cap_;
  const uint32_t mtu_;
  std::shared_mutex attach_mu_;  // guards dispatcher_; held shared across a delivery
  NetworkDispatcher* dispatcher_ = nullptr;
  std::mutex mu_;  // guards the queue below
  std::condition_variable cv_;
  std::deque<Packet> q_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace netstack
