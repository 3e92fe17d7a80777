// The process-wide logger: no levels, one line per call. Each line goes to the
// current output (standard error, or a file) with the date and time to the
// microsecond (no prefix when JOURNAL_STREAM is set, since the journal stamps
// lines itself), and to a ring of the last 500 lines, each led by
// hours:minutes:seconds.milliseconds. A filter can drop lines before both.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error.h"

namespace base {

void LogLine(std::string_view line);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

namespace logging {

constexpr size_t kRingSize = 500;

// Sends lines to f (not owned; nullptr restores standard error).
void SetOutput(FILE* f);
// Appends lines to the file at path (created 0600); replaces the current output.
Status SetOutputFile(const std::string& path);
// Lines for which filter returns false are dropped; nullptr removes it.
void SetFilter(std::function<bool(std::string_view)> filter);
// The ring's lines, oldest first.
std::vector<std::string> Ring();
void ClearRing();
// Overrides JOURNAL_STREAM detection (tests).
void SetJournalMode(bool on);

}  // namespace logging
}  // namespace base
