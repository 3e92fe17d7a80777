// Subscriptions: the body the site hands out, turned into profiles. Two forms:
// a JSON array of complete proxy-engine configurations carrying extra "jux_"
// keys (or, per element, an AmneziaWG configuration or a share link), and a
// list of share links, one a line, plain or in base64. Bad elements and lines
// are skipped; only a body that cannot be read at all, or one that leaves
// nothing usable, is an error.
#pragma once

#include <string_view>
#include <vector>

#include "internal/core/profile.h"
#include "lib/base/error.h"

namespace jux::core {

// Every way of ending with no profile at all.
extern const base::Error ErrNoConnections;  // "core: подписка не содержит подключений"

// The servers the user may connect to: every profile but the whitelist-only
// and AI-only ones, in the order of the body.
base::Result<std::vector<Profile>> ParseSubscription(std::string_view body,
                                                     std::string_view contentType);

// The exits for AI services: the AI-only profiles first (with AI set), then
// the others marked AI; never the whitelist-only ones. Any failure gives an
// empty list.
std::vector<Profile> ParseAI(std::string_view body, std::string_view contentType);

// ---- the steps, for the tests ----

// Picks the form and parses it.
base::Result<std::vector<Profile>> parseAll(std::string_view body, std::string_view contentType);
// The JSON form, before entry fallbacks and names are settled.
base::Result<std::vector<Profile>> parseEngineJSON(std::string_view body);
// Folds ru-only profiles into the EntryFallbacks of the profiles they name,
// then makes the names unique.
void prepareProfiles(std::vector<Profile>& list);
// A taken name gets the transport, then a number, appended.
void uniqueNames(std::vector<Profile>& list);
// The list form.
base::Result<std::vector<Profile>> parseLinks(std::string_view body);
// Base64 in any of its four forms, line breaks and blanks ignored; only a
// text that holds "://" counts.
base::Result<std::string> decodeBase64(std::string_view text);

}  // namespace jux::core
