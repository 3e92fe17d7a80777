#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/tun/tun.h"
#include "lib/netio/socket.h"

namespace jux::tun {

namespace {

class funcDialer : public Dialer {
 public:
  explicit funcDialer(netio::Dialer fn) : fn_(std::move(fn)) {}
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                    std::string_view address) override {
    return fn_(ctx, network, address);
  }

 private:
  netio::Dialer fn_;
};

const ErrorTrackerKey trackerKey{};

// Sockets the system dials past the tunnel; no time-out of its own, the
// caller's context bounds each dial.
class directDialer : public Dialer {
 public:
  explicit directDialer(std::string ifname) {
    opts_.control = [ifname = std::move(ifname)](int fd, std::string_view,
                                                 std::string_view address) -> base::Status {
      return bindControl(ifname, fd, address);
    };
  }
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                    std::string_view address) override {
    return netio::Dial(ctx, network, address, opts_);
  }

 private:
  static base::Status bindControl(const std::string& ifname, int fd, std::string_view address) {
    if (ifname.empty()) return base::Ok();
    unsigned index = if_nametoindex(ifname.c_str());
    if (index == 0) {
      return base::Fail(base::Errorf("route ip+net: no such network interface {}", ifname));
    }
    bool v6 = false;
    if (auto ap = base::ParseAddrPort(address); ap) v6 = !ap->Addr().Is4() && !ap->Addr().Is4In6();
    return bindUnicastIf(fd, index, v6);
  }
  netio::DialOptions opts_;
};

}  // namespace

DialerPtr DialerFunc(netio::Dialer fn) { return std::make_shared<funcDialer>(std::move(fn)); }

base::Context WithErrorTracker(const base::Context& ctx, ErrorTracker fn) {
  return ctx.WithValue(&trackerKey, std::move(fn));
}

ErrorTracker ErrorTrackerOf(const base::Context& ctx) {
  const std::any* v = ctx.Value(&trackerKey);
  if (!v) return nullptr;
  if (auto* fn = std::any_cast<ErrorTracker>(v)) return *fn;
  return nullptr;
}

DialerPtr DirectDialer(const std::string& ifname) { return std::make_shared<directDialer>(ifname); }

uint32_t unicastIfValue(uint32_t index, bool v6) { return v6 ? index : htonl(index); }

base::Status bindUnicastIf(int fd, uint32_t index, bool v6) {
  int type = 0;
  socklen_t typeLen = sizeof type;
  bool stream = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM;
  int rc = 0;
  bool byDevice = stream;
  if (!stream) {
    uint32_t v = unicastIfValue(index, v6);
    if (v6) {
      // This kernel reads the IPv6 option in network byte order as well.
      uint32_t kv = htonl(v);
      rc = setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &kv, sizeof kv);
    } else {
      rc = setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &v, sizeof v);
    }
    byDevice = rc != 0 && errno == EINVAL;
  }
  if (byDevice) {
    // A stream socket takes the unicast-interface options, but its connect
    // routes by the table all the same (into the tunnel): it is bound to the
    // device instead, as is a datagram socket whose kernel refuses them.
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(index, name) == nullptr)
      return base::Fail(base::Errorf("tun: привязка к интерфейсу").Wrap(base::FromErrno(errno)));
    rc = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name)));
  }
  if (rc != 0)
    return base::Fail(base::Errorf("tun: привязка к интерфейсу").Wrap(base::FromErrno(errno)));
  return base::Ok();
}

}  // namespace jux::tun
