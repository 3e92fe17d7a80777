// Connection reports: the one process-wide queue of what worked and what
// failed from which network (Default), kept in "net-reports.json" across
// restarts (at most 200 events, none older than 7 days) and sent to the site
// in one batch when the service program asks. Also the report of one connect
// or recovery attempt from its timings, the process's memory and processor
// use, and the labels of a profile's protocol and of a scout probe.
//
// A Reporter's lock guards its queue, file and pause; it is held while
// trimming and saving but never while sending, so Add from any task goes on
// during a send and its events stay behind the sent batch.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/profile.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"

namespace jux::netreport {

// One report. Classes: "connect", "connect_fail", "recover", "recover_fail",
// "scout_open", "scout_quiet", and the service program's "addr_silent",
// "fail", "stall_after_bytes", "broken".
struct Event {
  std::string Net;     // left empty here
  std::string MCCMNC;  // left empty here
  int64_t ASN = 0;     // the user's network as the site last reported it
  std::string Region;
  std::string Node;  // the path's node address
  std::string Proto;
  int64_t Port = 0;
  std::string Via;        // "direct", or "ai" for the AI exit
  std::string FromProto;  // the path used before a recovery
  std::string Class;
  int64_t Tried = 0;  // left 0 here
  std::string Reason;
  int64_t Bytes = 0;  // left 0 here
  int64_t Ms = 0;
  int64_t PrepMs = 0;
  int64_t RaceMs = 0;
  int64_t OpenMs = 0;
  int64_t MemMB = 0;
  double CPUPct = 0;
  std::string App;
  std::string At;  // UTC, RFC 3339 in whole seconds; kept as text, since a bad one must survive

  template <class F>
  void Fields(F& f) {
    f.Record("Event")
        .Opt("net", Net)
        .Opt("mcc", MCCMNC)
        .Opt("asn", ASN)
        .Opt("region", Region)
        .Put("node", Node)
        .Put("proto", Proto)
        .Opt("port", Port)
        .Opt("via", Via)
        .Opt("from_proto", FromProto)
        .Put("class", Class)
        .Opt("tried", Tried)
        .Opt("reason", Reason)
        .Opt("bytes_before_stall", Bytes)
        .Opt("ms", Ms)
        .Opt("prep_ms", PrepMs)
        .Opt("race_ms", RaceMs)
        .Opt("open_ms", OpenMs)
        .Opt("mem_mb", MemMB)
        .Opt("cpu_pct", CPUPct)
        .Opt("app", App)
        .Put("at", At);
  }
  bool operator==(const Event&) const = default;
};

// The site does not know the report route.
extern const base::Error ErrNotAccepted;  // "netreport: сайт не принимает отчёты"

// Sends one batch.
using Sender = std::function<base::Status(const base::Context& ctx, const std::vector<Event>& events)>;

inline constexpr size_t kMaxEvents = 200;
inline constexpr base::Duration kMaxAge = base::hours(24 * 7);
inline constexpr base::Duration kPause = base::hours(24);

class Reporter {
 public:
  explicit Reporter(base::Clock* clock = nullptr);  // the real clock when null

  // Binds the file and puts its events in front of those queued so far.
  // Nothing is written; an unreadable file adds nothing.
  void SetFile(const std::string& path);
  // Stamps an event without a time with now, queues it, trims and saves.
  void Add(Event e);
  // Sends the whole queue unless it is empty or sending is paused. On
  // success exactly the sent events leave; a site that does not take reports
  // pauses sending for 24 h; any failure keeps the events.
  void Flush(const base::Context& ctx, const Sender& send);

  // A copy of the queue.
  std::vector<Event> Events();

 private:
  struct queued {
    uint64_t seq;  // order of Add: tells the events of a sent batch from later ones
    Event event;
  };
  base::Clock& clock() { return *clock_; }
  void trimLocked();
  void saveLocked();

  base::Clock* const clock_;
  std::mutex mu_;  // guards everything below
  std::deque<queued> queue_;
  uint64_t nextSeq_ = 1;
  std::string file_;
  base::Time pauseEnd_{};
};

// The process's queue.
extern Reporter Default;

// The site client's report call as a sender; the site's "not found" becomes
// ErrNotAccepted.
Sender SendTo(api::Client client, std::string token, std::string hwid);

// The report of one connect or recovery attempt: its class, its reason when
// it failed (unless the event has one), its timings in milliseconds and the
// process's resources.
Event WithTiming(bool ok, base::Duration prep, base::Duration race, base::Duration open,
                 base::Duration total, std::string_view reasonCode, bool recovery, Event e);

// The memory the process holds, in MiB, and its processor use since it
// started, in percent of one processor with one decimal; 0 for what cannot
// be read.
std::pair<int64_t, double> Resources();
// cpu / wall × 100, rounded to one decimal, halves away from zero; 0 when
// wall is not positive.
double cpuPercent(base::Duration cpu, base::Duration wall);

// "awg", "hy2", "xhttp", "reality", or "reality-" and the transport.
std::string Proto(const core::Profile& p);
// "scout_open" or "scout_quiet".
std::string ScoutClass(bool open);

}  // namespace jux::netreport
