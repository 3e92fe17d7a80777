// The Linux IP Helper's change notifications: one task per object listens
// to the namespace's link, address and route groups and calls the
// registered callbacks, one call at a time, as Windows does from a thread of
// its own.
#include <linux/if_addr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>

#include "lib/win/host.h"
#include "lib/win/iphelper_rows.h"
#include "lib/win/linux_iphelper.h"

namespace win {

namespace {

enum Kind { kRoute, kInterface, kAddress };

}  // namespace

// Declared in linux_iphelper.cpp.
bool LinuxRouteRow(const nlmsghdr* h, const std::function<Luid(uint32_t)>& luidOf,
                   MibIpForwardRow2* row);
bool LinuxAddressRow(const nlmsghdr* h, const std::function<Luid(uint32_t)>& luidOf,
                     MibUnicastIpAddressRow* row);
bool LinuxLinkLuid(const nlmsghdr* h, uint32_t* index, Luid* luid);

struct LinuxIpHelperRoutes::Notifier {
  struct Registration {
    int kind = kRoute;
    uint32_t family = 0;
    RouteChangeCallback route;
    InterfaceChangeCallback iface;
    AddressChangeCallback address;
  };

  std::unique_ptr<nl::Socket> sock;
  int wake = -1;
  std::thread task;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::map<NotifyHandle, Registration> regs;
  NotifyHandle next = 0;
  std::deque<NotifyHandle> initials;
  NotifyHandle calling = 0;
  bool stop = false;
  std::map<uint32_t, Luid> luids;  // by index, as links were last seen (the task's)

  ~Notifier() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    if (task.joinable()) task.join();
    if (wake >= 0) ::close(wake);
  }

  // Calls each registration of the kind and family; skips those cancelled
  // meanwhile.
  template <typename Call>
  void deliver(int kind, uint32_t family, NotifyHandle only, Call&& call) {
    std::unique_lock lk(mu);
    std::vector<NotifyHandle> targets;
    for (const auto& [h, reg] : regs) {
      if (reg.kind != kind || (only != 0 && h != only)) continue;
      if (only == 0 && reg.family != 0 && family != 0 && reg.family != family) continue;
      targets.push_back(h);
    }
    for (NotifyHandle h : targets) {
      auto it = regs.find(h);
      if (it == regs.end()) continue;
      Registration reg = it->second;
      calling = h;
      lk.unlock();
      call(reg);
      reg = Registration{};
      lk.lock();
      calling = 0;
      cv.notify_all();
    }
  }

  void handle(const nlmsghdr* h, LinuxIpHelperRoutes* owner) {
    auto luidOf = [&](uint32_t index) -> Luid {
      if (auto it = luids.find(index); it != luids.end()) return it->second;
      Luid l = 0;
      if (owner->ConvertInterfaceIndexToLuid(index, &l) == kNoError) luids[index] = l;
      return l;
    };
    switch (h->nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        MibIpForwardRow2 row;
        if (!LinuxRouteRow(h, luidOf, &row)) return;
        uint32_t type = h->nlmsg_type == RTM_NEWROUTE ? kMibAddInstance : kMibDeleteInstance;
        deliver(kRoute, row.destinationPrefix.Is4() ? kAfInet : kAfInet6, 0,
                [&](Registration& r) { r.route(&row, type); });
        return;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        MibUnicastIpAddressRow row;
        if (!LinuxAddressRow(h, luidOf, &row)) return;
        uint32_t type = h->nlmsg_type == RTM_NEWADDR ? kMibAddInstance : kMibDeleteInstance;
        deliver(kAddress, row.address.Is4() ? kAfInet : kAfInet6, 0,
                [&](Registration& r) { r.address(&row, type); });
        return;
      }
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        uint32_t index = 0;
        Luid luid = 0;
        if (!LinuxLinkLuid(h, &index, &luid)) return;
        bool known = luids.count(index) != 0;
        uint32_t type = h->nlmsg_type == RTM_DELLINK ? kMibDeleteInstance
                        : known                      ? kMibParameterNotification
                                                     : kMibAddInstance;
        if (h->nlmsg_type == RTM_DELLINK) {
          luids.erase(index);
        } else {
          luids[index] = luid;
        }
        for (uint32_t family : {kAfInet, kAfInet6}) {
          MibIpInterfaceRow row;
          row.family = family;
          row.interfaceLuid = luid;
          row.interfaceIndex = index;
          deliver(kInterface, family, 0, [&](Registration& r) { r.iface(&row, type); });
        }
        return;
      }
      default:
        return;
    }
  }

  void run(LinuxIpHelperRoutes* owner) {
    for (;;) {
      NotifyHandle initial = 0;
      {
        std::lock_guard lk(mu);
        if (stop) return;
        if (!initials.empty()) {
          initial = initials.front();
          initials.pop_front();
        }
      }
      if (initial != 0) {
        int kind = kRoute;
        {
          std::lock_guard lk(mu);
          auto it = regs.find(initial);
          if (it == regs.end()) continue;
          kind = it->second.kind;
        }
        deliver(kind, 0, initial, [&](Registration& r) {
          if (r.kind == kRoute) r.route(nullptr, kMibInitialNotification);
          if (r.kind == kInterface) r.iface(nullptr, kMibInitialNotification);
          if (r.kind == kAddress) r.address(nullptr, kMibInitialNotification);
        });
        continue;
      }
      pollfd p[2] = {{sock->Fd(), POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake, &n, sizeof n);
      }
      if (p[0].revents & POLLIN) {
        if (sock->Drain([&](const nlmsghdr* h) { handle(h, owner); }) == ENOBUFS) {
          // The kernel dropped changes it had for us: every registration
          // hears, as at its start, that it must read the tables again.
          luids.clear();
          for (int kind : {kRoute, kInterface, kAddress}) {
            deliver(kind, 0, 0, [&](Registration& r) {
              if (r.kind == kRoute) r.route(nullptr, kMibInitialNotification);
              if (r.kind == kInterface) r.iface(nullptr, kMibInitialNotification);
              if (r.kind == kAddress) r.address(nullptr, kMibInitialNotification);
            });
          }
        }
      }
    }
  }
};

