/*
 * Adapts split::Table and procsplit::Splitter to the interfaces the tunnel asks when it picks a
 * route. The wrappers only forward calls and share ownership, so the object behind them lives at
 * least as long as they do.
 */
#include "internal/tun/splitters.h"

namespace jux::tun {

namespace {

class tableSplitter : public Splitter {
 public:
  explicit tableSplitter(std::shared_ptr<split::Table> t) : t_(std::move(t)) {}
  bool Direct(const base::IPAddr& addr) override { return t_->Direct(addr); }
  void ObserveDNS(std::span<const uint8_t> msg) override { t_->ObserveDNS(msg); }

 private:
  std::shared_ptr<split::Table> t_;
};

class programSplitter : public FlowSplitter {
 public:
  explicit programSplitter(std::shared_ptr<procsplit::Splitter> s) : s_(std::move(s)) {}
  bool DirectFlow(const std::string& network, const base::AddrPort& src,
                  const base::AddrPort& dst) override {
    return s_->DirectFlow(network, src, dst);
  }

 private:
  std::shared_ptr<procsplit::Splitter> s_;
};

}  // namespace

SplitterPtr SplitterOf(std::shared_ptr<split::Table> table) {
  // Null stays null instead of being wrapped, because Tunnel::dialerFor skips a missing splitter
  // by testing its pointer.
  if (!table) return nullptr;
  return std::make_shared<tableSplitter>(std::move(table));
}

FlowSplitterPtr FlowSplitterOf(std::shared_ptr<procsplit::Splitter> s) {
  if (!s) return nullptr;
  return std::make_shared<programSplitter>(std::move(s));
}

}  // namespace jux::tun
