// A program of this machine run to its end: started by its full path with
// a plain environment, given its standard input, and waited for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace win {

// What the program wrote (standard output and standard error as one) and
// its exit status (128 and the signal's number when a signal ended it).
struct ProgramOutput {
  int status = -1;
  std::string text;
};

// Runs argv (argv[0] a full path; no search, no shell) with PATH set to the
// system folders and LC_ALL=C, input as its standard input. An error only
// when it could not be started or waited for.
base::Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv,
                                       std::string_view input = {});

}  // namespace win
