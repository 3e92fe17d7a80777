#include "lib/proxy/relay.h"

#include <mutex>
#include <thread>
#include <vector>

namespace proxy {
namespace {

// Shared with the timers, which may fire after Relay has returned.
struct Cutter {
  std::mutex mu;  // guards done and the use of the connections
  bool done = false;
  netio::Conn* a;
  netio::Conn* b;
  void Cut() {
    std::lock_guard lk(mu);
    if (done) return;
    (void)a->Close();
    (void)b->Close();
  }
};

}  // namespace

void Relay(netio::Conn& client, netio::Conn& remote, const PolicyLevel& policy,
           base::Clock& clock) {
  auto cut = std::make_shared<Cutter>();
  cut->a = &client;
  cut->b = &remote;
  auto idle = clock.AfterFunc(policy.connIdle, [cut] { cut->Cut(); });
  std::mutex timersMu;  // guards halves
  std::vector<std::shared_ptr<base::Timer>> halves;

  auto copy = [&](netio::Conn& from, netio::Conn& to, base::Duration linger) {
    std::vector<uint8_t> buf(policy.bufferSize);
    while (true) {
      auto n = from.Read(buf);
      if (!n) {
        cut->Cut();
        return;
      }
      if (*n == 0) {
        // Pass the end on; where the far side cannot be half-closed it
        // learns of it when the linger ends.
        (void)to.CloseWrite();
        auto t = clock.AfterFunc(linger, [cut] { cut->Cut(); });
        std::lock_guard lk(timersMu);
        halves.push_back(std::move(t));
        return;
      }
      idle->Reset(policy.connIdle);
      if (!to.Write(std::span<const uint8_t>(buf.data(), *n))) {
        cut->Cut();
        return;
      }
    }
  };
  std::thread up([&] { copy(client, remote, policy.downlinkOnly); });
  copy(remote, client, policy.uplinkOnly);
  up.join();
  {
    std::lock_guard lk(cut->mu);
    cut->done = true;
  }
  idle->Stop();
  for (auto& t : halves) t->Stop();
}

}  // namespace proxy
