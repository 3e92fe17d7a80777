// The emulated host's unicast address table and its change notifications.
#include <algorithm>

#include "lib/win/iphelper_routes.h"
#include "lib/win/iphelper_rows.h"

namespace win {

namespace {

// A table row of one address of an interface ("192.168.1.5/24"). The scope id
// of an IPv6 link-local address is its interface's index, as Windows gives
// it; the suffix origin is the seeded one, manual otherwise.
bool addressRow(const EmulatedIpHelperRoutes::Interface& iface, const std::string& text,
                MibUnicastIpAddressRow* row) {
  auto p = base::ParsePrefix(text);
  if (!p) return false;
  row->interfaceLuid = iface.luid;
  row->interfaceIndex = iface.index;
  row->address = p->Addr();
  row->onLinkPrefixLength = uint8_t(p->Bits());
  row->scopeId = p->Addr().Is6() && p->Addr().IsLinkLocalUnicast() ? iface.index : 0;
  auto origin = iface.suffixOrigins.find(p->Addr().String());
  row->suffixOrigin = origin == iface.suffixOrigins.end() ? kSuffixOriginManual : origin->second;
  return true;
}

}  // namespace

// Setting stop_ under notifyMu_ keeps the dispatcher from missing it between its test and its
// sleep. Changes still queued are dropped, but one being delivered goes on through its targets
// before the join returns.
EmulatedIpHelperRoutes::~EmulatedIpHelperRoutes() {
  {
    std::lock_guard lk(notifyMu_);
    stop_ = true;
    notifyCv_.notify_all();
  }
  // Joined with the lock released, because dispatch has to take notifyMu_ again before it can see
  // stop_ and return.
  if (dispatcher_.joinable()) dispatcher_.join();
}

uint32_t EmulatedIpHelperRoutes::GetUnicastIpAddressTable(
    uint32_t family, std::vector<MibUnicastIpAddressRow>* table) {
  std::lock_guard lock(mu_);
  if (table == nullptr || !validFamily(family)) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("addresstable"); f != kNoError) return f;
  // Cleared only after the checks and the injected fault, so a failed call leaves the caller's
  // rows as they were.
  table->clear();
  for (const auto& [index, iface] : ifaces_) {
    for (const auto& text : iface.addresses) {
      MibUnicastIpAddressRow row;
      if (!addressRow(iface, text, &row)) continue;
      if (family == 0 || familyOf(row.address) == family) table->push_back(row);
    }
  }
  return kNoError;
}

// The callback runs later on the dispatcher thread, never inside this call. Family 0 hears both
// families. The lock order is mu_ first, then notifyMu_ in registerLocked, as in the methods that
// queue changes; the reverse order anywhere could deadlock.
uint32_t EmulatedIpHelperRoutes::NotifyRouteChange2(uint32_t family, RouteChangeCallback callback,
                                                    bool initialNotification,
                                                    NotifyHandle* handle) {
  std::lock_guard lock(mu_);
  if (handle == nullptr || !callback || !validFamily(family)) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("notifyroute"); f != kNoError) return f;
  Registration reg;
  reg.kind = Change::kRoute;
  reg.family = family;
  reg.route = std::move(callback);
  return registerLocked(std::move(reg), initialNotification, handle);
}

uint32_t EmulatedIpHelperRoutes::NotifyIpInterfaceChange(uint32_t family,
                                                         InterfaceChangeCallback callback,
                                                         bool initialNotification,
                                                         NotifyHandle* handle) {
  std::lock_guard lock(mu_);
  if (handle == nullptr || !callback || !validFamily(family)) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("notifyinterface"); f != kNoError) return f;
  Registration reg;
  reg.kind = Change::kInterface;
  reg.family = family;
  reg.iface = std::move(callback);
  return registerLocked(std::move(reg), initialNotification, handle);
}

uint32_t EmulatedIpHelperRoutes::NotifyUnicastIpAddressChange(uint32_t family,
                                                              AddressChangeCallback callback,
                                                              bool initialNotification,
                                                              NotifyHandle* handle) {
  std::lock_guard lock(mu_);
  if (handle == nullptr || !callback || !validFamily(family)) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("notifyaddress"); f != kNoError) return f;
  Registration reg;
  reg.kind = Change::kAddress;
  reg.family = family;
  reg.address = std::move(callback);
  return registerLocked(std::move(reg), initialNotification, handle);
}

uint32_t EmulatedIpHelperRoutes::registerLocked(Registration reg, bool initial,
                                                NotifyHandle* handle) {
  std::lock_guard lk(notifyMu_);
  NotifyHandle h = ++nextHandle_;
  Change::Kind kind = reg.kind;
  regs_.emplace(h, std::move(reg));
  if (initial) {
    Change c;
    c.kind = kind;
    c.type = kMibInitialNotification;
    // Naming the handle sends this one to the new registration alone; changes queued with 0 go to
    // all that match.
    changes_.emplace_back(std::move(c), h);
    notifyCv_.notify_all();
  }
  // The thread starts with the first registration and serves all later ones. It needs notifyMu_,
  // held here until return, so the handle is written before its first callback can run.
  if (!dispatcher_.joinable()) dispatcher_ = std::thread([this] { dispatch(); });
  *handle = h;
  return kNoError;
}