uint32_t LinuxIpHelperRoutes::registerCallback(int kind, uint32_t family, void* callback,
                                               bool initial, NotifyHandle* handle) {
  std::lock_guard lock(notifyMu_);
  if (!notifier_) {
    auto n = std::make_unique<Notifier>();
    int err = 0;
    n->sock = nl::Socket::Open(opts_.netns,
                               RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                   RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
                               &err);
    if (!n->sock) return err == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
    if (opts_.notifyBuffer > 0) {
      ::setsockopt(n->sock->Fd(), SOL_SOCKET, SO_RCVBUF, &opts_.notifyBuffer,
                   sizeof opts_.notifyBuffer);
    }
    n->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (n->wake < 0) return kErrorInvalidParameter;
    Notifier* raw = n.get();
    n->task = std::thread([raw, this] { raw->run(this); });
    notifier_ = std::move(n);
  }
  Notifier::Registration reg;
  reg.kind = kind;
  reg.family = family;
  if (kind == kRoute) reg.route = std::move(*static_cast<RouteChangeCallback*>(callback));
  if (kind == kInterface) reg.iface = std::move(*static_cast<InterfaceChangeCallback*>(callback));
  if (kind == kAddress) reg.address = std::move(*static_cast<AddressChangeCallback*>(callback));
  {
    std::lock_guard lk(notifier_->mu);
    NotifyHandle h = ++notifier_->next;
    notifier_->regs.emplace(h, std::move(reg));
    if (initial) notifier_->initials.push_back(h);
    *handle = h;
  }
  if (initial) {
    uint64_t one = 1;
    (void)!::write(notifier_->wake, &one, sizeof one);
  }
  return kNoError;
}

uint32_t LinuxIpHelperRoutes::NotifyRouteChange2(uint32_t family, RouteChangeCallback callback,
                                                 bool initialNotification, NotifyHandle* handle) {
  if (handle == nullptr || !callback || !validFamily(family)) return kErrorInvalidParameter;
  return registerCallback(kRoute, family, &callback, initialNotification, handle);
}

uint32_t LinuxIpHelperRoutes::NotifyIpInterfaceChange(uint32_t family,
                                                      InterfaceChangeCallback callback,
                                                      bool initialNotification,
                                                      NotifyHandle* handle) {
  if (handle == nullptr || !callback || !validFamily(family)) return kErrorInvalidParameter;
  return registerCallback(kInterface, family, &callback, initialNotification, handle);
}

uint32_t LinuxIpHelperRoutes::NotifyUnicastIpAddressChange(uint32_t family,
                                                           AddressChangeCallback callback,
                                                           bool initialNotification,
                                                           NotifyHandle* handle) {
  if (handle == nullptr || !callback || !validFamily(family)) return kErrorInvalidParameter;
  return registerCallback(kAddress, family, &callback, initialNotification, handle);
}

uint32_t LinuxIpHelperRoutes::CancelMibChangeNotify2(NotifyHandle handle) {
  Notifier* made = nullptr;
  {
    std::lock_guard lock(notifyMu_);
    made = notifier_.get();
  }
  if (made == nullptr) return kErrorInvalidParameter;
  Notifier& n = *made;
  std::unique_lock lk(n.mu);
  if (n.regs.erase(handle) == 0) return kErrorInvalidParameter;
  // From the callback itself, waiting would never end: there it only
  // unregisters.
  if (std::this_thread::get_id() != n.task.get_id()) {
    n.cv.wait(lk, [&] { return n.calling != handle; });
  }
  return kNoError;
}

LinuxIpHelperRoutes::LinuxIpHelperRoutes(LinuxNetOptions opts) : opts_(std::move(opts)) {
  if (opts_.stateDir.empty()) opts_.stateDir = HostDir() + "/net";
}

LinuxIpHelperRoutes::~LinuxIpHelperRoutes() { notifier_.reset(); }

}  // namespace win
