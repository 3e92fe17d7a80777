#include "lib/base/error.h"

#include <cstring>

namespace base {

struct Error::Node {
  std::string text;
  std::shared_ptr<const Node> cause;
  // The node this one was copied from (by Wrap or WithDetail), so that
  // Is(copy, original) holds. Held, not just pointed at: a freed original's
  // address could be reused by an unrelated error.
  std::shared_ptr<const Node> origin;
  std::any detail;

  const Node* identity() const { return origin ? origin.get() : this; }
};

namespace {
std::shared_ptr<Error::Node> copyOf(const std::shared_ptr<const Error::Node>& n) {
  auto c = std::make_shared<Error::Node>(*n);
  c->origin = n->origin ? n->origin : n;
  return c;
}
}  // namespace

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  return Error(std::move(n));
}

std::string Error::Message() const {
  if (!node_) return {};
  std::string out = node_->text;
  for (auto c = node_->cause; c; c = c->cause) {
    if (!out.empty() && !c->text.empty()) out += ": ";
    out += c->text;
  }
  return out;
}

const std::string& Error::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::Wrap(const Error& cause) const {
  if (!node_) return cause;
  if (!cause) return *this;
  auto n = copyOf(node_);
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::Unwrap() const {
  if (!node_ || !node_->cause) return Error();
  return Error(node_->cause);
}

const std::any* Error::Detail() const {
  if (!node_ || !node_->detail.has_value()) return nullptr;
  return &node_->detail;
}

Error Error::withDetail(std::any detail) const {
  auto n = node_ ? copyOf(node_) : std::make_shared<Node>();
  n->detail = std::move(detail);
  return Error(std::move(n));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  const Error::Node* want = target.node_->identity();
  for (auto n = err.node_; n; n = n->cause) {
    if (n->identity() == want) return true;
  }
  return false;
}

Error FromErrno(int code, std::string_view op) {
  std::string text = op.empty() ? std::string(std::strerror(code))
                                : fmt::format("{}: {}", op, std::strerror(code));
  return Error::New(std::move(text)).WithDetail(Errno{code});
}

int ErrnoOf(const Error& err) {
  const Errno* e = As<Errno>(err);
  return e ? e->code : 0;
}

}  // namespace base