// Once this returns on any thread but the dispatcher's, the callback is not running and will not
// run again, so what it uses can be freed. The caller must hold no lock that the callback needs,
// or the wait below never ends.
uint32_t EmulatedIpHelperRoutes::CancelMibChangeNotify2(NotifyHandle handle) {
  std::unique_lock lk(notifyMu_);
  if (regs_.erase(handle) == 0) return kErrorInvalidParameter;
  // Windows waits for a callback that is running; from the callback itself
  // that would never end, so there it only unregisters.
  if (std::this_thread::get_id() != dispatcher_.get_id()) {
    notifyCv_.wait(lk, [&] { return calling_ != handle; });
  }
  return kNoError;
}

size_t EmulatedIpHelperRoutes::Registrations() {
  std::lock_guard lk(notifyMu_);
  return regs_.size();
}

// Returns when the queue is empty and the last change has reached its targets, or on shutdown. A
// callback must not call it, since dispatching_ stays true until that callback has returned.
void EmulatedIpHelperRoutes::WaitNotified() {
  std::unique_lock lk(notifyMu_);
  notifyCv_.wait(lk, [&] { return (changes_.empty() && !dispatching_) || stop_; });
}

// Callers hold mu_, so changes are queued in the order the tables changed. The change carries its
// own copy of the row and stays valid after the entry is erased.
void EmulatedIpHelperRoutes::queueChange(Change change) {
  std::lock_guard lk(notifyMu_);
  if (regs_.empty()) return;  // nobody registered then: nobody hears of it
  changes_.emplace_back(std::move(change), 0);
  notifyCv_.notify_all();
}

void EmulatedIpHelperRoutes::routeChangedLocked(const MibIpForwardRow2& row, uint32_t type) {
  Change c;
  c.kind = Change::kRoute;
  c.type = type;
  c.route = row;
  queueChange(std::move(c));
}

void EmulatedIpHelperRoutes::interfaceChangedLocked(const Interface& iface, uint32_t family,
                                                    uint32_t type) {
  Change c;
  c.kind = Change::kInterface;
  c.type = type;
  c.iface.family = family;
  c.iface.interfaceLuid = iface.luid;
  c.iface.interfaceIndex = iface.index;
  queueChange(std::move(c));
}

void EmulatedIpHelperRoutes::addressChangedLocked(const Interface& iface, const std::string& text,
                                                  uint32_t type) {
  Change c;
  c.kind = Change::kAddress;
  c.type = type;
  // Text that does not parse is not announced, just as the address table leaves it out.
  if (!addressRow(iface, text, &c.address)) return;
  queueChange(std::move(c));
}

// Body of the one dispatcher thread, which delivers changes one at a time and in order. Callbacks
// run with neither mu_ nor notifyMu_ held, so they may read the tables, change them or cancel
// registrations.
void EmulatedIpHelperRoutes::dispatch() {
  std::unique_lock lk(notifyMu_);
  for (;;) {
    notifyCv_.wait(lk, [&] { return stop_ || !changes_.empty(); });
    if (stop_) return;
    auto [change, only] = std::move(changes_.front());
    changes_.pop_front();
    // The change has left the queue but is not delivered yet; this flag keeps WaitNotified from
    // taking the empty queue for the end.
    dispatching_ = true;
    uint32_t family = 0;
    switch (change.kind) {
      case Change::kRoute:
        family = familyOf(change.route.destinationPrefix);
        break;
      case Change::kInterface:
        family = change.iface.family;
        break;
      case Change::kAddress:
        family = familyOf(change.address.address);
        break;
    }
    std::vector<NotifyHandle> targets;
    for (const auto& [h, reg] : regs_) {
      if (reg.kind != change.kind || (only != 0 && h != only)) continue;
      // An initial notification skips the family test, because its row is a default one and family
      // means nothing for it.
      if (only == 0 && reg.family != 0 && reg.family != family) continue;
      targets.push_back(h);
    }
    for (NotifyHandle h : targets) {
      // Handles are looked up afresh for each target because the lock was released for the one
      // before, and regs_ may have changed meanwhile.
      auto it = regs_.find(h);
      if (it == regs_.end()) continue;  // cancelled meanwhile
      // Called through a copy, so a cancel that erases the entry during the callback does not
      // destroy the function being run.
      Registration reg = it->second;
      calling_ = h;
      lk.unlock();
      bool initial = change.type == kMibInitialNotification;
      switch (change.kind) {
        case Change::kRoute:
          reg.route(initial ? nullptr : &change.route, change.type);
          break;
        case Change::kInterface:
          reg.iface(initial ? nullptr : &change.iface, change.type);
          break;
        case Change::kAddress:
          reg.address(initial ? nullptr : &change.address, change.type);
          break;
      }
      // Emptied before calling_ is reset, so a waiting cancel returns only after this copy's
      // captures are gone.
      reg = Registration{};  // what the callback captured goes outside the lock
      lk.lock();
      calling_ = 0;
      notifyCv_.notify_all();
    }
    dispatching_ = false;
    notifyCv_.notify_all();
  }
}

}  // namespace win
