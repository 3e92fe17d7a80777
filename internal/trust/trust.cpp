/*
 * Recognises certificates by the names in them and uses that to refuse TLS connections, to
 * describe what a host presents and to find where the national authority is installed on Windows.
 * The connection guard and the probes share one name test over lower-cased subject and issuer
 * texts. Config hooks the guard into a TLS configuration, while the probes leave it out and turn
 * verification off, so that they can read a chain the guard would refuse. The store search parses
 * no certificates: it looks for byte patterns in registry blobs and for the browser's program
 * file.
 */
#include "internal/trust/trust.h"

#include <array>
#include <memory>

#include "internal/netx/netx.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::trust {

const base::Error ErrStateCert = base::Error::New(
    "trust: для этого адреса ожидается другой сертификат (пришёл сертификат НУЦ) — соединение не "
    "установлено");

namespace {

// Looked for inside texts that certTexts has lower-cased, so an entry with a capital letter would
// never match.
constexpr std::array<std::string_view, 4> kStateNames = {
    "russian trusted root ca",
    "russian trusted sub ca",
    "the ministry of digital development and communications",
    "минцифры",
};

// Searched in stored blobs as they are, case and all.
constexpr std::array<std::string_view, 3> kStateBlobPatterns = {
    "Russian Trusted",
    "Минцифры",
    "Ministry of Digital Development",
};

struct Product {
  std::string_view pattern, name;
};
// Lower case for the same reason as kStateNames. Within one text the first matching row decides,
// so the order of rows matters when a text names two products.
constexpr std::array<Product, 10> kInterceptors = {{
    {"dr.web", "Dr.Web"},
    {"drweb", "Dr.Web"},
    {"doctor web", "Dr.Web"},
    {"доктор веб", "Dr.Web"},
    {"kaspersky", "Kaspersky"},
    {"eset ssl filter", "ESET"},
    {"avast web/mail shield", "Avast"},
    {"avg web/mail shield", "AVG"},
    {"bitdefender personal ca", "Bitdefender"},
    {"adguard personal ca", "AdGuard"},
}};

// Relative to the local machine hive. Each certificate is a subkey of one of these, with its bytes
// in the value "Blob".
constexpr std::array<std::string_view, 4> kMachineStores = {
    R"(SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates)",
    R"(SOFTWARE\Microsoft\SystemCertificates\CA\Certificates)",
    R"(SOFTWARE\Policies\Microsoft\SystemCertificates\Root\Certificates)",
    R"(SOFTWARE\Microsoft\EnterpriseCertificates\Root\Certificates)",
};
// Relative to one account's key under the users hive; usersHaveState puts the SID in front.
constexpr std::array<std::string_view, 2> kUserStores = {
    R"(Software\Microsoft\SystemCertificates\Root\Certificates)",
    R"(Software\Microsoft\SystemCertificates\CA\Certificates)",
};

constexpr std::string_view kLabelMachine = "система";
constexpr std::string_view kLabelUser = "пользователь Windows";
constexpr std::string_view kLabelYandex = "Яндекс Браузер (встроены)";

constexpr base::Duration kObserveDialTimeout = base::seconds(6);
constexpr base::Duration kInterceptorDialTimeout = base::seconds(5);

// The texts the name tests look at, lower-cased, in their order.
std::vector<std::string> certTexts(const netio::Certificate& c) {
  // Common names come before organisations. Interceptor returns at its first hit, so this order
  // decides which product it names.
  std::vector<std::string> out;
  out.push_back(base::ToLower(c.subject_cn));
  out.push_back(base::ToLower(c.issuer_cn));
  for (const auto& o : c.subject_org) out.push_back(base::ToLower(o));
  for (const auto& o : c.issuer_org) out.push_back(base::ToLower(o));
  return out;
}

bool blobHasState(const std::vector<uint8_t>& blob) {
  // The length is given explicitly, so zero bytes inside the blob do not end the search.
  std::string_view b(reinterpret_cast<const char*>(blob.data()), blob.size());
  for (std::string_view p : kStateBlobPatterns) {
    if (b.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool IsStateCert(const netio::Certificate* c) {
  if (c == nullptr) return false;
  // Each text is tested by itself: a name split between the subject and the issuer does not count.
  for (const auto& text : certTexts(*c)) {
    for (std::string_view name : kStateNames) {
      if (text.find(name) != std::string::npos) return true;
    }
  }
  return false;
}

std::string Interceptor(const netio::Certificate* c) {
  if (c == nullptr) return "";
  // Texts are the outer loop, so an earlier text beats an earlier table row: the subject "AdGuard
  // Personal CA" wins over the issuer organisation "Doctor Web", although Dr.Web stands first in
  // the table.
  for (const auto& text : certTexts(*c)) {
    for (const auto& p : kInterceptors) {
      if (text.find(p.pattern) != std::string::npos) return std::string(p.name);
    }
  }
  return "";
}

base::Status VerifyConnection(const netio::ConnectionState& cs) {
  // A verified chain ends in the root from the local store, which servers commonly do not send.
  // One matching certificate in any chain refuses the connection, even if another chain has none.
  for (const auto& chain : cs.verified_chains) {
    for (const auto& c : chain) {
      if (IsStateCert(&c)) return base::Fail(ErrStateCert);
    }
  }
  // Covers connections made with verification off, where the certificates the peer sent are what
  // there is to check.
  for (const auto& c : cs.peer_certificates) {
    if (IsStateCert(&c)) return base::Fail(ErrStateCert);
  }
  return base::Ok();
}

netio::TLSConfig Config(const netio::TLSConfig* base) {
  netio::TLSConfig cfg = base ? *base : netio::TLSConfig{};
  // Taken by value into the lambda, so the result does not depend on base staying alive.
  auto own = cfg.verify_connection;
  cfg.verify_connection = [own](const netio::ConnectionState& cs) -> base::Status {
    // A failure of the base's check is returned unchanged and ends the matter; its success does
    // not skip the check below.
    if (own) RETURN_IF_ERROR(own(cs));
    return VerifyConnection(cs);
  };
  return cfg;
}

bool regHasState(win::Registry& reg, win::Hive hive, const std::string& key) {
  auto store = win::OpenScopedKey(reg, hive, key, win::kKeyEnumerateSubKeys);
  // A store that is absent or cannot be opened counts as holding nothing, so false does not prove
  // that the authority is missing.
  if (!store) return false;
  std::vector<std::string> names;
  if (reg.EnumSubKeys((*store)->get(), &names) != win::kNoError) return false;
  for (const auto& name : names) {
    auto cert = win::OpenScopedKey(reg, hive, key + "\\" + name, win::kKeyQueryValue);
    // One unreadable certificate key must not hide the ones after it.
    if (!cert) continue;
    auto blob = win::BinaryValue(reg, (*cert)->get(), "Blob");
    if (blob && blobHasState(*blob)) return true;
  }
  return false;
}

bool machineHasState(win::Registry& reg) {
  for (std::string_view key : kMachineStores) {
    if (regHasState(reg, win::Hive::kLocalMachine, std::string(key))) return true;
  }
  return false;
}

bool usersHaveState(win::Registry& reg) {
  // The empty path opens the root of the hive, whose subkeys are the loaded accounts.
  auto users = win::OpenScopedKey(reg, win::Hive::kUsers, "", win::kKeyEnumerateSubKeys);
  if (!users) return false;
  std::vector<std::string> sids;
  if (reg.EnumSubKeys((*users)->get(), &sids) != win::kNoError) return false;
  for (const auto& sid : sids) {
    // Loaded profiles of ordinary accounts; not their classes hives.
    if (!sid.starts_with("S-1-5-21-") || sid.ends_with("_Classes")) continue;
    for (std::string_view key : kUserStores) {
      if (regHasState(reg, win::Hive::kUsers, sid + "\\" + std::string(key))) return true;
    }
  }
  return false;
}

bool yandexInstalled(win::Environment& env, win::FileSystem& fs) {
  constexpr std::string_view tail = R"(Yandex\YandexBrowser\Application\browser.exe)";
  // Requires a regular file, so a folder with the program's name does not count.
  auto isFile = [&](const std::string& path) {
    auto fi = fs.Stat(path);
    return fi && fi->regular;
  };
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    std::string dir = env.Get(var);
    // An unset variable is skipped; joined with an empty folder, the path would no longer start at
    // a drive.
    if (!dir.empty() && isFile(win::JoinPath(dir, tail))) return true;
  }
  std::string drive = env.Get("SystemDrive");
  if (drive.empty()) drive = "C:";
  // The star stands for each user's folder: with drive E: this looks under
  // E:\Users\*\AppData\Local.
  std::string pattern = win::JoinPath(drive + "\\Users\\*\\AppData\\Local", tail);
  for (const auto& path : win::Glob(fs, pattern)) {
    if (isFile(path)) return true;
  }
  return false;
}

std::vector<std::string> storesWith(win::Registry& reg, win::Environment& env,
                                    win::FileSystem& fs) {
  std::vector<std::string> out;
  // The three searches are independent: one that finds or can open nothing leaves the others'
  // labels in place.
  if (machineHasState(reg)) out.emplace_back(kLabelMachine);
  if (usersHaveState(reg)) out.emplace_back(kLabelUser);
  if (yandexInstalled(env, fs)) out.emplace_back(kLabelYandex);
  return out;
}

std::vector<std::string> Stores() {
  return storesWith(win::SystemRegistry(), win::SystemEnvironment(), win::SystemFileSystem());
}
std::vector<std::string> SystemStateCA() { return Stores(); }

std::vector<std::string> SiteCertHosts() {
  return {JUX_SITE_HOST, "www.google.com", "www.youtube.com"};
}

std::string observeAddress(std::string_view host, std::string_view port) {
  // The host comes without a port, so a colon marks an IPv6 literal. Pass it without brackets, or
  // it would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

Observation observeAt(const base::Context& ctx, std::string_view host, std::string_view port) {
  Observation o;
  o.host = std::string(host);
  netio::TLSConfig cfg;
  cfg.server_name = std::string(host);
  // The chain is to be read, not trusted, and no request is sent over the connection. The
  // configuration does not go through Config, whose check would end the handshake before state
  // could be set.
  cfg.insecure_skip_verify = true;
  // The timeout is given to the dialer alone; the handshake below receives just ctx.
  auto raw = netx::Dialer(kObserveDialTimeout)(ctx, "tcp", observeAddress(host, port));
  if (!raw) {
    o.error = raw.error().Message();
    return o;
  }
  auto tls = netio::TLSClient(ctx, std::move(*raw), cfg);
  if (!tls) {
    o.error = tls.error().Message();
    return o;
  }
  netio::TLSConn& conn = **tls;
  const auto& peers = conn.State().peer_certificates;
  if (!peers.empty()) {
    // TLS sends the server's own certificate first, so this is the issuer of the host's
    // certificate, not of an intermediate.
    const auto& leaf = peers.front();
    o.issuer =
        leaf.issuer_org.empty() ? leaf.issuer_cn : leaf.issuer_org.front() + " / " + leaf.issuer_cn;
  }
  // Looks at the whole chain, so an intermediate of the authority sets state even if the leaf's
  // own names do not match.
  for (const auto& c : peers) {
    if (IsStateCert(&c)) o.state = true;
  }
  (void)conn.Close();
  return o;
}

Observation Observe(const base::Context& ctx, std::string_view host) {
  return observeAt(ctx, host, "443");
}

base::Result<std::string> ObserveInterceptor(const base::Context& ctx, std::string_view address,
                                             std::string_view serverName) {
  netio::TLSConfig cfg;
  cfg.server_name = std::string(serverName);
  cfg.insecure_skip_verify = true;
  // Unlike observeAt, address already contains the port, and a failure is returned as an error. An
  // empty product therefore means that the handshake succeeded and no certificate matched.
  ASSIGN_OR_RETURN(auto raw, netx::Dialer(kInterceptorDialTimeout)(ctx, "tcp", address));
  ASSIGN_OR_RETURN(netio::TLSConnPtr conn, netio::TLSClient(ctx, std::move(raw), cfg));
  netio::TLSConn& tls = *conn;
  std::string product;
  for (const auto& c : tls.State().peer_certificates) {
    product = Interceptor(&c);
    if (!product.empty()) break;
  }
  (void)tls.Close();
  return product;
}

}  // namespace jux::trust
