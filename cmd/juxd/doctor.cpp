// The doctor's checks, the diagnosis of failed attempts and the doctor's
// routes; the network facts the engine and the checks read.
#include "cmd/juxd/doctor.h"

#include <algorithm>
#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/hints.h"
#include "cmd/juxd/session.h"
#include "cmd/juxd/trial.h"
#include "cmd/juxd/verify.h"
#include "internal/guard/session.h"
#include "internal/netinfo/netinfo.h"
#include "internal/transport/health.h"
#include "internal/tun/tun.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/netio/http_client.h"
#include "lib/netio/socket.h"
#include "lib/win/child_programs.h"
#include "lib/win/network_backend.h"
#include "lib/win/processes.h"

namespace jux::juxd {

using namespace std::chrono_literals;

namespace {

// Made once for the process: hardware addresses as arp writes them.
const std::regex& hardwareAddress() {
  // The regex is built on the first call and never freed, so a caller that runs while the process
  // is exiting still finds it whole. It matches six groups of one or two hex digits joined by ":"
  // or "-", such as 0-1a-2b-3-4-5.
  static const std::regex* re = new std::regex(
      R"(\b[0-9a-f]{1,2}(?:[:-][0-9a-f]{1,2}){5}\b)", std::regex::icase | std::regex::ECMAScript);
  return *re;
}

// A GET through a plain client of its own whose whole call is limited.
base::Result<netio::Response> plainGet(const base::Context& ctx, const std::string& url,
                                       base::Duration limit) {
  netio::TransportOptions to;
  // The client and its transport live for this one call, so there is no later request that an idle
  // connection could serve.
  to.disable_keep_alives = true;
  to.max_idle_conns = 0;
  netio::ClientOptions co;
  co.transport = std::make_shared<netio::Transport>(std::move(to));
  co.timeout = limit;
  netio::Client client(std::move(co));
  return client.Get(ctx, url);
}

std::string joinHostPort(const std::string& host, int64_t port) {
  return netio::JoinHostPort(host, std::to_string(port));
}

std::string adapterName(const win::IpAdapterAddresses& a) { return win::Utf8(a.friendlyName); }

// Whether a session is open, and its adapter's name ("" without one).
std::pair<bool, std::string> currentSession(Daemon& d) {
  SessionState& ss = d.sessions();
  // d.mu guards ss.cur, which may be replaced or closed at any moment; the name is copied out
  // before the lock goes. An open session without a tunnel gives {true, ""}, so the flag and the
  // name have to be read separately.
  std::lock_guard lk(d.mu);
  if (!ss.cur || ss.cur->closed) return {false, ""};
  return {true, ss.cur->tunnel ? ss.cur->tunnel->Name() : ""};
}

// The session's path when its device and one for p would be one peer at the
// node; null otherwise.
std::shared_ptr<transport::Transport> samePeerPath(Daemon& d, const core::Profile& p) {
  SessionState& ss = d.sessions();
  // Returning a shared_ptr taken under the lock keeps the transport object alive for the caller
  // even if the session ends meanwhile. It is still the session's own path, so the caller must not
  // close it.
  std::lock_guard lk(d.mu);
  if (!ss.cur || ss.cur->closed || !ss.cur->tr) return nullptr;
  if (!transport::SamePeer(ss.cur->profile, p)) return nullptr;
  return ss.cur->tr;
}

base::Result<std::string> systemLookup4(const base::Context& ctx, const std::string& name) {
  auto addrs = resolve::systemLookup()(ctx, name);
  if (!addrs) return base::Fail(addrs.error());
  for (const base::IPAddr& a : *addrs) {
    if (a.Is4() || a.Is4In6()) return a.Unmap().String();
  }
  return base::Fail(base::Errorf("у {} нет адреса IPv4", name));
}

}  // namespace

// ---- small helpers ----

DoctorPages doctorPagesFrom(const std::function<std::string(std::string_view)>& env) {
  // env gives "" for a variable that is not set, so one set to an empty string is treated the same
  // way and leaves the default in place.
  DoctorPages p;
  p.siteHost = env("JUX_SITE_HOST");
  if (p.siteHost.empty()) p.siteHost = trust::SiteCertHosts().front();
  if (std::string t = env("JUX_EXITIP_URL"); !t.empty()) p.exitIP = t;
  // FromEnv expects an optional while env speaks in empty strings; the wrapper turns "" into
  // nullopt so that the defaults there apply.
  SystemChecks c = SystemChecks::FromEnv([&env](std::string_view n) -> std::optional<std::string> {
    std::string v = env(n);
    if (v.empty()) return std::nullopt;
    return v;
  });
  p.check = c.probe3;
  p.checkHost = c.dnsName;
  return p;
}

// Only a failed request is an error. The status is reported and not judged, so a page that answers
// 503 still gives the success "код 503". The request is a GET whose body is closed unread.
base::Result<std::string> headStatus(const base::Context& ctx, const std::string& url) {
  auto resp = plainGet(ctx, url, 8s);
  if (!resp) return base::Fail(resp.error());
  resp->body->Close();
  return fmt::format("код {}", resp->status);
}

base::Result<std::string> exitAddress(const base::Context& ctx, const std::string& url) {
  auto resp = plainGet(ctx, url, 6s);
  if (!resp) return base::Fail(resp.error());
  std::string body;
  std::array<uint8_t, 2048> buf;
  // At most 2048 bytes are taken: with 1500 already in body, the next read asks for no more than
  // 548. A read error ends the loop just as the end of the page does, and what has arrived by then
  // is still parsed.
  while (body.size() < buf.size()) {
    auto n = resp->body->Read(std::span(buf).first(buf.size() - body.size()));
    if (!n || *n == 0) break;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  resp->body->Close();
  netinfo::PublicAddress a = netinfo::parseTrace(body);
  if (!a.IP.empty()) return a.IP + " " + a.Country;
  // A page that answers the caller's address alone, as juxctl's checks read it.
  if (auto ip = base::ParseAddr(base::TrimSpace(body))) return ip->String();
  return base::Fail(base::Error::New("не удалось узнать"));
}

std::string lastLine(std::string_view output) {
  // Trimming first keeps the closing newline from yielding an empty last line: "a\nb\n" gives "b".
  // Output of one line comes back whole, and blank output gives "".
  std::string_view t = base::TrimSpace(output);
  size_t nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

// Tells from arp's text whether a neighbour has really answered. A word for failure anywhere in
// the text settles it as no; otherwise one usable hardware address is enough. Text with neither
// also means no.
bool neighborKnown(std::string_view arpOutput) {
  std::string out = base::ToLowerASCII(arpOutput);
  for (const char* bad : {"incomplete", "failed", "no entry", "no arp entries"}) {
    if (out.find(bad) != std::string::npos) return false;
  }
  for (std::sregex_iterator it(out.begin(), out.end(), hardwareAddress()), end; it != end; ++it) {
    std::string m = it->str();
    // With separators and zeros removed, the all-zero address becomes empty and the broadcast
    // address is nothing but "f"; neither belongs to a real device. 00-1a-2b-00-00-01 becomes
    // "1a2b1", which holds a character other than "f" and so counts. The comparison with "f"
    // relies on the text having been lowered above.
    std::erase_if(m, [](char c) { return c == ':' || c == '-' || c == '0'; });
    if (!m.empty() && m.find_first_not_of('f') != std::string::npos) return true;
  }
  return false;
}

namespace {

win::ChildResult runSystemProgram(const base::Context& ctx, std::string program,
                                  std::vector<std::string> args) {
  // By full path in the system folder, each argument on its own, no shell.
  return win::SystemChildPrograms().Run(ctx, {std::move(program), std::move(args), true});
}

}  // namespace

bool gatewayNeighbor(const base::Context& ctx, const std::string& gateway) {
  win::ChildResult r = runSystemProgram(ctx, win::ArpPath(win::SystemChildPrograms()),
                                        {"-a", gateway});
  // A program that could not be run or failed gives the same answer as an absent neighbour, so
  // false means "not confirmed".
  if (r.failure) return false;
  return neighborKnown(r.out);
}

std::pair<std::string, base::Error> pingOnce(const base::Context& ctx, const std::string& gateway) {
  // One echo request with a wait of 2000 ms. The output is returned together with the failure
  // because the gateway check logs its last line when the ping fails.
  win::ChildResult r = runSystemProgram(ctx, win::PingPath(win::SystemChildPrograms()),
                                        {"-n", "1", "-w", "2000", gateway});
  return {r.out, r.failure};
}

std::string nodeAddress(const core::Profile& p) { return joinHostPort(p.Address, p.Port); }

// ---- network facts ----

std::string defaultGateway() {
  netinfo::Route r = netinfo::DefaultRoute4();
  if (!r.Found || !r.NextHop.IsValid() || r.NextHop.IsUnspecified()) return "";
  return r.NextHop.String();
}

base::Result<win::Luid> tunLUID(const std::string& adapter) {
  win::IpHelperRoutes& iph = win::SystemIpHelperRoutes();
  std::vector<win::IpAdapterAddresses> list;
  if (uint32_t code = iph.GetAdaptersAddresses(0, &list); code != win::kNoError) {
    return base::Fail(win::Error(code));
  }
  for (const auto& a : list) {
    // The adapter is sought by its friendly name, which must match exactly, case included.
    if (adapterName(a) != adapter) continue;
    // Windows reports ifIndex as 0 for an adapter without IPv4, and the IPv6 index then identifies
    // the same adapter.
    uint32_t index = a.ifIndex ? a.ifIndex : a.ipv6IfIndex;
    win::Luid luid = 0;
    if (uint32_t code = iph.ConvertInterfaceIndexToLuid(index, &luid); code != win::kNoError) {
      return base::Fail(win::Error(code));
    }
    return luid;
  }
  return base::Fail(base::Errorf("адаптера {} нет", adapter));
}

bool tunnelRouted(const std::string& adapter) {
  auto luid = tunLUID(adapter);
  if (!luid) return false;
  std::vector<win::MibIpForwardRow2> routes;
  if (win::SystemIpHelperRoutes().GetIpForwardTable2(win::kAfInet, &routes) != win::kNoError) {
    return false;
  }
  return std::any_of(routes.begin(), routes.end(), [&](const win::MibIpForwardRow2& r) {
    return r.interfaceLuid == *luid && r.prefixLength == 1 && r.destinationPrefix.Is4() &&
           r.destinationPrefix.IsUnspecified() &&
           (!r.nextHop.IsValid() || r.nextHop.IsUnspecified());
  });
}

// An empty error means that the adapter has at least one real DNS server. Any other result says
// why not: no such adapter, a failed system call or no server.
base::Error tunnelDNSSet(const std::string& adapter) {
  auto luid = tunLUID(adapter);
  if (!luid) return base::Errorf("адаптера {} нет", adapter);
  std::vector<win::IpAdapterAddresses> list;
  if (uint32_t code = win::SystemIpHelperRoutes().GetAdaptersAddresses(0, &list);
      code != win::kNoError) {
    return win::Error(code);
  }
  // Windows lists placeholder servers from fec0::/10 on an adapter with no IPv6 DNS configured, so
  // addresses from that range don't count as a setting.
  static const base::Prefix siteLocal = *base::ParsePrefix("fec0::/10");
  for (const auto& a : list) {
    if (a.luid != *luid) continue;
    for (const base::IPAddr& s : a.dnsServers) {
      if (!siteLocal.Contains(s)) return {};
    }
  }
  return base::Errorf("у адаптера {} нет DNS", adapter);
}

std::string Daemon::netFingerprint() {
  netinfo::Route r = netinfo::DefaultRoute4();
  if (!r.Found || r.Alias.empty()) return "";
  std::string gw =
      r.NextHop.IsValid() && !r.NextHop.IsUnspecified() ? r.NextHop.String() : std::string();
  std::string addr;
  std::vector<win::MibUnicastIpAddressRow> table;
  if (win::SystemIpHelperRoutes().GetUnicastIpAddressTable(0, &table) == win::kNoError) {
    for (const auto& row : table) {
      // The LUID decides whenever the row has one; the interface index is compared only for a row
      // whose LUID is 0.
      bool ours = row.interfaceLuid ? row.interfaceLuid == r.LUID : row.interfaceIndex == r.Index;
      if (!ours) continue;
      if (row.address.Is4() || row.address.Is4In6()) {
        addr = row.address.Unmap().String();
        break;
      }
    }
  }
  return r.Alias + "|" + gw + "|" + addr;
}

// ---- the checks ----

bool Daemon::killSwitchWanted() {
  SessionState& ss = sessions();
  std::lock_guard lk(mu);
  return ss.cur && ss.cur->killSwitch;
}

// Builds the list without running it. Skip flags, the profile and the adapter name are fixed here
// from one engine snapshot, while the Run functions read routes, the journal and the session when
// they are called. Several of them capture this, so the list must not outlive the daemon. The
// order matters: StopOnFail refers to what follows, and diagnoseFailure takes the first finding
// that fits.
std::vector<doctor::Check> Daemon::checks() {
  engine::Snapshot snap = eng ? eng->Snapshot() : engine::Snapshot{};
  const bool connected = engine::IsUp(snap.State);
  const std::string iface = netinfo::DefaultRouteDev();
  std::optional<core::Profile> profile;
  // The engine's own profile comes first. Without one, the last used profile is looked up by name
  // among the cached ones; if it is no longer there, profile stays empty and the node check is
  // skipped.
  if (!snap.Profile.Name.empty()) {
    profile = snap.Profile;
  } else if (auto st = state::Load(); st && !st->LastProfile.empty()) {
    for (const core::Profile& p : cachedProfiles()) {
      if (p.Name == st->LastProfile) {
        profile = p;
        break;
      }
    }
  }
  const bool ksWanted = connected && killSwitchWanted();
  std::string adapter = currentSession(*this).second;
  // With no open session, or one that has no tunnel yet, the checks look for the daemon's usual
  // adapter name.
  if (adapter.empty()) adapter = tunName();
  const DoctorPages pages = doctorPagesFrom([this](std::string_view n) { return env(n); });
  // A hooks object with nothing set makes each check fall through to the real call, so the lambdas
  // test single functions and never the pointer. They hold it by shared_ptr, which keeps it alive
  // as long as the list.
  std::shared_ptr<DoctorHooks> hooks = doctorHooks ? doctorHooks : std::make_shared<DoctorHooks>();

  using doctor::Outcome;
  auto fail = [](std::string text) { return Outcome{"", base::Error::New(std::move(text))}; };
  std::vector<doctor::Check> list;

  list.push_back({.ID = "network",
                  .Name = "Сеть",
                  .Run = [iface, fail](const base::Context&) {
                    if (iface.empty()) {
                      return fail("нет подключения к сети: Wi-Fi или провод не подключены");
                    }
                    return Outcome{"интерфейс " + iface, {}};
                  },
                  .Fix = "подключите Wi-Fi или провод",
                  .Action = "user",
                  .Reason = "no_network",
                  .StopOnFail = true});

  list.push_back({.ID = "gateway",
                  .Name = "Роутер",
                  .Run = [fail](const base::Context& ctx) {
                    std::string gw = defaultGateway();
                    if (gw.empty()) return fail("роутер не найден");
                    auto [out, err] = pingOnce(ctx, gw);
                    if (!err) return Outcome{gw, {}};
                    // Many routers drop ping, so silence alone does not prove a fault. The order
                    // counts: sending the ping makes the system resolve the router's hardware
                    // address, and the ARP table read afterwards shows whether it answered.
                    if (gatewayNeighbor(ctx, gw)) {
                      base::Logf("проверка: роутер {} молчит на ping ({}), но на связи (ARP)", gw,
                                 lastLine(out));
                      return Outcome{gw + " (на ping не отвечает, но на связи)", {}};
                    }
                    base::Logf("проверка: роутер {} не отвечает: {}", gw, lastLine(out));
                    return Outcome{gw, base::Error::New("не отвечает")};
                  },
                  .Fix = "перезагрузите роутер",
                  .Action = "user",
                  .Reason = "no_network",
                  .StopOnFail = true});

  list.push_back({.ID = "foreign_vpn",
                  .Name = "Другое приложение-туннель",
                  .Run = [this](const base::Context&) {
                    std::string label = tun::ForeignTunnel(dev);
                    if (label.empty()) return Outcome{"нет", {}};
                    return Outcome{label, base::Errorf("перехватывает трафик ({})",
                                                       tun::KnownClient(label))};
                  },
                  .Fix = "выключите его: с двумя туннелями интернет не работает",
                  .Action = "user",
                  .Reason = "system_conflict"});

  list.push_back({.ID = "leftovers",
                  .Name = "Следы прошлого запуска",
                  .Run = [this, connected](const base::Context&) {
                    bool held = guardHeld();
                    int n = 0;
                    for (const guard::Action& a : journal->Pending()) {
                      // While the guard is held, its pending "wfp_off" entry is the undo of
                      // something still in use and not a leftover. With that entry and one other
                      // pending, n is 1; once the guard is not held, it is 2.
                      if (a.Kind == "wfp_off" && held) continue;
                      n++;
                    }
                    // Pending entries are expected while a connection or session exists, since
                    // they describe changes still in force. The session is asked about at run
                    // time, whereas connected dates from when the list was built.
                    if (n == 0 || connected || currentSession(*this).first) return Outcome{"нет", {}};
                    return Outcome{"", base::Errorf("остались изменения сети: {}", n)};
                  },
                  .Fix = "убрать",
                  .Action = "rollback_leftovers"});

  list.push_back({.ID = "dns",
                  .Name = "Адреса сайтов",
                  .Run = [pages, hooks](const base::Context& ctx) {
                    auto addrs = hooks->lookup ? hooks->lookup(ctx, pages.siteHost)
                                               : resolve::Lookup(ctx, pages.siteHost);
                    if (!addrs) return Outcome{"", addrs.error()};
                    if (addrs->empty()) return Outcome{"", base::Error::New("нет адресов")};
                    return Outcome{pages.siteHost + " → " + addrs->front().String(), {}};
                  },
                  .Fix = "очистить сохранённые адреса",
                  .Action = "flush_dns",
                  .Reason = "no_subscription",
                  .Skip = connected});

  list.push_back({.ID = "dns_spoof",
                  .Name = "Подмена адресов провайдером",
                  .Run = [hooks](const base::Context& ctx) {
                    resolve::Spoof s = hooks->spoof ? hooks->spoof(ctx) : resolve::CheckSpoof(ctx);
                    // Spoofing is reported as a detail and not as an error, so this check cannot
                    // fail and never becomes the diagnosis of a failed attempt.
                    if (s.spoofed) return Outcome{s.text + " — JUX использует свой DNS", {}};
                    return Outcome{s.text, {}};
                  },
                  .Skip = connected});

  list.push_back({.ID = "state_ca",
                  .Name = "Сертификаты НУЦ Минцифры",
                  .Run = [this](const base::Context&) {
                    std::vector<std::string> where = trust::Stores();
                    // Both outcomes pass: the check only tells which stores hold the certificates.
                    if (where.empty()) return Outcome{"не найдены", {}};
                    return Outcome{"установлены: " + base::Join(where, ", "), {}};
                  }});

  list.push_back({.ID = "site_certs",
                  .Name = "Сертификаты сайтов",
                  .Run = [pages, hooks](const base::Context& ctx) {
                    std::vector<std::string> hosts = trust::SiteCertHosts();
                    // The first host gives way to the configured site host, so an override from
                    // the environment is examined here too. Without an override it is the same
                    // name. The list must not be empty.
                    hosts.front() = pages.siteHost;
                    std::vector<std::string> state;
                    for (const std::string& h : hosts) {
                      trust::Observation o = hooks->observe ? hooks->observe(ctx, h)
                                                            : trust::Observe(ctx, h);
                      if (o.state) state.push_back(h);
                    }
                    if (!state.empty()) {
                      return Outcome{"", base::Errorf("для [{}] сеть показала сертификат НУЦ "
                                                      "вместо сертификата сайта",
                                                      base::Join(state, " "))};
                    }
                    return Outcome{base::Join(hosts, ", ") + " — сертификаты сайтов обычные", {}};
                  },
                  .Skip = connected});

  list.push_back({.ID = "site",
                  .Name = "Связь с JUX",
                  .Run = [pages](const base::Context& ctx) {
                    // The state is read when the check runs, so an address saved after the list
                    // was built is used.
                    auto st = state::Load();
                    std::string base = st && !st->BaseURL.empty() ? st->BaseURL
                                                                  : "https://" + pages.siteHost;
                    while (base.ends_with('/')) base.pop_back();
                    auto r = headStatus(ctx, base + "/api/public/app/servers");
                    if (!r) return Outcome{"", r.error()};
                    return Outcome{*r, {}};
                  },
                  .Reason = "no_subscription",
                  .Skip = connected});

  auto openNode = [this, hooks](const core::Profile& p) {
    return hooks->openNode ? hooks->openNode(p) : openTransport("none", p);
  };
  list.push_back({.ID = "node",
                  .Name = "Сервер",
                  .Run =
                      [this, profile, pages, openNode](const base::Context& ctx) {
                        // Dereferencing is valid only because Skip is set when there is no
                        // profile; Run must not be called on a skipped check.
                        const core::Profile& p = *profile;
                        std::string detail = p.Name + " " + nodeAddress(p);
                        // A second device on the session's keys would take the node from the
                        // session until the session's next handshake: the node is asked through
                        // the session's own path instead.
                        std::shared_ptr<transport::Transport> path = samePeerPath(*this, p);
                        const bool borrowed = path != nullptr;
                        if (!borrowed) {
                          auto t = openNode(p);
                          if (!t) return Outcome{detail, interceptHint(ctx, t.error(), {p})};
                          path = std::move(*t);
                        }
                        transport::Result r = transport::Check(ctx, *path, pages.check, 8s);
                        // Only a path opened here is closed here. A borrowed one belongs to the
                        // session, and closing it would cut the user's connection.
                        if (!borrowed) (void)path->Close();
                        if (!r.OK) {
                          // The check can fail without an error, when the page answered with an
                          // unwanted status; the status then becomes the message.
                          base::Error err = r.Err ? r.Err : base::Errorf("код ответа {}", r.Status);
                          return Outcome{detail, interceptHint(ctx, err, {p})};
                        }
                        return Outcome{detail + (udpProfile(p) ? " (UDP)" : ""), {}};
                      },
                  .Fix = "сменить сервер",
                  .Action = "switch_node",
                  .Reason = "node_unreachable",
                  .Skip = !profile});

  list.push_back({.ID = "tunnel",
                  .Name = "Туннель",
                  .Run = [adapter](const base::Context&) {
                    // Two failures are kept apart: no adapter means that the tunnel is off, while
                    // an adapter without its route means that traffic passes it by.
                    if (!tunLUID(adapter)) {
                      return Outcome{"", base::Error::New("туннель выключен")};
                    }
                    if (tunnelRouted(adapter)) return Outcome{adapter + ", маршруты на месте", {}};
                    return Outcome{adapter, base::Error::New("интернет идёт мимо туннеля")};
                  },
                  .Fix = "переподключить",
                  .Action = "rebuild_path",
                  .Skip = !connected,
                  .StopOnFail = true});

  list.push_back({.ID = "kill_switch",
                  .Name = "Защита при обрыве",
                  .Run =
                      [](const base::Context&) {
                        if (!guard::KillSwitchActive()) {
                          return Outcome{"", base::Error::New("защита снята")};
                        }
                        base::Status bound = win::ServiceTrafficBound();
                        // Rules that recognise the service only by its socket mark still pass; the
                        // detail carries the reason.
                        if (bound) return Outcome{"правила на месте", {}};
                        return Outcome{fmt::format("правила на месте, но службу узнают только по "
                                                   "метке сокетов ({})",
                                                   bound.error().Message()),
                                       {}};
                      },
                  .Fix = "включить снова",
                  .Action = "restore_killswitch",
                  .Skip = !ksWanted});

  list.push_back({.ID = "tunnel_dns",
                  .Name = "Адреса сайтов через туннель",
                  .Run = [adapter, pages, hooks](const base::Context& ctx) {
                    // The setting is tested before the lookup, because a lookup could succeed
                    // through another adapter's servers and hide that the tunnel has none.
                    if (base::Error err = tunnelDNSSet(adapter)) return Outcome{"", err};
                    auto a = hooks->systemLookup ? hooks->systemLookup(ctx, pages.checkHost)
                                                 : systemLookup4(ctx, pages.checkHost);
                    if (!a) return Outcome{"", a.error()};
                    return Outcome{"через " + adapter + " → " + *a, {}};
                  },
                  .Fix = "настроить заново",
                  .Action = "reapply_dns",
                  .Skip = !connected});

  list.push_back({.ID = "tunnel_traffic",
                  .Name = "Интернет через туннель",
                  .Run = [this](const base::Context& ctx) {
                    if (base::Error err = verifyThroughSystem(ctx)) {
                      return Outcome{"", withOSNetworkHint(ctx, err)};
                    }
                    return Outcome{"HTTPS отвечает", {}};
                  },
                  .Fix = "сменить страну",
                  .Action = "switch_node",
                  .Skip = !connected});

  list.push_back({.ID = "ipv6_leak",
                  .Name = "IPv6 мимо туннеля",
                  .Run = [adapter](const base::Context&) {
                    auto r = guard::IPv6Contained(adapter);
                    if (!r) return Outcome{"", r.error()};
                    return Outcome{*r, {}};
                  },
                  .Fix = "переподключить",
                  .Action = "rebuild_path",
                  .Skip = !connected});

  list.push_back({.ID = "exit_ip",
                  .Name = "Внешний адрес",
                  .Run =
                      [pages](const base::Context& ctx) {
                        auto r = exitAddress(ctx, pages.exitIP);
                        if (!r) return Outcome{"", r.error()};
                        return Outcome{*r, {}};
                      },
                  .Skip = !connected});

  for (doctor::Check& c : osChecks()) list.push_back(std::move(c));
  return list;
}

// ---- diagnosis and routes ----

std::pair<engine::Reason, std::string> Daemon::diagnoseFailure(const base::Context& ctx,
                                                               const engine::Reason& reason) {
  doctor::Report rep = doctor::Run(ctx, checks(), 5s);
  for (const doctor::Finding& f : rep.Findings) {
    // Findings without a Reason, such as those of the tunnel checks, give the engine nothing to
    // act on and are passed over even when they failed.
    if (f.OK || f.Reason.empty()) continue;
    // Failing to reach the service's site explains only an attempt that failed for that very
    // reason. If the attempt had another reason and both "dns" and "node" fail, "dns" is passed
    // over and the result is node_unreachable.
    if (f.Reason == "no_subscription" && reason != "no_subscription") continue;
    return {engine::Reason(f.Reason), f.Name + ": " + f.Detail};
  }
  // An empty pair means that no finding explains the failure.
  return {};
}

doctor::Report Daemon::diagnose(const base::Context& ctx) {
  std::vector<doctor::Check> list = checks();
  // The epoch is read before the checks run, so a connection that changes during them leaves the
  // report marked with the earlier number. Without an engine it is 0.
  uint64_t epoch = eng ? eng->Snapshot().Epoch : 0;
  return doctor::Diagnose(ctx, list, epoch);
}

void Daemon::handleDoctor(netio::ResponseWriter& w, const netio::ServerRequest& r) {
  // The limit covers the whole diagnosis and derives from the request's context, so whichever ends
  // first stops the checks.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, 90s);
  base::ScopedCancel done(cancel);
  base::Json j;
  doctor::Report rep = diagnose(ctx);
  // The report is converted before anything is written, while the status can still be 500.
  if (!base::ToJSONValue(rep, j)) {
    doctor::writeJSON(w, 500, {{"error", "отчёт не собрать"}});
    return;
  }
  doctor::writeJSON(w, 200, j);
}

void Daemon::handleDoctorFix(netio::ResponseWriter& w, const netio::ServerRequest& r) {
  // Epoch and checks are passed as functions, so each call sees the daemon's state at that moment
  // and not at the start of the request.
  auto currentEpoch = [this] { return eng ? eng->Snapshot().Epoch : uint64_t{0}; };
  auto currentChecks = [this](const base::Context&) { return checks(); };
  auto allowAnyAction = [](const std::string&) { return true; };
  doctor::HandleFix(
      w, r, currentEpoch, currentChecks, allowAnyAction,
      [this](const base::Context& ctx, const std::string& action) -> base::Status {
        if (!eng) return base::Fail(base::Error::New("движок не запущен"));
        // Repair signals success with an empty error, which is turned here into the Status that
        // HandleFix expects.
        if (base::Error err = eng->Repair(ctx, action)) return base::Fail(err);
        return base::Ok();
      },
      240s);
}

}  // namespace jux::juxd
