/*
 * Reads host-to-address overrides from pasted text, stores them in the account state and hands
 * them to the resolver. Text starting with "{" is tried as a relay list, then as an object of
 * names; anything else is read line by line. Whatever the form, pairs pass through accept, which
 * normalises names and drops bad ones. Import and clear update the state first and apply it to the
 * resolver only once that succeeded.
 */
#include <algorithm>

#include "internal/account/account.h"
#include "internal/account/internal.h"
#include "internal/resolve/resolve.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::account {

namespace {

// Go's bufio.Scanner gives up on a longer line.
constexpr size_t kMaxLine = 64 * 1024;

// A fixed ASCII set; unlike std::isspace it ignores the locale and takes negative char values.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The one rule every form uses for a (name, address) pair.
void accept(OverrideMap& out, std::string_view name, std::string_view addr) {
  name = trim(name);
  // One trailing dot is removed, so "Example.COM." and "example.com" end up under the same key.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string host = base::ToLower(name);
  auto ip = base::ParseAddr(trim(addr));
  if (host.empty() || !ip) return;
  // Reached only with a valid pair, so no host ever has an empty list and ParseOverrides can use
  // out.empty() to mean that nothing was found.
  auto& list = out[host];
  if (std::find(list.begin(), list.end(), *ip) == list.end()) list.push_back(*ip);
}

// The value under key, matched without regard to case (an exact key first).
const base::Json* member(const base::Json& obj, std::string_view key) {
  // The returned pointer refers into obj and is valid only while obj lives unchanged.
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (base::EqualFoldASCII(i.key(), key)) return &*i;
  return nullptr;
}

// A relay list with at least one entry; false when the text is not one.
bool readRelayList(const base::Json& doc, OverrideMap& out) {
  // Returning false tells ParseOverrides to read the same object as names and addresses; out is
  // untouched in that case.
  const base::Json* list = member(doc, "relay_overrides");
  if (!list || list->is_null()) return false;
  if (!list->is_array() || list->empty()) return false;
  struct Relay {
    std::string host, v4, v6;
  };
  // Collected in full before anything is accepted, so a malformed entry halfway leaves no pairs
  // behind in out.
  std::vector<Relay> relays;
  for (const auto& e : *list) {
    if (e.is_null()) {
      // A null entry becomes an empty relay, which accept drops for lack of a host.
      relays.push_back({});
      continue;
    }
    if (!e.is_object()) return false;
    Relay r;
    for (auto [key, field] :
         {std::pair{"hostname", &r.host}, {"ipv4_addr_in", &r.v4}, {"ipv6_addr_in", &r.v6}}) {
      const base::Json* v = member(e, key);
      // An absent or null field stays empty, so a relay may have just one address; any other
      // non-string value means this is not a relay list.
      if (!v || v->is_null()) continue;
      if (!v->is_string()) return false;
      *field = v->get<std::string>();
    }
    relays.push_back(std::move(r));
  }
  for (const auto& r : relays) {
    accept(out, r.host, r.v4);
    accept(out, r.host, r.v6);
  }
  return true;
}

// Takes "name": "address" and "name": ["address", ...]. Other values are skipped, and one
// non-string element skips its whole array.
void readNameObject(const base::Json& doc, OverrideMap& out) {
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const base::Json& v = it.value();
    if (v.is_string()) {
      accept(out, it.key(), v.get<std::string>());
    } else if (v.is_array() &&
               std::all_of(v.begin(), v.end(), [](const base::Json& e) { return e.is_string(); })) {
      for (const auto& e : v) accept(out, it.key(), e.get<std::string>());
    }
  }
}

bool isSeparator(char c) { return c == '\t' || c == ' ' || c == ',' || c == '=' || c == ';'; }

