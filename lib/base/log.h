// The process-wide logger: no levels, one line per call. Each line goes to the
// current output (standard error, or a file) with the date and time to the
// microsecond (no prefix when JOURNAL_STREAM is set, since the journal stamps
// lines itself), and without that prefix to the writer hook when one is set.
// A filter can drop lines before both.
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

// Sends lines to f (not owned; nullptr restores standard error).
void SetOutput(FILE* f);
// Appends lines to the file at path (created 0600); replaces the current output.
Status SetOutputFile(const std::string& path);
// Lines for which filter returns false are dropped; nullptr removes it.
void SetFilter(std::function<bool(std::string_view)> filter);
// Gets every entry beside the output, in one call with the bytes the output
// gets but its prefix (the line break included), in the order of the output;
// a sink that keeps lines stamps them in its own form. nullptr removes it. It
// runs under the logger's lock: it must not log.
void SetWriter(std::function<void(std::string_view)> writer);
// What leads each line: nothing (the journal stamps lines itself), the date
// and time to the second, or to the microsecond (the default unless
// JOURNAL_STREAM is set).
enum class Prefix { kNone, kSeconds, kMicros };
void SetPrefix(Prefix p);
// Overrides JOURNAL_STREAM detection (tests): kNone when on, else kMicros.
void SetJournalMode(bool on);

}  // namespace logging
}  // namespace base
