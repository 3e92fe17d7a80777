// An in-memory UDP network for tests: binders made by one MemNetwork reach
// each other by address and port. Every datagram is recorded; a filter can
// drop (or inspect) them, and the test can inject its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/awg/awg.h"
#include "lib/base/chan.h"

namespace awg::testing {

struct Datagram {
  Endpoint from, to;
  std::vector<uint8_t> data;
};

class MemNetwork : public std::enable_shared_from_this<MemNetwork> {
 public:
  // A binder whose sockets live at addr (text, e.g. "10.0.0.1").
  std::unique_ptr<Bind> NewBind(std::string_view addr);
  // Returns false to drop a datagram. Called on the sending task.
  void SetFilter(std::function<bool(const Datagram&)> filter);
  // Delivers a datagram as if sent; false when nobody listens at d.to.
  bool Deliver(Datagram d);
  std::vector<Datagram> Sent();
  void ClearSent();
  // How many recorded datagrams satisfy pred.
  size_t Count(const std::function<bool(const Datagram&)>& pred);

  // For MemBind.
  std::shared_ptr<base::Chan<Datagram>> Listen(const Endpoint& at);
  void Unlisten(const Endpoint& at);
  uint16_t NextPort();

 private:
  std::mutex mu_;  // guards everything below
  std::map<std::pair<IPAddr, uint16_t>, std::shared_ptr<base::Chan<Datagram>>> listeners_;
  std::function<bool(const Datagram&)> filter_;
  std::vector<Datagram> sent_;
  uint16_t next_port_ = 40000;
};

// The first byte of a WireGuard message: its type (1 to 4).
inline uint32_t MessageType(const Datagram& d) { return d.data.empty() ? 0 : d.data[0]; }

}  // namespace awg::testing
