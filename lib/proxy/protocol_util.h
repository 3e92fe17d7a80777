// Pieces the protocol outbounds share: their server's address from the
// settings, and destination addresses in the two wire forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/proxy/address.h"

namespace proxy {

// An error about one setting: "proxy: <where>: <what>", where naming the
// setting's path ("outbounds[0].settings.port").
base::Error SettingError(std::string_view where, std::string_view what);
// The path of member k of the object at where ("" for the document itself).
std::string SettingPath(std::string_view where, std::string_view k);
// Member k of obj; null when absent or JSON null.
const nlohmann::json* SettingMember(const nlohmann::json& obj, std::string_view k);

struct ServerAddress {
  std::string host;
  uint16_t port = 0;
};

// "address" and "port" of a server object; errors name the keys under where.
base::Result<ServerAddress> ParseServer(const nlohmann::json& obj, const std::string& where);
// The one object of a list setting ("vnext", "servers"); more are refused.
base::Result<const nlohmann::json*> OneServer(const nlohmann::json& settings, const char* key,
                                              const std::string& where);
// A text member that must be present.
base::Result<std::string> RequiredText(const nlohmann::json& obj, const char* key,
                                       const std::string& where);

// ATYP (1 IPv4, 3 domain, 4 IPv6), address, port: SOCKS5, Trojan, Shadowsocks.
void PutSocksAddress(std::vector<uint8_t>& out, const Destination& d);
// Port first, then ATYP (1 IPv4, 2 domain, 3 IPv6) and address: VLESS.
void PutVlessAddress(std::vector<uint8_t>& out, const Destination& d);
// Parses a SOCKS5-form address at the start of data; the bytes it took.
std::optional<std::pair<Destination, size_t>> ParseSocksAddress(std::span<const uint8_t> data,
                                                                Network network);

}  // namespace proxy
