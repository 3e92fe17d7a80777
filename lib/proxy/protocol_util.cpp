/*
 * Turns outbound settings into a checked server address, and converts destinations to and from
 * their wire bytes. Settings functions report a bad value as an error that carries its path, so
 * callers pass the path of the enclosing object along. Both address writers append to the caller's
 * buffer and share one host encoder, differing in type codes and in where the port goes. The
 * functions keep no state between calls.
 */
#include "lib/proxy/protocol_util.h"

namespace proxy {

base::Error SettingError(std::string_view where, std::string_view what) {
  return base::Errorf("proxy: {}: {}", where, what);
}

std::string SettingPath(std::string_view where, std::string_view k) {
  return where.empty() ? std::string(k) : fmt::format("{}.{}", where, k);
}

const nlohmann::json* SettingMember(const nlohmann::json& obj, std::string_view k) {
  auto it = obj.find(k);
  // The pointer refers into obj, so it is valid only while obj lives unchanged.
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

using json = nlohmann::json;

base::Result<const json*> OneServer(const json& settings, const char* key,
                                    const std::string& where) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_array() || it->empty())
    return base::Fail(base::Errorf("proxy: {}.{}: a list of one server is needed", where, key));
  if (it->size() > 1)
    return base::Fail(
        base::Errorf("proxy: {}.{}: only one server per outbound is supported", where, key));
  if (!(*it)[0].is_object())
    return base::Fail(base::Errorf("proxy: {}.{}[0]: must be an object", where, key));
  return &(*it)[0];
}

base::Result<std::string> RequiredText(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  // The type test must come before get, which throws on a value that is not a string. Empty text
  // counts as missing.
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty())
    return base::Fail(base::Errorf("proxy: {}.{}: is missing", where, key));
  return it->get<std::string>();
}

base::Result<ServerAddress> ParseServer(const json& obj, const std::string& where) {
  ServerAddress s;
  ASSIGN_OR_RETURN(s.host, RequiredText(obj, "address", where));
  // An IP literal is rewritten in the form IP::String gives; any other host stays as written.
  if (auto ip = IP::Parse(s.host)) s.host = ip->String();
  auto it = obj.find("port");
  // A missing port, a wrong type and text that stoll rejects all leave -1, so the range check
  // below reports them alike.
  int64_t port = -1;
  if (it != obj.end() && it->is_number_integer()) port = it->get<int64_t>();
  if (it != obj.end() && it->is_string()) {
    try {
      port = std::stoll(it->get<std::string>());
    } catch (...) {
    }
  }
  if (port < 1 || port > 65535)
    return base::Fail(base::Errorf("proxy: {}.port: a port 1 to 65535 is needed", where));
  s.port = static_cast<uint16_t>(port);
  return s;
}

namespace {
void putHostBytes(std::vector<uint8_t>& out, const Destination& d, uint8_t v4, uint8_t domain,
                  uint8_t v6) {
  if (auto ip = d.Ip()) {
    out.push_back(ip->v4 ? v4 : v6);
    out.insert(out.end(), ip->bytes.begin(), ip->bytes.begin() + static_cast<long>(ip->Len()));
  } else {
    out.push_back(domain);
    // The length has one byte, so a longer name is cut to 255 here and in the copy below, which
    // must agree.
    out.push_back(static_cast<uint8_t>(std::min<size_t>(d.host.size(), 255)));
    out.insert(out.end(), d.host.begin(),
               d.host.begin() + static_cast<long>(std::min<size_t>(d.host.size(), 255)));
  }
}
}  // namespace

void PutSocksAddress(std::vector<uint8_t>& out, const Destination& d) {
  putHostBytes(out, d, 1, 3, 4);
  out.push_back(static_cast<uint8_t>(d.port >> 8));
  out.push_back(static_cast<uint8_t>(d.port));
}

void PutVlessAddress(std::vector<uint8_t>& out, const Destination& d) {
  out.push_back(static_cast<uint8_t>(d.port >> 8));
  out.push_back(static_cast<uint8_t>(d.port));
  // For example.com:443 the result is 1, 187, 2, 11 and the eleven name bytes.
  putHostBytes(out, d, 1, 2, 3);
}

std::optional<std::pair<Destination, size_t>> ParseSocksAddress(std::span<const uint8_t> d,
                                                                Network network) {
  if (d.empty()) return std::nullopt;
  std::string host;
  size_t p = 1;
  if (d[0] == 1 || d[0] == 4) {
    IP ip;
    // Set before Len(), which depends on the family.
    ip.v4 = d[0] == 1;
    if (d.size() < p + ip.Len() + 2) return std::nullopt;
    std::memcpy(ip.bytes.data(), &d[p], ip.Len());
    p += ip.Len();
    host = ip.String();
  } else if (d[0] == 3) {
    if (d.size() < 2) return std::nullopt;
    size_t len = d[1];
    p = 2;
    // The extra 2 covers the port, so the read after the branches stays in bounds.
    if (len == 0 || d.size() < p + len + 2) return std::nullopt;
    host.assign(reinterpret_cast<const char*>(&d[p]), len);
    p += len;
  } else {
    return std::nullopt;
  }
  Destination dest;
  dest.network = network;
  dest.host = host;
  dest.port = static_cast<uint16_t>(d[p] << 8 | d[p + 1]);
  // For 1, 127, 0, 0, 1, 0, 80 p is 5, the port 80 and the count 7, where any payload starts.
  return std::pair<Destination, size_t>(dest, p + 2);
}

}  // namespace proxy
