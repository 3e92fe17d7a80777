/*
 * Serves the bug report route: a request is decoded, turned into a report from the parts in
 * BugDeps, rendered to text, offered to the send hook and answered with that text whether or not
 * the send worked. RegisterBugReport fills BugDeps and moves it into the handler, so all requests
 * share one copy. The crash file is the state that outlasts a request: building reads it, and a
 * dismissal or a successful send with crash lines empties it.
 */
#include "internal/apiserver/bugreport.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "internal/apiserver/hooks.h"
#include "internal/platform/platform.h"
#include "lib/base/text.h"

namespace jux::apiserver {

namespace {

// Best effort: a file that cannot be cut changes no reply.
void cutCrashFile(const std::string& path) {
  if (path.empty()) return;
  // Without O_CREAT a missing file stays missing; O_TRUNC cuts on opening, so the file remains
  // with length zero.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// Takes more by value so that its strings can be moved out; what to already holds stays in front.
void append(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

bugreport::Report BuildBugReport(const base::Context& ctx, const BugDeps& deps,
                                 const BugRequest& req) {
  bugreport::Report r;
  r.At = base::RealClock().Now();
  r.Text = std::string(base::TrimSpace(req.Text));
  r.Contact = std::string(base::TrimSpace(req.Contact));
  r.Version = deps.Version;
  r.Platform = deps.Platform;
  const platform::Facts& facts = platform::Info();
  r.OS = facts.version;
  r.Model = facts.model;
  // Loaded once into rev, so a hook cleared between the test and the call cannot turn into a null
  // call.
  if (auto rev = SettingsRevHook.load()) r.Settings = rev();
  if (deps.Status) {
    // One call fills all seven entries, so they describe the same moment.
    apiserver::Status st = deps.Status();
    r.State = {{"state", st.State},
               {"reason", st.Reason},
               {"detail", bugreport::Sanitize(st.Detail)},
               {"profile", bugreport::Sanitize(st.Profile)},
               {"protocol", st.Protocol},
               {"transport", st.Transport},
               {"network", st.Network}};
  }
  if (!deps.CrashFile.empty())
    append(r.Crash, bugreport::CrashLines(bugreport::PendingCrash(deps.CrashFile), kBugCrashLines));
  if (!req.Crash.empty()) append(r.Crash, bugreport::CrashLines(req.Crash, kBugCrashLines));
  // A false value skips the doctor too, so its checks do not run at all.
  if (req.Logs.value_or(true)) {
    if (deps.Ring) r.Logs = bugreport::SanitizeLines(deps.Ring->Lines(kBugLogLines), kBugLogLines);
    if (deps.Doctor) r.Doctor = bugreport::SanitizeLines(deps.Doctor(ctx), 0);
  }
  return r;
}

netio::Handler HandleBugReport(BugDeps deps) {
  return [deps = std::move(deps)](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    BugRequest req;
    // Only the first value is read, and only within the limit: a value that
    // runs past it does not decode.
    bool ok = !r.body_error &&
              base::DecodeFirstJSON(std::string_view(r.body).substr(0, kBugBodyLimit), req);
    if (!ok) return WriteJSON(w, 400, Obj{{"error", "не разобрать запрос"}});
    // Tested before the text, so a dismissal needs no description.
    if (req.Dismiss) {
      cutCrashFile(deps.CrashFile);
      return WriteJSON(w, 200, BugResult{});
    }
    if (base::TrimSpace(req.Text).empty())
      return WriteJSON(w, 400, Obj{{"error", "опишите, что случилось"}});
    // Time the doctor's checks use up is lost to the send.
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kBugLimit);
    base::ScopedCancel guard(cancel);
    bugreport::Report rep = BuildBugReport(ctx, deps, req);
    BugResult res;
    res.Report = bugreport::Render(rep);
    if (deps.Send) {
      auto id = deps.Send(ctx, rep);
      if (!id) {
        // The reply stays 200 and the crash file stays full, so a later report can carry it again.
        res.Error = id.error().Message();
      } else {
        res.Sent = true;
        res.ID = *id;
        // The crash went out with this report; a later one need not repeat it.
        if (!rep.Crash.empty()) cutCrashFile(deps.CrashFile);
      }
    }
    WriteJSON(w, 200, res);
  };
}

void RegisterBugReport(
    netio::ServeMux& mux, TokenFunc token, std::string version, std::string platform, LogRing* ring,
    std::function<apiserver::Status()> status,
    std::function<std::vector<std::string>(const base::Context&)> doctor,
    std::function<base::Result<std::string>(const base::Context&, const bugreport::Report&)> send,
    std::string crashFile) {
  BugDeps deps{std::move(version), std::move(platform), ring, std::move(status), std::move(doctor),
               std::move(send),    std::move(crashFile)};
  // Guard is outermost: a GET with a wrong token gets 401, not 405.
  mux.Handle("/api/bugreport", Guard(std::move(token), postOnly(HandleBugReport(std::move(deps)))));
}

}  // namespace jux::apiserver
