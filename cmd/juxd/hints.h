// Advice appended to a failure when the cause is likely on the user's own
// machine (a security product filtering or decrypting traffic), and the two
// cached answers of whether Dr.Web's network services and firewall run.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/profile.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace jux::juxd {

// Each hint keeps err findable by base::Is and only appends "; " and advice;
// a nil err stays nil. The hints run on limits of their own that the
// caller's cancellation does not end, so a hint is still worked out for a
// caller whose context has already ended.

// Dr.Web's network-filter advice when Dr.Web is installed (3 s).
base::Error withOSNetworkHint(const base::Context& ctx, const base::Error& err);
base::Error drWebNetworkHint(const base::Error& err, const std::string& product,
                             const std::string& exePath);
std::string drWebNetworkAdvice(const std::string& product, const std::string& exePath);
// The TLS-interception advice when a security product shows its own
// certificate for one of the candidates' nodes (6 s, at most 3 probes), else
// withOSNetworkHint.
base::Error interceptHint(const base::Context& ctx, const base::Error& err,
                          const std::vector<core::Profile>& candidates);
// interceptHint only for the selection's "no path answered" while Dr.Web's
// network services run; any other failure unchanged.
base::Error connectHint(const base::Context& ctx, const base::Error& err,
                        const std::vector<core::Profile>& candidates);

// Whether Dr.Web's network services run, looked at most once a minute.
bool drWebRunning();
// "Dr.Web" while Dr.Web's firewall (which asks the user about new
// connections) runs, else ""; looked at most once a minute.
std::string osFirewallAsk();

// A yes-or-no answer of the system that is looked at again only when more
// than 60 s passed since the last look. Safe for use from several tasks; at
// most one look runs at a time.
class CachedAnswer {
 public:
  // onLine is logged when an answer turns from false (or unset) to true.
  CachedAnswer(std::function<bool()> look, std::string onLine);
  bool Get();
  // Tests: the clock, the look, and forgetting the stored answer.
  void SetClock(base::Clock* clock);
  void SetLook(std::function<bool()> look);
  void Reset();

 private:
  std::mutex mu_;  // guards everything below; held across the look
  std::function<bool()> look_;
  std::string onLine_;
  base::Clock* clock_ = nullptr;
  bool known_ = false;
  bool value_ = false;
  base::Time at_{};
};
CachedAnswer& drWebServicesAnswer();
CachedAnswer& drWebFirewallAnswer();

// The path of the service's own program, "" when it cannot be found.
std::string ownProgramPath();

}  // namespace jux::juxd
