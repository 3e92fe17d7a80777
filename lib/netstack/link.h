// The link layer of a stack: a channel endpoint. The stack writes outgoing IP
// packets into a bounded queue that the owner drains with Read; the owner
// hands incoming IP packets to the stack with Inject. No link-layer header,
// no neighbour discovery: every packet is a bare IPv4 or IPv6 datagram.
//
// Segmentation offload: a link whose owner's device cuts large TCP segments
// itself (a TUN device with offloads) says how large a packet it takes with
// SetGSOMaxSize; the stack may then send a TCP segment larger than the MTU,
// queued with the payload size of the pieces it is to be cut into (its
// gso_size) and with only the pseudo-header's sum in its checksum field, for
// the device to complete. Read such a link with ReadSegment. Without it every
// packet fits the MTU, has its checksums complete, and gso_size is 0.
//
// Concurrency: Inject, Read and Close may be called from any task. Inject
// processes the packet synchronously (on the caller's task) and never blocks
// on the outgoing queue: when that queue is full, the stack's packet is
// dropped, as a full device queue would drop it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "lib/base/context.h"

namespace netstack {

using Packet = std::vector<uint8_t>;

// An outgoing packet; gso_size > 0 marks a TCP segment longer than the MTU
// that the device is to cut into pieces of gso_size payload bytes (and whose
// checksum it completes).
struct Segment {
  Packet data;
  uint16_t gso_size = 0;
  // Opens or closes a connection (SYN, FIN or RST); see WriteBehind.
  bool control = false;
};

// What a link delivers incoming packets to (the stack's network layer).
class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  // Borrows the packet for the duration of the call.
  virtual void DeliverNetworkPacket(std::span<const uint8_t> packet) = 0;
  // Packets that arrived together: one pass, so that a connection answers
  // them with one ACK and wakes its reader once. checksummed, when not
  // empty, says per packet whether the device vouches for its transport
  // checksum (see LinkEndpoint::InjectBatch).
  virtual void DeliverNetworkPackets(std::span<const std::span<const uint8_t>> packets,
                                     std::span<const uint8_t> checksummed = {}) {
    for (auto p : packets) DeliverNetworkPacket(p);
  }
};

class LinkEndpoint : public std::enable_shared_from_this<LinkEndpoint> {
 public:
  LinkEndpoint(size_t queue_len, uint32_t mtu);
  LinkEndpoint(const LinkEndpoint&) = delete;
  LinkEndpoint& operator=(const LinkEndpoint&) = delete;

  uint32_t MTU() const { return mtu_; }
  // The largest segment the owner takes (IP header included), 0 for none.
  // Set before the stack makes connections: each takes it when made.
  void SetGSOMaxSize(uint32_t n) { gso_max_ = n; }
  uint32_t GSOMaxSize() const { return gso_max_; }

  // Incoming side. Borrows the packet; dropped when no stack is attached or
  // the endpoint is closed.
  void Inject(std::span<const uint8_t> packet);
  // Packets a device read in one go (see DeliverNetworkPackets).
  // checksummed: empty, or one flag per packet, nonzero where the device
  // computed or checked the packet's transport checksum itself (a TUN
  // device's partial or validated checksum), so the stack need not: such a
  // packet's checksum field may hold only the pseudo-header's sum.
  void InjectBatch(std::span<const std::span<const uint8_t>> packets,
                   std::span<const uint8_t> checksummed = {});

  // Outgoing side: the next packet the stack sent, waiting for one; nullopt
  // once the endpoint is closed (and drained) or ctx ends.
  std::optional<Packet> Read(const base::Context& ctx = base::Context());
  std::optional<Packet> TryRead();
  // The same, with the segment's gso_size (for a link with SetGSOMaxSize).
  std::optional<Segment> ReadSegment(const base::Context& ctx = base::Context());
  std::optional<Segment> TryReadSegment();
  // Outgoing side for an owner that writes to its device from any task:
  // a task of the stack that queued packets inside a WriteBehind writes
  // them itself once it has let go of the stack's lock, unless another
  // task is already writing, which then takes them too. Set once, before
  // traffic; an owner with a writer reads with PumpWrites, not Read. The
  // writer is done with the segment when it returns: its buffer then
  // serves a later packet.
  using Writer = std::function<void(Segment&)>;
  void SetWriter(Writer w) { writer_ = std::move(w); }
  // For what no task writes itself (timers, other callers): waits for
  // queued packets while no task writes them and writes them all. False
  // once the endpoint is closed or ctx ends.
  bool PumpWrites(const base::Context& ctx = base::Context());

