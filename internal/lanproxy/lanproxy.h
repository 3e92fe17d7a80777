// The proxy that lets other devices of the local network (a phone, a TV, a
// console) send their traffic through the tunnel: one TCP port that speaks
// SOCKS5 (with username and password) and the HTTP proxy protocol, accepts
// clients only from private networks, requires the user's login, never lets a
// client reach local destinations, and dials through the node's transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/netio/conn.h"
#include "lib/netio/socket.h"

namespace jux::lanproxy {

// Name lookup through a dialer at a DNS server "host:port".
using LookupFunc = std::function<base::Result<std::vector<base::IPAddr>>(
    const base::Context& ctx, const netio::Dialer& d, std::string_view dns, std::string_view host)>;

// Knobs that the service program leaves at their defaults.
struct Options {
  base::Clock* clock = nullptr;  // lockout windows and dial limits; real clock when null
  base::Duration failDelay = std::chrono::seconds(1);  // cost of a refused login
  bool allowLoopback = false;                          // admit clients from loopback addresses
  bool allowLocal = false;       // no destination check and no name resolution
  size_t maxFailRecords = 4096;  // bound of the failed-login memory
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  void SetDNS(std::string addr);
  void SetDialer(netio::Dialer d);
  std::string Addr() const;
  int64_t Conns() const { return conns_.load(); }
  // Stops accepting; clients being served run to their end.
  base::Status Close();

  // For tests.
  void setLookup(LookupFunc f);
  size_t failRecords();

  struct failRec {
    int n = 0;
    base::Time first;
  };

 private:
  friend base::Result<std::shared_ptr<Server>> Start(std::string_view, std::string, std::string,
                                                     netio::Dialer, Options);
  Server() = default;
  void acceptLoop();
  void serve(std::shared_ptr<netio::Conn> c);
  bool authOK(const std::string& peer, std::string_view user, std::string_view pass);
  void failed(const std::string& peer);
  bool blocked(const std::string& peer);
  base::Result<netio::ConnPtr> dial(std::string_view network, std::string_view address);
  void delay();

  std::unique_ptr<netio::Listener> ln_;
  std::string user_, pass_;
  Options opts_;
  base::Clock* clock_ = nullptr;
  std::mutex mu_;
  netio::Dialer dialer_;
  std::map<std::string, failRec> fails_;
  std::string dns_;
  LookupFunc lookup_;
  std::thread acceptThread_;
  std::mutex closeMu_;
  std::atomic<bool> closed_{false};
  base::Status closeResult_;
  std::atomic<int64_t> conns_{0};
  friend struct ServeAccess;
};

// Listens on addr and starts accepting. user and pass must both be set.
base::Result<std::shared_ptr<Server>> Start(std::string_view addr, std::string user,
                                            std::string pass, netio::Dialer d, Options opts = {});

// ---- the pieces, for the tests ----

// Whether a client at this address may use the proxy.
bool localPeer(const base::IPAddr& ip, bool allowLoopback = false);
// Whether a destination "host:port" (or a bare host) is local and refused.
bool deniedDest(std::string_view address);
// host with the default port when it carries none; IPv6 put in brackets.
std::string withPort(std::string_view host, std::string_view port);
// IPv4 then IPv6 addresses of name, asked over TCP through d at dns.
base::Result<std::vector<base::IPAddr>> lookupVia(const base::Context& ctx, const netio::Dialer& d,
                                                  std::string_view dns, std::string_view name);
// Equal texts, compared without an early exit.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace jux::lanproxy
