// Settings of a stack instance. Every field has a working default; the
// low-memory profile of the tunnel adapters is LowMemoryTCP().
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/clock.h"

namespace netstack {

// TCP buffer range: a new connection starts at `def`; automatic tuning of
// the receive buffer may grow it up to `max`; setting a buffer size on a
// connection is clamped into [min, max].
struct BufferSizes {
  size_t min = 4096;
  size_t def = 1 << 20;
  size_t max = 8 << 20;
};

// One budget for the storage of all of a stack's TCP buffers (both ways,
// out-of-order data included), so that many connections share a bounded
// amount instead of each growing its own: above `pressure` bytes held, each
// buffer's window and queue are held to an even share of `limit`, never
// below `floor`. A limit of 0 turns it off.
struct MemoryBudget {
  size_t pressure = 64 << 20;
  size_t limit = 256 << 20;
  size_t floor = 32 << 10;
};

struct TcpOptions {
  bool sack = true;
  bool timestamps = true;
  bool window_scaling = true;
  BufferSizes receive;
  BufferSizes send;
  MemoryBudget memory;
  bool moderate_receive_buffer = true;  // automatic receive-buffer tuning
  base::Duration time_wait = base::seconds(60);
  base::Duration delayed_ack = base::milliseconds(40);
  // Keepalive (off by default, as on sockets).
  bool keepalive = false;
  base::Duration keepalive_idle = base::hours(2);
  base::Duration keepalive_interval = base::seconds(75);
  int keepalive_count = 9;
  int syn_retries = 6;
  int max_retries = 15;
  size_t listen_backlog = 128;
};

struct Options {
  // Where time comes from; the real clock when null. Must outlive the stack.
  base::Clock* clock = nullptr;
  TcpOptions tcp;
  uint8_t ttl = 64;
  size_t udp_receive_queue = 256 << 10;  // bytes of datagrams held per UDP endpoint
  // IP reassembly, per family: fragment bytes held at most, and how long an
  // incomplete datagram may wait for its other fragments.
  size_t reassembly_limit = 4 << 20;
  base::Duration reassembly_timeout = base::seconds(30);
};

// The low-memory TCP settings: 4 KiB / 64 KiB / 256 KiB both ways and no
// receive-buffer growth.
inline void LowMemoryTCP(TcpOptions& t) {
  t.receive = {4096, 65536, 262144};
  t.send = {4096, 65536, 262144};
  t.moderate_receive_buffer = false;
}

}  // namespace netstack