// Takes one host or one address per line with its counterparts after it; text after '#' is
// ignored.
void readLines(std::string_view text, OverrideMap& out) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Stops the whole reading, not just this line: pairs found earlier are kept and later lines
    // are never seen. The length is checked before the comment is cut off.
    if (line.size() > kMaxLine) return;  // what came before counts
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSeparator(line[i])) i++;
      size_t start = i;
      while (i < line.size() && !isSeparator(line[i])) i++;
      // Runs of separators count as one, so "name = address" and "name,address" both give two
      // fields.
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) continue;
    if (base::ParseAddr(fields[0])) {  // hosts-file order
      for (size_t f = 1; f < fields.size(); f++) accept(out, fields[f], fields[0]);
    } else {
      // The first field is a name here, so the rest are its addresses: one name followed by two
      // addresses gives two calls with the same name.
      for (size_t f = 1; f < fields.size(); f++) accept(out, fields[0], fields[f]);
    }
  }
}

}  // namespace

// Fails on broken JSON without trying it as lines, and also when the text is readable but yields
// no valid pair.
base::Result<OverrideMap> ParseOverrides(std::string_view text) {
  text = trim(text);
  OverrideMap out;
  if (text.starts_with("{")) {
    auto doc = base::ParseJSON(text);
    if (!doc || !doc->is_object()) return base::Fail(base::Error::New("не разобрать JSON"));
    if (!readRelayList(*doc, out)) readNameObject(*doc, out);
  } else {
    readLines(text, out);
  }
  if (out.empty()) return base::Fail(base::Error::New("не нашлось ни одной пары «имя — IP-адрес»"));
  return out;
}

// Builds the full set from the state, not a difference. Stored texts that no longer parse are
// skipped, and a host left without addresses is omitted.
void ApplyOverrides(const state::State& st) {
  std::map<std::string, resolve::Addrs> m;
  for (const auto& [host, texts] : st.IPOverrides) {
    resolve::Addrs addrs;
    for (const auto& t : texts)
      if (auto a = base::ParseAddr(t)) addrs.push_back(*a);
    if (!addrs.empty()) m[host] = std::move(addrs);
  }
  resolve::SetOverrides(m);
}

std::vector<apiserver::Override> overridesOf(const state::State& st) {
  std::vector<apiserver::Override> out;
  for (const auto& [host, ips] : st.IPOverrides)
    out.push_back({host, ips});  // std::map: byte order
  return out;
}

// If the state can't be loaded, the resolver's overrides are left as they are.
void Account::LoadOverrides() const {
  if (auto st = state::Load()) ApplyOverrides(*st);
}

base::Result<std::vector<apiserver::Override>> Account::Overrides() const {
  ASSIGN_OR_RETURN(state::State st, loadState());
  return overridesOf(st);
}

// Merges by host: an imported host replaces its earlier address list, and hosts not in the text
// stay. Text that can't be parsed is answered with a 400 error before the state is touched.
base::Result<std::vector<apiserver::Override>> Account::ImportOverrides(
    std::string_view text) const {
  auto parsed = ParseOverrides(text);
  if (!parsed) return base::Fail(apiserver::MakeError(400, parsed.error()));
  ASSIGN_OR_RETURN(state::State st, updateState([&](state::State& s) {
                     for (const auto& [host, addrs] : *parsed) {
                       std::vector<std::string> texts;
                       for (const auto& a : addrs) texts.push_back(a.String());
                       s.IPOverrides[host] = std::move(texts);
                     }
                     return base::Ok();
                   }));
  // Uses the state returned by the update, so the resolver also gets hosts from earlier imports.
  ApplyOverrides(st);
  base::Logf("переопределения адресов: импортировано {}, всего {}", parsed->size(),
             st.IPOverrides.size());
  return overridesOf(st);
}

// Applying the emptied state passes the resolver an empty map; a failed update returns first and
// leaves the resolver alone.
base::Status Account::ClearOverrides() const {
  ASSIGN_OR_RETURN(state::State st, updateState([](state::State& s) {
                     s.IPOverrides.clear();
                     return base::Ok();
                   }));
  ApplyOverrides(st);
  return base::Ok();
}

}  // namespace jux::account
