// Path health checks: ordinary HTTPS requests whose connections are dialled
// through the transport, so a check passes only when traffic really flows.
// Check asks one page, CheckAny races the check pages 700 ms apart and takes
// the first that passes, CheckBulk downloads a number of bytes with a limit
// on stalls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/transport/transport.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/netio/tls.h"

namespace jux::transport {

inline constexpr base::Duration kCheckLimit = base::seconds(8);
inline constexpr base::Duration kStagger = base::milliseconds(700);
inline constexpr size_t kCheckBodyBytes = 4096;
inline constexpr int kHealthPort = 8770;

// Where the checks go and on which clock; the defaults are the public pages
// and real time. Tests point them at loopback servers and a manual clock.
struct CheckEnv {
  std::vector<std::string> pages;  // public check pages, tried in this order
  std::string bulkURL;             // the download-speed endpoint, without query
  int healthPort = kHealthPort;
  netio::TLSConfig tls;  // roots; server_name follows each page's host
  base::Clock* clock = nullptr;
  // Told the running count after each read of CheckBulk (tests).
  std::function<void(int64_t got)> onBulkRead;

  base::Clock& Clock() const { return clock ? *clock : base::RealClock(); }
};
const CheckEnv& DefaultCheckEnv();

// One page; a limit of 0 means 8 s.
Result Check(const base::Context& ctx, Transport& t, std::string_view page, base::Duration limit,
             const CheckEnv& env = DefaultCheckEnv());

// The first page of the race to pass, or the first page's failure. The limit
// is per page. It returns as soon as a page passes: the checks still running
// end on their own through the cancelled race, and from then on reach
// neither t nor env's clock; the process's exit waits for them.
Result CheckAny(const base::Context& ctx, Transport& t, base::Duration limit,
                const CheckEnv& env = DefaultCheckEnv());
// Cancels the races under way and waits for every check of every race, those
// that outlived theirs included; a later race fails at once. Runs at exit.
void StopChecks();

// The node hosts whose health pages join the race: names only, each once.
void SetHealthHosts(const std::vector<std::string>& hosts);
std::vector<std::string> HealthHosts();

// The pages of one race: the public ones, then one node's health page when
// node hosts are known.
std::vector<std::string> racePages(const CheckEnv& env);
// "https://host:8770/generate_204", a host with a colon in brackets.
std::string healthPage(std::string_view host, int port = kHealthPort);

struct BulkResult {
  int64_t Got = 0;
  int64_t Want = 0;
  bool Stalled = false;
  base::Duration Took{};
  base::Error Err;
};

// Downloads want bytes through the path. A stall longer than stall ends it
// with Stalled set and no error; total bounds the whole download.
BulkResult CheckBulk(const base::Context& ctx, Transport& t, int64_t want, base::Duration stall,
                     base::Duration total, const CheckEnv& env = DefaultCheckEnv());

}  // namespace jux::transport
