// What every harness shares: the entry the runner calls and a check that
// names the broken rule before it stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_ENTRY extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)

// Stops the run (the runner keeps the input) when cond is false.
#define FUZZ_CHECK(cond, what)                                               \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "fuzz: %s:%d: %s\n", __FILE__, __LINE__, (what)); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

namespace fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
