// Errors are values. An Error is a shared, immutable chain of nodes: a message,
// an optional wrapped cause and an identity. Sentinels are Errors made once and
// compared by identity through any depth of wrapping (Is), like Go's errors.Is.
// A default-constructed Error is "no error" (nil); it converts to false.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;  // nil

  // A new error with this text; every call makes a distinct identity.
  static Error New(std::string message);

  // The text, followed by ": " and the cause's text when there is a cause
  // (the Go "%w" form).
  std::string Message() const;
  // Only this node's own text, without the cause.
  const std::string& Text() const;

  // A copy of this error whose cause is `cause`: "text: cause". Wrapping a nil
  // cause gives the error unchanged.
  Error Wrap(const Error& cause) const;
  // The wrapped cause, or nil.
  Error Unwrap() const;

  // Attaches a typed detail (an HTTP status, an errno) that As<T> finds.
  template <typename T>
  Error WithDetail(T detail) const {
    return withDetail(std::any(std::move(detail)));
  }
  const std::any* Detail() const;

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }
  // Identity: two Errors are the same when they share their first node.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 public:
  struct Node;

 private:
  friend bool Is(const Error& err, const Error& target);
  friend Error Join(const std::vector<Error>& errs);
  friend Error Extend(const Error& err, std::string_view more);
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  Error withDetail(std::any detail) const;
  std::shared_ptr<const Node> node_;
};

// Formats like fmt::format and returns a fresh error with that text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// True when target is err or any error that err wraps or joins, by identity.
bool Is(const Error& err, const Error& target);

// One error of several (nils dropped; nil when none is left): their texts one
// per line, each kept as a cause that Is finds (Go's errors.Join).
Error Join(const std::vector<Error>& errs);

// err's whole text followed by more, with err kept as a cause that Is finds;
// nil stays nil. For advice appended after a failure rather than before it.
Error Extend(const Error& err, std::string_view more);

// The first detail of type T along the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (const std::any* d = e.Detail()) {
      if (const T* t = std::any_cast<T>(d)) return t;
    }
  }
  return nullptr;
}

// An operating-system failure: the text of errno, with errno kept as detail.
struct Errno {
  int code = 0;
};
Error FromErrno(int code, std::string_view op = {});
// The errno carried by err, or 0.
int ErrnoOf(const Error& err);

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

// The error of a Status as an Error (nil on success).
inline Error ErrOf(const Status& s) { return s ? Error() : s.error(); }
template <typename T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace base

#define JUX_CONCAT_INNER(a, b) a##b
#define JUX_CONCAT(a, b) JUX_CONCAT_INNER(a, b)

// Returns the error of a Result or Status expression from the enclosing function.
#define RETURN_IF_ERROR(expr)                                               \
  do {                                                                      \
    auto&& jux_r_ = (expr);                                                 \
    if (!jux_r_) return ::std::unexpected<::base::Error>(jux_r_.error());   \
  } while (0)

// ASSIGN_OR_RETURN(auto x, F()); binds the value or returns the error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(JUX_CONCAT(jux_r_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                          \
  auto tmp = (expr);                                                   \
  if (!tmp) return ::std::unexpected<::base::Error>(std::move(tmp).error()); \
  lhs = std::move(*tmp)

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    std::string s = e ? e.Message() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
