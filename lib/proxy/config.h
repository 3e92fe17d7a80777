// The engine's configuration: one JSON document with "log", "policy",
// "inbounds", "outbounds", "routing" and "dns". LoadConfig checks the whole
// document at once, so that a feature this engine cannot speak (Hysteria2,
// XTLS, HTTP/3, ...) is refused here with
// the key named, not at the first connection. Keys that change nothing here
// (comments, settings of features not written by anyone) are passed over.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/proxy/address.h"
#include "lib/proxy/finalmask.h"
#include "lib/proxy/kcp.h"

namespace proxy {

// Log levels, most verbose first; kNone logs nothing.
enum class LogLevel { kDebug, kInfo, kWarning, kError, kNone };

struct LogConfig {
  LogLevel level = LogLevel::kWarning;
};

// Time limits and buffers of one user level.
struct PolicyLevel {
  base::Duration handshake = base::seconds(4);
  base::Duration connIdle = base::seconds(300);
  base::Duration uplinkOnly = base::seconds(2);    // after the download ended
  base::Duration downlinkOnly = base::seconds(5);  // after the upload ended
  size_t bufferSize = 32 * 1024;                   // bytes per direction of a relay
};

struct PolicyConfig {
  std::map<uint32_t, PolicyLevel> levels;
  PolicyLevel ForLevel(uint32_t level) const;
};

struct SniffingConfig {
  bool enabled = false;
  bool http = false;  // destOverride "http"
  bool tls = false;   // destOverride "tls"
  bool quic = false;  // destOverride "quic"
  bool routeOnly = false;
  std::vector<std::string> domainsExcluded;
};

struct SocksAccount {
  std::string user;
  std::string pass;
};

struct InboundConfig {
  std::string tag;
  std::string protocol;  // "socks"
  std::string listen = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port (tests)
  bool udp = false;
  std::vector<SocksAccount> accounts;  // empty: no authentication
  std::string udpReplyIp;              // "ip": the address named in UDP ASSOCIATE replies
  uint32_t userLevel = 0;
  SniffingConfig sniffing;
};

struct SockoptConfig {
  std::string iface;             // SO_BINDTODEVICE
  uint32_t mark = 0;             // SO_MARK
  std::string dialerProxy;       // tag of the outbound that carries this one's connections
  int tcpKeepAliveIdle = 0;      // seconds; 0 leaves the system's value
  int tcpKeepAliveInterval = 0;  // seconds
  bool tcpNoDelay = true;
};

struct TLSConfig {
  std::string serverName;
  bool allowInsecure = false;
  std::vector<std::string> alpn;
  // PEM texts of certificates to trust in addition to the system's.
  std::vector<std::string> trustedCertificates;
  // Hex SHA-256 digests of certificates; when set, the server must present
  // one of them and the chain is not checked otherwise.
  std::vector<std::string> pinnedPeerCertSha256;
  // A browser shape for our own TLS 1.3 client ("chrome", ...); empty:
  // OpenSSL's own hello.
  std::string fingerprint;
  // Names the server's certificate must hold in place of serverName (which
  // is still sent as SNI); any one of them will do.
  std::vector<std::string> verifyPeerCertByName;
  // "enableSessionResumption": tickets of one server are offered again to it
  // (same name, ALPN and trust). On unless set to false.
  bool sessionResumption = true;
};

// "realitySettings" of a client.
struct RealityConfig {
  std::string serverName;             // SNI; the server address when empty
  std::array<uint8_t, 32> publicKey{};  // the server's X25519 key
  std::array<uint8_t, 8> shortId{};
  std::string fingerprint = "chrome";
  std::string spiderX;
};

struct WebSocketConfig {
  std::string path = "/";
  std::string host;  // the Host header; the server address when empty
  std::map<std::string, std::string> headers;
  size_t maxEarlyData = 0;
  std::string earlyDataHeaderName;
};

// The HTTP/2 transport ("h2", "http"): one stream per connection, shared
// HTTP/2 connections per server.
struct HTTPConfig {
  std::vector<std::string> host;  // one picked at random per request
  std::string path = "/";
  std::string method = "PUT";
  std::map<std::string, std::vector<std::string>> headers;
  int readIdleTimeout = 0;  // seconds without a frame before a health PING; 0: off
  int healthCheckTimeout = 15;
};

// The gRPC transport ("grpc", "gun").
struct GRPCConfig {
  std::string serviceName;
  bool multiMode = false;
  std::string authority;
  int idleTimeout = 0;  // seconds; 0: no keep-alive PINGs
  int healthCheckTimeout = 20;
  bool permitWithoutStream = false;
  int initialWindowsSize = 0;  // 0: the library's default
  std::string userAgent;
};

// The XHTTP transport ("xhttp", "splithttp"; xhttp.h). Ranges are drawn
// once per proxied connection.
struct XHTTPConfig {
  std::string host;           // empty: the TLS or REALITY server name, else the server
  std::string path = "/";     // always ends in "/"
  std::string query;          // the query written in "path", kept on every request
  std::string mode = "auto";  // "auto", "packet-up", "stream-up" or "stream-one"
  std::vector<std::pair<std::string, std::string>> headers;
  Int32Range xPaddingBytes{100, 1000};
  bool noGRPCHeader = false;
  Int32Range scMaxEachPostBytes{1000000, 1000000};  // bytes per upload POST
  Int32Range scMinPostsIntervalMs{30, 30};          // pause between upload POSTs
  Int32Range scMaxConcurrentPosts{100, 100};        // upload POSTs in flight at once
};

struct StreamConfig {
  std::string network = "tcp";    // "tcp", "ws", "kcp", "h2", "grpc", "xhttp" or "hysteria"
  std::string security = "none";  // "none", "tls" or "reality"
  TLSConfig tls;
  RealityConfig reality;
  WebSocketConfig ws;
  HTTPConfig http;
  GRPCConfig grpc;
  XHTTPConfig xhttp;
  SockoptConfig sockopt;
  FinalMaskConfig finalmask;
  KcpConfig kcp;
  nlohmann::json hysteria;  // "hysteriaSettings" as written; the outbound checks it
};

struct OutboundConfig;
class Outbound;
struct OutboundEnv;
// Builds a running outbound from its checked configuration (see outbound.h).
using OutboundBuilder =
    std::function<base::Result<std::unique_ptr<Outbound>>(const OutboundEnv& env)>;

// Multiplexing of an outbound's streams over shared connections.
struct MuxConfig {
  bool enabled = false;
  int concurrency = 8;       // streams per connection; below 1: TCP not multiplexed
  int xudpConcurrency = 16;  // UDP associations per connection; below 1: not multiplexed
  std::string xudpProxyUDP443 = "reject";  // UDP to port 443: "reject", "allow" or "skip"
};

struct OutboundConfig {
  std::string tag;
  std::string protocol;
  nlohmann::json settings;  // the protocol's own settings, as written
  StreamConfig stream;
  MuxConfig mux;
  std::string sendThrough;
  OutboundBuilder build;  // set by the protocol's parser at load
};

// One routing rule; every condition that is present must hold.
struct RuleConfig {
  std::vector<std::string> domains;  // "full:", "domain:", "keyword:", "regexp:", plain
  std::vector<std::string> ips;      // CIDR, IP, "geoip:private", "geoip:!private"
  std::string port;                  // "53", "1000-2000", "53,443"
  std::string sourcePort;
  std::vector<std::string> sourceIps;
  std::string network;  // "tcp", "udp", "tcp,udp"
  std::vector<std::string> inboundTags;
  std::vector<std::string> protocols;  // sniffed: "http", "tls", "quic"
  std::vector<std::string> users;
  std::string outboundTag;
  std::string balancerTag;
  std::string ruleTag;
};

struct BalancerConfig {
  std::string tag;
  std::vector<std::string> selector;  // prefixes of outbound tags
  std::string strategy = "random";    // "random" or "roundRobin"
  std::string fallbackTag;
};

struct RoutingConfig {
  std::string domainStrategy = "AsIs";  // "AsIs", "IPIfNonMatch", "IPOnDemand"
  std::vector<RuleConfig> rules;
  std::vector<BalancerConfig> balancers;
};

struct DNSServerConfig {
  std::string address;  // "localhost" (the system resolver) or an IP
  uint16_t port = 53;
  bool tcp = false;  // "tcp://" servers
  std::vector<std::string> domains;
  std::vector<std::string> expectIPs;
  bool skipFallback = false;
};

struct DNSConfig {
  std::map<std::string, std::vector<std::string>> hosts;  // name -> IPs or another name
  std::vector<DNSServerConfig> servers;
  std::string queryStrategy = "UseIP";  // "UseIP", "UseIPv4", "UseIPv6"
  std::string tag;                      // inbound tag that routing sees on queries
  bool disableCache = false;
  bool disableFallback = false;
};

struct Config {
  LogConfig log;
  PolicyConfig policy;
  std::vector<InboundConfig> inbounds;
  std::vector<OutboundConfig> outbounds;  // the first is the default route
  RoutingConfig routing;
  DNSConfig dns;

  const OutboundConfig* FindOutbound(std::string_view tag) const;
};

// Parses and checks the document. Errors begin "proxy: " and name the key,
// e.g. "proxy: outbounds[0].streamSettings.security: \"reality\" is not supported".
base::Result<Config> LoadConfig(std::string_view json);

}  // namespace proxy
