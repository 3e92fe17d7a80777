// Hand-built IP packets for tests: IPv4 and IPv6 UDP datagrams and ICMP echo
// requests with correct checksums, so a kernel on the far side answers them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace awg::testing {

std::vector<uint8_t> UDP4(std::string_view src, std::string_view dst, uint16_t sport,
                          uint16_t dport, std::string_view payload);
std::vector<uint8_t> UDP6(std::string_view src, std::string_view dst, uint16_t sport,
                          uint16_t dport, std::string_view payload);
std::vector<uint8_t> Echo4(std::string_view src, std::string_view dst, uint16_t id, uint16_t seq);
std::vector<uint8_t> Echo6(std::string_view src, std::string_view dst, uint16_t id, uint16_t seq);

}  // namespace awg::testing
