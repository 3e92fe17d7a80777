#include "lib/base/testing/source_dir.h"

// The path lives in this one object, so every other test object compiles
// the same in any clone and the compiler cache serves them all.
namespace testsrc {

const char* SourceDir() { return JUX_CHECKOUT_DIR; }

}  // namespace testsrc
