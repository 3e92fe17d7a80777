/*
 * Builds errors from nodes that are filled in before an Error takes them and left unchanged
 * afterwards, so chains can share them. Wrap and WithDetail copy the first node and remember its
 * origin, while Join and Extend make a new node that holds the given errors as branches. Is
 * searches causes and branches alike; Message and Unwrap follow causes alone.
 */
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
  // The errors a Join holds, each a cause of its own.
  std::vector<std::shared_ptr<const Node>> joined;

  const Node* identity() const { return origin ? origin.get() : this; }
};

namespace {
std::shared_ptr<Error::Node> copyOf(const std::shared_ptr<const Error::Node>& n) {
  auto c = std::make_shared<Error::Node>(*n);
  // Origins stay flat: a copy of a copy points at the first node, so identity() needs a single
  // step.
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
    // An empty text adds no separator: "a", "" and "b" give "a: b".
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
  // This replaces a cause the copied node already had; the two are not chained.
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
  // A nil error becomes a real one here, with empty text and the detail.
  auto n = node_ ? copyOf(node_) : std::make_shared<Node>();
  n->detail = std::move(detail);
  return Error(std::move(n));
}

namespace {
bool reaches(const std::shared_ptr<const Error::Node>& from, const Error::Node* want) {
  for (auto n = from; n; n = n->cause) {
    if (n->identity() == want) return true;
    for (const auto& j : n->joined)
      if (reaches(j, want)) return true;
  }
  return false;
}
}  // namespace

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  return reaches(err.node_, target.node_->identity());
}

Error Join(const std::vector<Error>& errs) {
  auto n = std::make_shared<Error::Node>();
  for (const Error& e : errs) {
    if (!e) continue;
    // The test is on the errors kept so far, not on the text, so an error with an empty message
    // still gets its line.
    if (!n->joined.empty()) n->text += "\n";
    n->text += e.Message();
    n->joined.push_back(e.node_);
  }
  if (n->joined.empty()) return Error();
  return Error(std::move(n));
}

Error Extend(const Error& err, std::string_view more) {
  if (!err) return err;
  auto n = std::make_shared<Error::Node>();
  n->text = err.Message() + std::string(more);
  // Held as a branch and not as the cause, because its text is already in this node and Message
  // would print it twice.
  n->joined.push_back(err.node_);
  return Error(std::move(n));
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
