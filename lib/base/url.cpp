/*
 * Takes URLs and query strings apart and puts them back together, with one set of escaping rules
 * chosen by Mode. ParseURL cuts off the fragment, then parse peels off scheme, query, authority
 * and path and unescapes host, user info and path, each in its own mode. setPath and setFragment
 * keep the original spelling only where default escaping would not reproduce it. EscapedPath and
 * EscapedFragment use that spelling while it still matches the decoded field, and String builds on
 * both. Values holds query pairs in order of insertion and sorts them only when encoding.
 */
#include "lib/base/url.h"

#include <algorithm>

#include "lib/base/text.h"

namespace base {
namespace {

// The component that a text belongs to. It decides which characters need escaping, whether "+"
// stands for a space, and, for hosts and zones, which characters and escapes unescape refuses.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that isHex accepts; anything else falls through to the last line and gives a
// meaningless number.
uint8_t unhex(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
  return uint8_t(c - 'A' + 10);
}

// Compares plain ranges, so the locale has no influence and bytes of multi-byte characters are
// never taken for letters.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Go's shouldEscape: RFC 3986 unreserved characters pass, reserved ones
// depend on the component.
bool shouldEscape(char c, Mode mode) {
  if (isAlnum(c)) return false;
  // Brackets and colons stay as they are, so that "[::1]:80" can be written unchanged.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // Host and zone modes leave this switch through the default and reach the end of the
      // function, so '/', '?' and '@' are escaped there.
      switch (mode) {
        case Mode::kPath:
          // A whole path keeps '/' as its separator, and of this group only '?' would end it.
          return c == '?';
        case Mode::kPathSegment:
          // Within one segment '/' is data, so it is escaped here, unlike in a whole path.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          // These four would end the user info or divide name from password.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  // Everything left needs escaping: the space, '%', '#', and each byte outside ASCII.
  return true;
}

// Works byte by byte, so "я" comes out as %D1%8F. A space becomes "+" in a query and %20
// elsewhere.
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!shouldEscape(c, mode)) {
      out.push_back(c);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      // This does not clash with a real plus, which shouldEscape reports in this mode and which
      // becomes %2B.
      out.push_back('+');
    } else {
      // A plain char may be negative, and its shifted value would then index before the table.
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kUpperHex[b >> 4]);
      out.push_back(kUpperHex[b & 15]);
    }
  }
  return out;
}

