// The checkout's own folder, for tests that read their testdata or start
// a peer from a script in the tree.
#pragma once

namespace testsrc {

// The absolute path of the source tree this test was built from.
const char* SourceDir();

}  // namespace testsrc

#define JUX_SOURCE_DIR (::testsrc::SourceDir())
