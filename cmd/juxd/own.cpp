// The user's own servers: the list the site gives with the subscription,
// shown with their protocols and state, and connected to by "own:<id>".
#include <charconv>

#include "cmd/juxd/daemon.h"
#include "internal/state/cache_files.h"
#include "lib/base/json.h"
#include "lib/base/text.h"

namespace jux::juxd {

namespace {

// Matches subscription lines to the servers the user owns, both for the listing and for the
// "own:<id>" choice. The saved list is loaded and decoded at each use, and a line belongs to a
// server when it is private and its address equals the server's host, ignoring ASCII case.
// chooseOwn races just those lines and returns an error rather than turn to another server.
constexpr std::string_view kOwnPrefix = "own:";

bool sameHost(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// The decimal id after the prefix; anything that is not a number is 0.
int64_t ownID(std::string_view rest) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  // The whole text has to be a number: "12x" stops at the x and gives 0, as do an empty text and a
  // value too large for int64_t.
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return id;
}

}  // namespace

std::string ownJSON(const std::vector<api::OwnServer>& list) {
  if (list.empty()) return "";
  base::Json j;
  if (!base::ToJSONValue(list, j)) return "";
  return base::EncodeJSON(j);
}

std::vector<api::OwnServer> ownServersSaved() {
  auto saved = state::LoadSubscription();
  if (!saved || saved->Own.empty()) return {};
  std::vector<api::OwnServer> list;
  if (!base::DecodeJSON(saved->Own.text, list)) return {};
  return list;
}

std::vector<core::Profile> ownLinesOf(const std::vector<core::Profile>& list,
                                      const api::OwnServer& server) {
  std::vector<core::Profile> out;
  for (const core::Profile& p : list) {
    if (p.Private && sameHost(p.Address, server.Host)) out.push_back(p);
  }
  return out;
}

std::string ownLabel(const core::Profile& line) {
  if (line.IsAWG()) return "awg";
  // Tested before the transport below, so a line with protocol hysteria over xhttp is labelled
  // hy2, not xhttp.
  if (line.Protocol == "hysteria" || line.Transport == "hysteria") return "hy2";
  if (line.Transport == "xhttp") return "xhttp";
  return "reality";
}

Daemon::OwnChoice Daemon::chooseOwn(const base::Context& ctx, const engine::Profiles& list,
                                    const std::string& name) {
  // A bare "own" is left unhandled, while "own:" passes and asks for id 0.
  if (name.size() <= 3 || !name.starts_with(kOwnPrefix)) return {};
  int64_t id = ownID(std::string_view(name).substr(kOwnPrefix.size()));
  std::vector<api::OwnServer> saved = ownServersSaved();
  auto it = std::find_if(saved.begin(), saved.end(),
                         [id](const api::OwnServer& s) { return s.NodeID == id; });
  if (it == saved.end()) return {true, {}, base::Errorf("свой сервер {} не найден", id)};
  engine::Profiles lines = ownLinesOf(list, *it);
  if (lines.empty()) {
    return {true, {}, base::Error::New("у своего сервера нет строк подключения")};
  }
  // The session may run on one of the lines, which no race tries beside it.
  std::optional<core::Profile> live = liveProfile();
  // A count smaller than lines means the session is on this server. With three lines, two of them
  // sharing the session's keys, others is 1: onIt is true and the race still has one line to try.
  size_t others = apartFromSession(lines).size();
  bool onIt = live && others < lines.size();
  if (onIt && others == 0) {
    return {true,
            {},
            base::Errorf("уже подключено к {}: других строк у своего сервера нет",
                         base::Quote(live->Name))};
  }
  core::Profile p = prof.fastest ? prof.fastest(ctx, lines) : fastest(ctx, lines);
  // An empty name means that no line answered. This case must come before the general one below,
  // or a user already connected to the server would be told it does not answer.
  if (p.Name.empty() && onIt) {
    return {true,
            {},
            base::Errorf("уже подключено к {}, остальные строки своего сервера не ответили",
                         base::Quote(live->Name))};
  }
  if (p.Name.empty()) return {true, {}, base::Error::New("свой сервер не отвечает")};
  return {true, std::move(p), {}};
}

std::vector<apiserver::OwnServer> Daemon::OwnServers() {
  std::vector<api::OwnServer> saved = ownServersSaved();
  if (saved.empty()) return {};
  engine::Profiles cached;
  std::optional<core::Profile> current;  // the running session's
  {
    // Profiles and the session's profile are copied under one lock, so they belong to the same
    // moment; the saved file is read before it and the matching runs after it.
    std::lock_guard lk(mu);
    cached = profiles;
    if (std::shared_ptr<Session> cur = sessions().cur) current = cur->profile;
  }
  std::vector<apiserver::OwnServer> out;
  for (const api::OwnServer& s : saved) {
    apiserver::OwnServer o;
    o.NodeID = s.NodeID;
    o.Name = s.Name;
    o.Country = s.Country;
    o.Host = s.Host;
    engine::Profiles lines = ownLinesOf(cached, s);
    for (const core::Profile& line : lines) {
      std::string label = ownLabel(line);
      // Labels keep the order of first appearance: lines awg, awg, xhttp give awg, xhttp.
      if (std::find(o.Protocols.begin(), o.Protocols.end(), label) == o.Protocols.end()) {
        o.Protocols.push_back(label);
      }
    }
    o.State = lines.empty() ? "unavailable" : "available";
    // Set after the line count so that it overrides it: a server in use stays connected even when
    // no cached line of it is left.
    if (current && current->Private && sameHost(current->Address, s.Host)) o.State = "connected";
    if (s.Socks) {
      o.Socks = apiserver::OwnSocks5{s.Socks->Host, static_cast<int>(s.Socks->Port),
                                     s.Socks->User, s.Socks->Password};
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace jux::juxd
