// URLs with the semantics of Go's net/url: Parse splits scheme, opaque part,
// user info, host (with port), path, query and fragment; user info, path and
// fragment are percent-decoded (the raw text is kept in RawPath/RawFragment
// when it is not the canonical encoding); the query stays raw. String()
// reassembles the text; Query() and Values give the decoded parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace base {

struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;

  static Userinfo User(std::string name) { return {std::move(name), {}, false}; }
  static Userinfo UserPassword(std::string name, std::string password) {
    return {std::move(name), std::move(password), true};
  }
  // Escaped "name" or "name:password".
  std::string String() const;
  bool operator==(const Userinfo&) const = default;
};

// Query parameters: each key keeps its values in the order added, and keys
// keep the order in which they first appeared. Encode sorts by key, as Go does.
class Values {
 public:
  Values() = default;

  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  // All values of key (empty when absent).
  const std::vector<std::string>& GetAll(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  bool Empty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }
  std::vector<std::string> Keys() const;
  // "a=1&b=x+y", keys sorted, values in order.
  std::string Encode() const;

  bool operator==(const Values&) const = default;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>>::iterator find(std::string_view k);
  std::vector<std::pair<std::string, std::vector<std::string>>>::const_iterator find(
      std::string_view k) const;
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

// Parses "a=1&b=2". Like Go, it keeps going past bad pairs and returns the
// values it could read; the error (the first one) goes to *err when given.
Values ParseQuery(std::string_view query, Error* err = nullptr);
// The strict form: fails on the first bad pair.
Result<Values> ParseQueryStrict(std::string_view query);

struct URL {
  std::string Scheme;
  std::string Opaque;  // text after "scheme:" when it does not start with "/"
  std::optional<Userinfo> User;
  std::string Host;         // "host" or "host:port"; IPv6 in brackets
  std::string Path;         // decoded
  std::string RawPath;      // the encoded path, only when it differs from the default encoding
  bool OmitHost = false;    // "scheme:/path" with no "//"
  bool ForceQuery = false;  // a trailing "?" with an empty query
  std::string RawQuery;     // without "?"
  std::string Fragment;     // decoded, without "#"
  std::string RawFragment;

  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or "".
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The path and query, as sent in an HTTP request line.
  std::string RequestURI() const;
  std::string String() const;
  // String() with the password replaced by "xxxxx", for logs.
  std::string Redacted() const;
  // ParseQuery(RawQuery), dropping bad pairs.
  Values Query() const;
  bool IsAbs() const { return !Scheme.empty(); }

  bool operator==(const URL&) const = default;
};

// Errors read like Go's: `parse "http://[::1": missing ']' in host`.
Result<URL> ParseURL(std::string_view raw);

// Query component escaping: space becomes "+".
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Path segment escaping: space becomes "%20", "/" is escaped.
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace base
