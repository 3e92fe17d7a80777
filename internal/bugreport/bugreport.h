// Bug reports: the record sent to the site, the redaction every line passes
// through before it leaves the machine, the plain text the user can copy,
// and the crash file the process's fatal-error output goes to.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace jux::bugreport {

// The report as the site receives it; the key order is the site's.
struct Report {
  base::Time At{};  // local time with its offset and fraction
  std::string Text;
  std::string Contact;
  std::string Version;
  std::string Platform;
  std::string OS;
  std::string Model;
  // "state", "reason", "detail", "profile", "protocol", "transport",
  // "network": all seven or none.
  std::map<std::string, std::string> State;
  std::vector<std::string> Doctor;
  std::vector<std::string> Logs;
  std::vector<std::string> Crash;
  std::string Settings;
  template <class F>
  void Fields(F& f) {
    f.Record("Report")
        .Put("at", At, base::kTimeLocal)
        .Put("text", Text)
        .Opt("contact", Contact)
        .Put("version", Version)
        .Put("platform", Platform)
        .Opt("os", OS)
        .Opt("model", Model)
        .Opt("state", State)
        .Opt("doctor", Doctor)
        .Opt("logs", Logs)
        .Opt("crash", Crash)
        .Opt("settings", Settings);
  }
};

// The report as plain text: heading and time (to the second, local), the
// description, contact, version line, settings, then the state, findings,
// crash and log sections that have content.
std::string Render(const Report& r);

// One line with every redaction rule applied in order.
std::string Sanitize(std::string_view line);
// The last max lines (all when max <= 0 or not less than their number),
// each sanitized; lines itself is left as it was.
std::vector<std::string> SanitizeLines(const std::vector<std::string>& lines, int max);
// text split at every "\n", the first max pieces (all when max <= 0),
// each sanitized; nothing for an empty text.
std::vector<std::string> CrashLines(std::string_view text, int max);

// The proxy engine's log phrases after which a destination follows.
extern const std::vector<std::string> kDestinationPhrases;

// Opens path for appending (created 0600) and makes it where the process's
// fatal-error report goes; the report keeps a descriptor of its own, so the
// file may be cut while the process runs.
base::Status WatchCrashes(const std::string& path);
// The crash file's last 65,536 bytes, trimmed; empty when missing,
// unreadable or empty.
std::string PendingCrash(const std::string& path);

}  // namespace jux::bugreport