  // Held by a stack call around its lock: packets it queues on a link with
  // a writer are written by this task when the outermost one ends. A
  // delivery holds one for control packets only: the task reading the
  // device must not stall writing a bulk flow's ACKs, but a handshake's or
  // a close's packet is cheaper written at once than handed to the pump.
  class WriteBehind {
   public:
    explicit WriteBehind(bool control_only = false);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

   private:
    bool control_only_;
  };
  // Before this task blocks inside a WriteBehind: what it queued goes to
  // the pump instead.
  static void HandOverWrites();

  // Reading a device in turns (leader/follower). read_once reads what the
  // device has, waiting for it, delivers it with Inject or InjectBatch and
  // says whether to go on. One task at a time calls it, so what it keeps
  // between calls needs no lock. A delivery that starts a forwarder's
  // handler leaves it to the reading task, which hands the reading to a
  // standby task and runs the handler itself: the handler answers without
  // waiting for another task to be scheduled. After the handler the task
  // stands by, unless another does already. The caller's task only waits:
  // this returns once read_once has returned false and no task is reading
  // or waiting to; handlers may still be running then.
  static void ServeReads(std::function<bool()> read_once);
  // For the stack, inside a delivery: true when job is taken to run on
  // this task once its read_once returns (one job per read).
  static bool RunAfterRead(std::function<void()>& job);

  // Buffers for the stack's outgoing packets. A buffer written by the
  // writer, or handed back with Recycle by an owner that reads packets, is
  // kept for a later packet rather than freed: when a bulk flow's batch of
  // 64 KiB segments is freed at the heap's top, the C library gives those
  // pages back to the system and the next batch faults them in again,
  // zeroed, which holds a fresh process's first transfer to a tenth of its
  // rate. Spares hold at most kSpareBytes, about what a download has in
  // flight; packets of up to kSpareMin bytes are not kept (the C library
  // caches small buffers itself), nor those over kSpareMax. NewPacket's
  // contents are unspecified: the caller writes every byte.
  static constexpr size_t kSpareBytes = 4 << 20;
  static constexpr size_t kSpareMin = 1024;
  static constexpr size_t kSpareMax = 128 << 10;
  static constexpr int kSpareClasses = 7;  // 2 KiB to kSpareMax
  Packet NewPacket(size_t n);
  void Recycle(Packet p);
  // The capacity of the buffers kept, for tests.
  size_t SpareBytes();

  // Packets dropped because the outgoing queue was full.
  uint64_t Dropped();

  // Wakes readers and refuses further packets both ways. Idempotent.
  void Close();
  bool Closed();

  // Stack side. Attach(nullptr) detaches and waits for Injects in progress.
  void Attach(NetworkDispatcher* d);
  // Takes the packet; false when it was dropped (queue full or closed).
  bool WritePacket(Packet p) { return WriteSegment(Segment{std::move(p), 0}); }
  bool WriteSegment(Segment s);

 private:
  // Writes the queue until it is empty or `all` is false and one batch is
  // written; lk is held on entry and exit.
  void WriteQueued(std::unique_lock<std::mutex>& lk, bool all);
  void Flush();

 private:
  const size_t cap_;
  const uint32_t mtu_;
  std::atomic<uint32_t> gso_max_{0};
  std::shared_mutex attach_mu_;  // guards dispatcher_; held shared across a delivery
  NetworkDispatcher* dispatcher_ = nullptr;
  std::mutex mu_;  // guards the queue below
  std::condition_variable cv_;
  std::deque<Segment> q_;
  Writer writer_;
  bool writing_ = false;  // a task is writing what it took from q_
  bool closed_ = false;
  uint64_t dropped_ = 0;
  std::mutex spare_mu_;                        // guards the spares below; taken alone
  std::vector<Packet> spares_[kSpareClasses];  // per size class
  size_t spare_bytes_ = 0;                     // their capacity
};

}  // namespace netstack
