// The type of a body whose type is not declared, by the WHATWG MIME Sniffing
// standard: its rules for identifying
// an unknown MIME type, with the sniff-scriptable flag set as it is for an
// ordinary fetch.
#pragma once

#include <string>
#include <string_view>

namespace netio {

// The standard reads no more than this much of a resource.
inline constexpr size_t kSniffLen = 512;

// A MIME type for data, looking at its first kSniffLen bytes; text types
// carry their charset ("text/plain; charset=utf-8"). Anything not
// recognised is "text/plain; charset=utf-8" without binary bytes, else
// "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace netio