// Makes two passes: the first checks the whole text and the second decodes it without checking
// again. Any new rule about what is acceptable belongs in the first.
Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end fails.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      // In a host only non-ASCII bytes may be escaped, and "%25" which
      // introduces an IPv6 zone.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      // A zone takes its non-ASCII bytes escaped as well as raw, so that
      // String's escaped form reads back.
      if (mode == Mode::kZone) {
        char v = char(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // What passes in a zone is "%25", an escaped space, non-ASCII bytes, and characters that a
        // host may also hold unescaped.
        if (s.substr(i, 3) != "%25" && v != ' ' && static_cast<unsigned char>(v) < 0x80 &&
            shouldEscape(v, Mode::kHost))
          return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      i += 3;
    } else {
      // Bytes outside ASCII may stand unescaped in a host, but a raw space or '/' may not.
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(c, mode))
        return Fail(Errorf("invalid character {} in host name", Quote(s.substr(i, 1))));
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Reading two characters ahead relies on the first pass having found both digits.
      out.push_back(char(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// True when s holds only characters that may appear unescaped in the
// component, escapes included; used to decide whether RawPath is usable.
bool validEncoded(std::string_view s, Mode mode) {
  for (char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        // These pass in any mode, even where shouldEscape would escape them, so a path written
        // with '[' keeps its spelling. The digits after '%' are not checked here; the callers do
        // that by unescaping.
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Accepts nothing at all, or a colon followed by any number of digits. A lone ":" passes, and the
// size of the number is not checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// The results are views into the argument, so they last only as long as its text. "[::1]:80" gives
// "::1" and "80".
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  size_t colon = host.rfind(':');
  // The last colon counts only when digits or nothing follow it. In "[::1]" it is followed by
  // "1]", so there is no port.
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, port};
}

// The scheme, or empty when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" has none and comes back whole.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::New("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other character, such as '/', before a colon means there is no scheme.
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

// Returns the host decoded, but with its brackets and port still in place; Hostname and Port take
// those apart later.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort))
      return Fail(Errorf("invalid port {} after host", Quote(colonPort)));
    // The parts around the zone follow different rules: "[fe80::1%25en0]:80" is decoded as
    // "[fe80::1", "%25en0" and "]:80", giving "[fe80::1%en0]:80".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      ASSIGN_OR_RETURN(std::string h1, unescape(host.substr(0, zone), Mode::kHost));
      ASSIGN_OR_RETURN(std::string h2, unescape(host.substr(zone, i - zone), Mode::kZone));
      ASSIGN_OR_RETURN(std::string h3, unescape(host.substr(i), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort))
      return Fail(Errorf("invalid port {} after host", Quote(colonPort)));
  }
  // Bracketed hosts without a zone arrive here too.
  return unescape(host, Mode::kHost);
}

// Looks at the text while it is still escaped, so '%' must pass. '@' passes because the caller
// splits at the last one, which can leave earlier ones in this part.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status parseAuthority(std::string_view authority, URL& u) {
  // The last '@' ends the user info, so "a@b@h" has the host "h".
  size_t at = authority.rfind('@');
  std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  ASSIGN_OR_RETURN(u.Host, parseHost(hostPart));
  if (at == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail(Error::New("net/url: invalid userinfo"));
  // The first colon divides name from password: "u:p:q" gives "u" and "p:q". With "u:" the
  // password is present but empty, while "u" takes the branch without one.
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    ASSIGN_OR_RETURN(std::string name, unescape(userinfo, Mode::kUserPassword));
    u.User = Userinfo::User(std::move(name));
  } else {
    ASSIGN_OR_RETURN(std::string name, unescape(userinfo.substr(0, colon), Mode::kUserPassword));
    ASSIGN_OR_RETURN(std::string pass, unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
    u.User = Userinfo::UserPassword(std::move(name), std::move(pass));
  }
  return Ok();
}

Status setPath(URL& u, std::string_view p) {
  ASSIGN_OR_RETURN(u.Path, unescape(p, Mode::kPath));
  // "/a%20b" is what escaping "/a b" gives, so nothing more is stored. "/a%2Fb" decodes to "/a/b",
  // which would be written with a plain slash, so the original is kept.
  if (escape(u.Path, Mode::kPath) == p)
    u.RawPath.clear();
  else
    u.RawPath = std::string(p);
  return Ok();
}

Status setFragment(URL& u, std::string_view f) {
  ASSIGN_OR_RETURN(u.Fragment, unescape(f, Mode::kFragment));
  if (escape(u.Fragment, Mode::kFragment) == f)
    u.RawFragment.clear();
  else
    u.RawFragment = std::string(f);
  return Ok();
}

// Expects the fragment to be cut off already; a '#' has no special meaning here.
Result<URL> parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail(Error::New("net/url: invalid control character in URL"));
  }
  URL u;
  // A lone "*" is the request target that HTTP uses for the server as a whole, and is not treated
  // as a relative path.
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  ASSIGN_OR_RETURN(auto split, getScheme(raw));
  u.Scheme = std::string(split.first);
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  std::string_view rest = split.second;
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without a leading slash the rest is opaque when there is a scheme, as in "mailto:a@b", and a
  // relative path when there is none.
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    // "a:b" without a scheme would read back as one.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return Fail(Error::New("first path segment in URL cannot contain colon"));
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    RETURN_IF_ERROR(parseAuthority(authority, u));
  } else if (!u.Scheme.empty() && rest.starts_with("/")) {
    // Records that "s:/p" had no "//", so that String does not add one.
    u.OmitHost = true;
  }
  RETURN_IF_ERROR(setPath(u, rest));
  return u;
}

Error urlError(std::string_view raw, const Error& err) {
  return Error::New(fmt::format("parse {}: {}", Quote(raw), err.Message()));
}

}  // namespace

std::string Userinfo::String() const {
  // Both parts are escaped, so separators inside them stay data: the password "a:b@c" is written
  // "a%3Ab%40c".
  std::string s = escape(Username, Mode::kUserPassword);
  if (PasswordSet) {
    s.push_back(':');
    s += escape(Password, Mode::kUserPassword);
  }
  return s;
}

// ---- Values ----

auto Values::find(std::string_view k)
    -> std::vector<std::pair<std::string, std::vector<std::string>>>::iterator {
  // A linear search. Set and Add append a key only when it finds none, which keeps one entry per
  // key.
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const auto& e) { return e.first == k; });
}

auto Values::find(std::string_view k) const
    -> std::vector<std::pair<std::string, std::vector<std::string>>>::const_iterator {
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const auto& e) { return e.first == k; });
}

std::string Values::Get(std::string_view key) const {
  auto it = find(key);
  // An absent key and an empty first value both give empty text; Has tells them apart.
  if (it == entries_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Values::GetAll(std::string_view key) const {
  // Lets an absent key return a reference that stays valid. For a present key the reference points
  // into the entries, so changing the Values can invalidate it.
  static const std::vector<std::string> kNone;
  auto it = find(key);
  return it == entries_.end() ? kNone : it->second;
}

void Values::Set(std::string_view key, std::string value) {
  auto it = find(key);
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(key), std::vector<std::string>{std::move(value)});
  } else {
    // Drops all earlier values of the key but keeps its place in the order.
    it->second.assign(1, std::move(value));
  }
}

void Values::Add(std::string_view key, std::string value) {
  auto it = find(key);
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(key), std::vector<std::string>{std::move(value)});
  } else {
    it->second.push_back(std::move(value));
  }
}

bool Values::Has(std::string_view key) const { return find(key) != entries_.end(); }

