// The files that keep what the site last said, so that the service can start,
// connect and restore its kill switch before the site answers again:
//   "subscription.json"  the last subscription with its account details
//   "nodes.json"         the node hosts' resolved addresses
//   "notices.json"       the user's notices with their read and dismissed marks
// Each lives in the folder of Path(). A missing or damaged file is never an
// error to the reader; write failures are returned. No lock is taken: the
// callers serialise their writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/base/json.h"
#include "lib/base/timefmt.h"
#include "lib/win/dpapi.h"

namespace jux::state {

inline constexpr std::string_view kSubscriptionFile = "subscription.json";
inline constexpr std::string_view kNodesFile = "nodes.json";
inline constexpr std::string_view kNoticesFile = "notices.json";

// The last subscription the site delivered. Body and Own are plain in memory
// and stored protected by the machine's data protection.
struct Subscription {
  std::string Body;  // the document exactly as the site sent it
  std::string ContentType;
  base::ZonedTime At;  // when the file was written
  std::string Title;
  std::string Announce;
  std::string Name;
  std::string ID;
  std::string Avatar;
  std::string AvatarEmoji;
  base::ZonedTime Expire;  // the zero time when the site gave none
  int64_t Used = 0;
  int64_t Total = 0;
  base::RawJSON Own;  // the site's own servers for this user, a JSON list

  // The keys of the file. Body and Own are listed in their stored form:
  // EncodeSubscription and DecodeSubscription protect and unprotect them
  // around the list (Body's plain form in the file is base64 text).
  template <class F>
  void Fields(F& f) {
    f.Record("Subscription")
        .Put("body", Body)
        .Put("content_type", ContentType)
        .Put("at", At)
        .Opt("title", Title)
        .Opt("announce", Announce)
        .Opt("name", Name)
        .Opt("id", ID)
        .Opt("avatar", Avatar)
        .Opt("avatar_emoji", AvatarEmoji)
        .Put("expire", Expire)
        .Opt("used", Used)
        .Opt("total", Total)
        .Opt("own", Own);
  }
  bool operator==(const Subscription&) const = default;
};

// The file's JSON text (compact), secrets protected with dp.
base::Result<std::string> EncodeSubscription(const Subscription& s, win::DataProtection& dp);
// The record of a file's text; an error when it does not decode or a
// protected value does not unprotect.
base::Result<Subscription> DecodeSubscription(std::string_view text, win::DataProtection& dp);

// Stamps At with now, creates the folder (0700) and writes the file
// atomically (0600).
base::Status SaveSubscription(Subscription s);
base::Status SaveSubscriptionTo(const std::string& path, Subscription s, win::DataProtection& dp,
                                base::Time now);
// Nothing when the file is missing, unreadable, does not decode, does not
// unprotect or has an empty body.
std::optional<Subscription> LoadSubscription();
std::optional<Subscription> LoadSubscriptionFrom(const std::string& path, win::DataProtection& dp);
// Deletes the file; one that does not exist is no error.
base::Status RemoveSubscription();
base::Status RemoveSubscriptionAt(const std::string& path);

// Node host -> its addresses as text, written with sorted keys.
using Nodes = std::map<std::string, std::vector<std::string>>;

base::Status SaveNodes(const Nodes& nodes);
base::Status SaveNodesTo(const std::string& path, const Nodes& nodes);
// An empty table when the file is missing, unreadable or not such JSON.
Nodes LoadNodes();
Nodes LoadNodesFrom(const std::string& path);
// Every address of the table that parses, each once, in table order (what
// the kill switch lets through when it is restored at start).
std::vector<base::IPAddr> NodeAddresses(const Nodes& nodes);

struct NoticeItem {
  std::string ID;
  base::ZonedTime At;
  base::ZonedTime Until;  // the zero time when it has no end
  std::string Title;
  std::string Text;
  std::string URL;
  std::string Level;
  bool Seen = false;
  bool Dismissed = false;

  template <class F>
  void Fields(F& f) {
    f.Record("NoticeItem")
        .Put("id", ID)
        .Put("at", At)
        .Put("until", Until)
        .Put("title", Title)
        .Put("text", Text)
        .Opt("url", URL)
        .Opt("level", Level)
        .Opt("seen", Seen)
        .Opt("dismissed", Dismissed);
  }
  bool operator==(const NoticeItem&) const = default;
};

// The account keeps at most 100 items, none older than 30 days, and
// serialises its load-change-save sequences under its own lock.
struct Notices {
  std::vector<NoticeItem> Items;
  base::ZonedTime Fetched;
  std::vector<std::string> Cleared;  // ids of dismissed notices cleared from the list
  std::string ETag;
  std::vector<std::string> Devices;
  bool DevicesSeeded = false;
  base::ZonedTime ExpectUntil;

  // Creates the folder (0700), writes "<path>.tmp" (0600) and renames it
  // over the file; the first failure is returned (a failed rename leaves the
  // ".tmp" file behind).
  base::Status Save() const;
  base::Status SaveTo(const std::string& path) const;

  template <class F>
  void Fields(F& f) {
    f.Record("Notices")
        .Put("items", Items, base::kNullWhenEmpty)
        .Put("fetched", Fetched)
        .Opt("cleared", Cleared)
        .Opt("etag", ETag)
        .Opt("devices", Devices)
        .Opt("devicesSeeded", DevicesSeeded)
        .Put("expectUntil", ExpectUntil);
  }
  bool operator==(const Notices&) const = default;
};

// The file's record, or an empty one on any failure.
Notices LoadNotices();
Notices LoadNoticesFrom(const std::string& path);

}  // namespace jux::state
