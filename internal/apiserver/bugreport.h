// "/api/bugreport": the user's description turned into a redacted report,
// sent to the site through the service's hook and always handed back as
// text. The route owns none of what it is given and asks each per request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/apiserver/logring.h"
#include "internal/apiserver/server.h"
#include "internal/apiserver/status.h"
#include "internal/bugreport/bugreport.h"
#include "lib/base/context.h"
#include "lib/base/json.h"

namespace jux::apiserver {

// What the service hands the route; any part may be unset.
struct BugDeps {
  std::string Version;
  std::string Platform;
  LogRing* Ring = nullptr;
  std::function<apiserver::Status()> Status;
  std::function<std::vector<std::string>(const base::Context&)> Doctor;
  std::function<base::Result<std::string>(const base::Context&, const bugreport::Report&)> Send;
  std::string CrashFile;
};

struct BugRequest {
  std::string Text;
  std::string Contact;
  std::optional<bool> Logs;  // absent counts as true
  std::string Crash;         // crash output the client adds
  bool Dismiss = false;
  template <class F>
  void Fields(F& f) {
    f.Record("BugRequest")
        .Opt("text", Text)
        .Opt("contact", Contact)
        .Opt("logs", Logs)
        .Opt("crash", Crash)
        .Opt("dismiss", Dismiss);
  }
};

struct BugResult {
  bool Sent = false;
  std::string ID;
  std::string Error;
  std::string Report;
  template <class F>
  void Fields(F& f) {
    f.Record("BugResult").Put("sent", Sent).Opt("id", ID).Opt("error", Error).Put("report", Report);
  }
};

// The largest request body the route reads.
inline constexpr size_t kBugBodyLimit = 256 << 10;
// One limit over building (the doctor's checks) and sending.
inline constexpr base::Duration kBugLimit = std::chrono::seconds(90);
inline constexpr int kBugLogLines = 400;
inline constexpr int kBugCrashLines = 200;

bugreport::Report BuildBugReport(const base::Context& ctx, const BugDeps& deps,
                                 const BugRequest& req);

netio::Handler HandleBugReport(BugDeps deps);

// Installs "/api/bugreport" (POST) behind Guard(token). ring, when given,
// must outlive the router.
void RegisterBugReport(
    netio::ServeMux& mux, TokenFunc token, std::string version, std::string platform, LogRing* ring,
    std::function<apiserver::Status()> status,
    std::function<std::vector<std::string>(const base::Context&)> doctor,
    std::function<base::Result<std::string>(const base::Context&, const bugreport::Report&)> send,
    std::string crashFile);

}  // namespace jux::apiserver
