/*
 * Finds out which security products are installed, whether Dr.Web is active, and which product
 * sits in a TLS connection. Product names come from a PowerShell query to the Security Center, and
 * Dr.Web is also looked up through its Windows services, so that it is noticed when the query
 * fails or omits it. Service checks answer false on any failure instead of reporting an error. A
 * separate walk over profiles hands their TLS targets to a caller's probe until one names a
 * product, and the advice functions turn a product name and a program path into Russian
 * instructions for the user.
 */
#include <set>

#include <fmt/format.h>

#include "internal/netrepair/netrepair.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"
#include "lib/win/service_manager.h"

namespace jux::netrepair {

namespace {

// Kept in lower case because they are searched for in a lowered copy of the name. They are plain
// substrings: the dot matches just a dot, hence the separate spellings.
constexpr std::string_view kDrWebPatterns[] = {"dr.web", "drweb", "dr web", "доктор веб"};
constexpr const char* kDrWebServices[] = {"DrWebNetFilter", "DrWebFwSvc", "DrWebAVService"};

// A service manager handle closed when it goes out of scope.
class ScopedService {
 public:
  explicit ScopedService(win::ServiceManager& scm) : scm_(scm) {}
  ~ScopedService() {
    // The handle stays invalid when the open call failed, and then there is nothing to close.
    if (h_ != win::kInvalidScHandle) scm_.CloseServiceHandle(h_);
  }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;
  // The open call writes the handle here. A second open through the same object would overwrite
  // the first handle without closing it.
  win::ScHandle* out() { return &h_; }
  win::ScHandle get() const { return h_; }

 private:
  win::ServiceManager& scm_;
  win::ScHandle h_ = win::kInvalidScHandle;
};

// A service that cannot be opened or queried counts as not running, and so does one that is paused
// or still starting.
bool runningIn(win::ServiceManager& scm, win::ScHandle manager, const char* name) {
  ScopedService svc(scm);
  if (scm.OpenService(manager, name, win::kServiceQueryStatus, svc.out()) != win::kNoError) {
    return false;
  }
  win::ServiceStatus status;
  if (scm.QueryServiceStatus(svc.get(), &status) != win::kNoError) return false;
  return status.currentState == win::kServiceRunning;
}

}  // namespace

// Returns the first matching name in list order, trimmed but in its original spelling, or an empty
// string when none matches.
std::string DrWebProduct(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string lower = base::ToLower(name);
    for (auto p : kDrWebPatterns) {
      if (lower.find(p) != std::string::npos) return std::string(base::TrimSpace(name));
    }
  }
  return "";
}

std::vector<std::string> WithDrWebService(std::vector<std::string> names, bool serviceRuns) {
  // The generic name is added just when the list has no Dr.Web entry yet, so the product is not
  // listed twice.
  if (serviceRuns && DrWebProduct(names).empty()) names.push_back(kDrWebServiceName);
  return names;
}

bool serviceRunning(const std::string& name) {
  win::ServiceManager& scm = win::SystemServiceManager();
  ScopedService manager(scm);
  if (scm.OpenSCManager(win::kScManagerConnect, manager.out()) != win::kNoError) return false;
  return runningIn(scm, manager.get(), name.c_str());
}

bool drWebServiceRunning() {
  win::ServiceManager& scm = win::SystemServiceManager();
  ScopedService manager(scm);
  if (scm.OpenSCManager(win::kScManagerConnect, manager.out()) != win::kNoError) return false;
  // One running service is enough, and a single manager connection serves all the lookups.
  for (const char* name : kDrWebServices) {
    if (runningIn(scm, manager.get(), name)) return true;
  }
  return false;
}

bool DrWebRunning() { return drWebServiceRunning(); }

bool DrWebFirewallRunning() { return serviceRunning("DrWebFwSvc"); }

base::Result<std::vector<std::string>> SecurityProducts(const base::Context& ctx) {
  PSResult run = ps(ctx,
                    "Get-CimInstance -Namespace root/SecurityCenter2 -ClassName AntiVirusProduct "
                    "-ErrorAction Stop | ForEach-Object { $_.displayName }");
  bool drWeb = drWebServiceRunning();
  // A running Dr.Web service is the answer the callers need even when the
  // Security Center cannot be asked.
  if (run.err) {
    if (!drWeb) return base::Fail(run.err);
    return std::vector<std::string>{kDrWebServiceName};
  }
  std::vector<std::string> names;
  // One display name per line; trimming also removes the carriage return that Windows output puts
  // before the newline.
  for (const auto& line : base::Split(run.out, "\n")) {
    std::string_view name = base::TrimSpace(line);
    if (!name.empty()) names.emplace_back(name);
  }
  return WithDrWebService(std::move(names), drWeb);
}

std::string DrWebExclusionAdvice(const std::string& exePath) {
  return fmt::format(
      "В Dr.Web → «Центр безопасности → Исключения → Приложения» выберите {}, включите "
      "исключение для SpIDer Guard, SpIDer Gate и SpIDer Mail, а также пункты «Независимо от "
      "наличия цифровой подписи», «Любой трафик» и «По всем IP-адресам и портам». Если "
      "установлен брандмауэр Dr.Web, в «Файлы и сеть → Брандмауэр → Правила для приложений» "
      "задайте тому же juxd.exe «Разрешать все» и «Запуск сетевых приложений → Разрешать», "
      "затем перезагрузите компьютер",
      exePath);
}

std::string InterceptAdvice(const std::string& product, const std::string& exePath) {
  std::string first = fmt::format(
      "{} расшифровывает соединение с сервером JUX и подставляет свой сертификат — защищённый "
      "протокол такое соединение рвёт.",
      product);
  // The comparison is exact: "dr.web" gets the general advice below, not the Dr.Web steps.
  if (product == "Dr.Web") return first + " " + DrWebExclusionAdvice(exePath);
  return fmt::format(
      "{} Добавьте {} в исключения проверки защищённых (HTTPS) соединений в {} или выключите там "
      "проверку зашифрованного трафика",
      first, exePath, product);
}

// The limit counts probes, not profiles. With a limit of 3, five profiles sharing one target cost
// one probe, and profiles without a TLS target cost none. An empty result means that no probe
// named a product, not that every profile was tried.
std::string FirstInterceptor(const base::Context& ctx, const std::vector<core::Profile>& profiles,
                             int limit, const InterceptProbe& probe) {
  std::set<std::pair<std::string, std::string>> probed;
  for (const auto& p : profiles) {
    if (limit <= 0 || ctx.Done()) break;
    auto target = core::TLSTarget(p);
    if (!target) continue;
    // The server name belongs to the key, so one address with two names is probed twice.
    if (!probed.insert({target->hostPort, target->serverName}).second) continue;
    limit--;
    auto product = probe(ctx, target->hostPort, target->serverName);
    // A failed probe or an empty answer moves on to the next profile.
    if (product && !product->empty()) return *product;
  }
  return "";
}

}  // namespace jux::netrepair