void Values::Del(std::string_view key) {
  auto it = find(key);
  if (it != entries_.end()) entries_.erase(it);
}

std::vector<std::string> Values::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.first);
  return keys;
}

std::string Values::Encode() const {
  // Sorting pointers leaves the stored order alone and copies no values.
  std::vector<const std::pair<std::string, std::vector<std::string>>*> sorted;
  for (const auto& e : entries_) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* e : sorted) {
    std::string key = QueryEscape(e->first);
    // The key is repeated for each value: b with 2 and a with 1 and 3 give "a=1&a=3&b=2".
    for (const auto& v : e->second) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// Carries on after a bad pair, so the result holds every pair that could be read, while only the
// first error is kept.
Values ParseQuery(std::string_view query, Error* err) {
  Values v;
  Error first;
  while (!query.empty()) {
    std::string_view key = query;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (key.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    // Skips the empty piece in "a&&b". "=v" is not empty and is stored under an empty key.
    if (key.empty()) continue;
    std::string_view value;
    // Splits at the first '=', so "a=b=c" has the value "b=c", and "a" alone has an empty one.
    // Unescaping comes after the splitting, so %26 and %3D remain data.
    if (size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k) {
      if (!first) first = k.error();
      continue;
    }
    auto val = QueryUnescape(value);
    if (!val) {
      if (!first) first = val.error();
      continue;
    }
    v.Add(*k, std::move(*val));
  }
  // Written on success as well, which clears an error left there by an earlier call.
  if (err) *err = first;
  return v;
}

Result<Values> ParseQueryStrict(std::string_view query) {
  Error err;
  Values v = ParseQuery(query, &err);
  if (err) return Fail(err);
  return v;
}

// ---- URL ----

std::string URL::Hostname() const { return std::string(splitHostPort(Host).first); }

std::string URL::Port() const { return std::string(splitHostPort(Host).second); }

std::string URL::EscapedPath() const {
  // The stored spelling is used only while it still decodes to Path, so changing Path after
  // parsing makes it drop out by itself.
  if (!RawPath.empty() && validEncoded(RawPath, Mode::kPath)) {
    auto p = unescape(RawPath, Mode::kPath);
    if (p && *p == Path) return RawPath;
  }
  // Default escaping would turn the asterisk into %2A.
  if (Path == "*") return "*";
  return escape(Path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, Mode::kFragment)) {
    auto f = unescape(RawFragment, Mode::kFragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return escape(Fragment, Mode::kFragment);
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    // A request line needs a path, so an empty one is sent as "/".
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // Text starting with "//" would read as a path here, so the scheme goes in front and makes it
    // an absolute URL.
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf.push_back(':');
  }
  // Opaque text takes the place of both authority and path, whatever those fields hold.
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    bool authority = false;
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        // With a scheme and nothing else the slashes are left out, giving "http:".
        if (!Host.empty() || !Path.empty() || User) {
          buf += "//";
          authority = true;
        }
        if (User) {
          buf += User->String();
          buf.push_back('@');
        }
        // Escaping turns the '%' before a zone back into "%25", the form that parseHost looks for.
        if (!Host.empty()) buf += escape(Host, Mode::kHost);
      }
    }
    std::string path = EscapedPath();
    // Without an authority, a path that starts with "//" would read back as
    // one: its second slash goes escaped.
    if (!authority && path.starts_with("//")) path.replace(0, 2, "/%2F");
    // Keeps the path apart from the host: host "h" and path "x" give "//h/x".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      // A path "a:b" is written "./a:b", so that "a" is not read as a scheme.
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf.push_back('?');
    buf += RawQuery;
  }
  // An empty fragment leaves no '#', matching ParseURL, which drops a bare one.
  if (!Fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Redacted() const {
  if (!User || !User->PasswordSet) return String();
  // The password is replaced in a copy, so the URL itself keeps the real one.
  URL copy = *this;
  copy.User->Password = "xxxxx";
  return copy.String();
}

// Parses again on each call and drops errors. Changing the result does not change RawQuery.
Values URL::Query() const { return ParseQuery(RawQuery); }

Result<URL> ParseURL(std::string_view raw) {
  std::string_view u = raw;
  std::string_view frag;
  bool hasFrag = false;
  // The fragment goes first because it may contain '?', ':' or '/', which parse would take for
  // separators.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    hasFrag = true;
  }
  auto url = parse(u);
  if (!url) return Fail(urlError(u, url.error()));
  if (!hasFrag || frag.empty()) return url;
  auto st = setFragment(*url, frag);
  // Errors in the fragment quote the full text, while those from parse quote it without the
  // fragment.
  if (!st) return Fail(urlError(raw, st.error()));
  return url;
}

std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::kQueryComponent); }
// "a/b c" becomes "a%2Fb%20c" here and "a%2Fb+c" with QueryEscape. The matching decoders differ
// too: PathUnescape leaves "+" as it is.
std::string PathEscape(std::string_view s) { return escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::kPathSegment); }

}  // namespace base
