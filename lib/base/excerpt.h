// Outside input quoted in a message, cut to a few dozen characters: a reply
// or a file can be megabytes long, and so would every error that quotes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// s itself when it is at most max bytes, else its first max bytes (cut back
// to a whole UTF-8 sequence) followed by "…".
std::string Excerpt(std::string_view s, size_t max = 40);

}  // namespace base
