// SHA-256 of bytes, as the site writes digests: lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string SHA256Hex(std::string_view data);

}  // namespace base
