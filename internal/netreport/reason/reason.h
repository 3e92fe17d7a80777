// Short machine codes for failures, carried by connection reports and timing
// records, and a ring of recently classified failures, so that a failure
// without a telling error is reported with the most common recent cause.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace jux::netreport::reason {

// The report code of a failure: the engine's reason mapped, a canonical code
// kept, else what the error or the recent failures tell, else "other" for an
// empty or "error" code and the code itself otherwise.
std::string For(std::string_view code, const base::Error& err);
// The code of an error by its kind anywhere in its chain, then by its text;
// empty for no error, a cancelled context or nothing recognised.
std::string Classify(const base::Error& err);
// A network time-out anywhere in the chain.
bool isTimeout(const base::Error& err);
// Classifies err and, when it has a code, remembers it.
void Note(const base::Error& err);
// The most frequent code of the last three minutes (the latest on a tie).
std::string Recent();

// The clock of the ring (the real clock when null); the ring starts empty
// again. For tests.
void SetClock(base::Clock* clock);

}  // namespace jux::netreport::reason
