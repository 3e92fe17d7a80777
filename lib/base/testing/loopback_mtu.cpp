// Its own object: <net/if.h> clashes with <linux/if.h>, which other tests
// include beside the headers they share.
#include "lib/base/testing/loopback_mtu.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testns {

std::string EnterLoopbackOnly(int mtu) {
  // Needs CAP_SYS_ADMIN. The thread stays in the new namespace even when a later step fails.
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Opened after unshare, since a socket belongs to the namespace it was created in; it only
  // carries the ioctls.
  int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctl < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  ifr.ifr_mtu = mtu;
  std::string err;
  if (::ioctl(ctl, SIOCSIFMTU, &ifr) != 0)
    err = std::string("setting lo's MTU: ") + std::strerror(errno);
  else if (::ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0)
    err = std::string("reading lo's flags: ") + std::strerror(errno);
  else {
    // The flags share a union with ifr_mtu, so they are read after the MTU is set; the OR keeps
    // those already there.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0)
      err = std::string("bringing lo up: ") + std::strerror(errno);
  }
  ::close(ctl);
  return err;
}

}  // namespace testns
