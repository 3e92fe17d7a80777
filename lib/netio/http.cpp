/*
 * Implements the HTTP types that client and server share: a field list searched in order, URL
 * parsing and rendering, in-memory bodies and reason phrases. URL::Parse is where checks on a
 * URL's characters and port happen, and Resolve sends what it builds back through Parse, so a
 * resolved URL obeys the same rules as a parsed one. The host is kept without IPv6 brackets, and
 * the methods that print it put them back when it contains a colon.
 */
#include "lib/netio/http.h"

#include <cstring>

#include "lib/base/text.h"
#include "lib/netio/socket.h"

namespace netio {

const base::Error ErrBodyTooLarge = base::Error::New("http: body too large");

namespace {

// Folds ASCII letters only, without regard to locale; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool validHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Removes "." and ".." segments.
std::string cleanPath(std::string_view p) {
  // The kept segments form a stack that ".." pops. "/a/b/../c/." pushes a and b, pops b, pushes c
  // and skips the dot; since the path ends in "/.", the result is "/a/c/".
  std::vector<std::string_view> out;
  size_t i = 0;
  bool trailing = p.ends_with('/') || p.ends_with("/.") || p.ends_with("/..");
  // The bound is inclusive so that the last segment, which ends at p.size(), is handled too; i
  // then becomes p.size() + 1 and the loop stops.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is ignored, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto s : out) {
    r += '/';
    r += s;
  }
  if (r.empty() || trailing) r += '/';
  return r;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (auto& [k, v] : items_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : items_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (auto& [k, v] : items_) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

void Header::Set(std::string_view name, std::string_view value) {
  // The old fields go first, so the new one lands at the end of the list. If Add then refuses the
  // value, the name is left with no field at all.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // A value with a line break would split the message: drop such fields.
  if (!validHeaderText(name) || !validHeaderText(value)) return;
  items_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return equalFold(kv.first, name); });
}

base::Result<URL> URL::Parse(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("parse url {:?}: {}", std::string(s), why));
  };
  size_t colon = s.find("://");
  if (colon == std::string_view::npos) return bad("missing scheme");
  URL u;
  u.scheme = base::ToLowerASCII(s.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https") return bad("unsupported scheme");
  std::string_view rest = s.substr(colon + 3);
  // The fragment is cut before the authority is looked for, so a slash or question mark inside it
  // cannot shift the split.
  size_t frag = rest.find('#');
  if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string_view pathq = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return bad("user info is not supported");
  if (authority.empty()) return bad("missing host");
  if (authority.starts_with('[')) {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in host");
    u.host = std::string(authority.substr(1, end - 1));
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("invalid port");
      u.port = std::string(after.substr(1));
    }
  } else {
    size_t c = authority.rfind(':');
    if (c != std::string_view::npos) {
      u.host = std::string(authority.substr(0, c));
      u.port = std::string(authority.substr(c + 1));
    } else {
      u.host = std::string(authority);
    }
  }
  if (u.host.empty()) return bad("missing host");
  for (char c : u.port) {
    if (c < '0' || c > '9') return bad("invalid port");
  }
  // The digit check above and the length test here run before std::stoi, which therefore sees at
  // most five digits and cannot throw. "65535" passes and "65536" fails; an empty port stands for
  // the scheme's default.
  if (u.port.size() > 5 || (!u.port.empty() && std::stoi(u.port) > 65535))
    return bad("invalid port");
  for (char c : u.host) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test, so non-ASCII
    // hosts are refused there.
    if (c <= ' ' || c == '/' || c == '\\' || c == '?' || c == '#' || c == 0x7f) {
      return bad("invalid host");
    }
  }
  size_t q = pathq.find('?');
  u.path = std::string(pathq.substr(0, q));
  if (q != std::string_view::npos) u.raw_query = std::string(pathq.substr(q + 1));
  if (u.path.empty()) u.path = "/";
  for (char c : u.path) {
    if (c <= ' ' || c == 0x7f) return bad("invalid character in path");
  }
  for (char c : u.raw_query) {
    if (c <= ' ' || c == 0x7f) return bad("invalid character in query");
  }
  return u;
}

base::Result<URL> URL::Resolve(std::string_view ref) const {
  if (ref.find("://") != std::string_view::npos) return Parse(ref);
  if (ref.starts_with("//")) return Parse(scheme + ":" + std::string(ref));
  URL u = *this;
  size_t frag = ref.find('#');
  if (frag != std::string_view::npos) ref = ref.substr(0, frag);
  // An empty reference, or one that was only a fragment, gives this URL back with its query
  // intact.
  if (ref.empty()) return u;
  size_t q = ref.find('?');
  std::string_view p = ref.substr(0, q);
  u.raw_query = q == std::string_view::npos ? "" : std::string(ref.substr(q + 1));
  if (p.empty()) return u;  // "?query" keeps the path
  if (p.starts_with('/')) {
    u.path = cleanPath(p);
  } else {
    // The last segment of the base path is replaced: "c" against "/a/b" has dir "/a/" and gives
    // "/a/c". Without any slash, rfind yields npos, npos + 1 wraps to 0, and dir is empty.
    std::string dir = path.substr(0, path.rfind('/') + 1);
    u.path = cleanPath(dir + std::string(p));
  }
  // Parsing again applies the character checks to what came from ref.
  return Parse(u.String());
}

std::string URL::HostPort() const {
  return JoinHostPort(host, port.empty() ? (scheme == "https" ? "443" : "80") : port);
}

std::string URL::HostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty() &&
      !((scheme == "https" && port == "443") || (scheme == "http" && port == "80"))) {
    h += ":" + port;
  }
  return h;
}

std::string URL::RequestURI() const {
  std::string r = path.empty() ? "/" : path;
  if (!raw_query.empty()) r += "?" + raw_query;
  return r;
}

std::string URL::String() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return scheme + "://" + h + RequestURI();
}

base::Result<std::string> ReadAll(Body& b, size_t limit) {
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, b.Read(buf));
    if (n == 0) return out;
    // Checked before the append, so out does not grow past limit. A body of exactly limit bytes is
    // accepted, since only the next nonempty read would fail.
    if (out.size() + n > limit) return base::Fail(ErrBodyTooLarge);
    out.append(reinterpret_cast<char*>(buf), n);
  }
}

namespace {
class MemBody final : public Body {
 public:
  explicit MemBody(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Clamped to what is left, so at the end n is 0, which is how a Body signals its end.
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override { pos_ = s_.size(); }

 private:
  std::string s_;
  size_t pos_ = 0;
};
}  // namespace

BodyPtr StringBody(std::string s) { return std::make_unique<MemBody>(std::move(s)); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace netio
