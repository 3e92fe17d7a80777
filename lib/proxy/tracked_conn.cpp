/*
 * Wraps a connection so that a shared registry can close it from outside, and so that its first
 * real failure is told once. Wrap registers the connection, reads and writes pass through while
 * atomic flags record how far the exchange got, and the destructor takes it out of the registry.
 * Those flags decide whether a failure is worth telling or was only to be expected.
 */
#include "lib/proxy/tracked_conn.h"

#include "lib/base/text.h"
#include "lib/proxy/stream.h"

namespace proxy {

bool ConnRegistry::Add(TrackedConn* c) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  conns_.insert(c);
  return true;
}

void ConnRegistry::Remove(TrackedConn* c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
}

void ConnRegistry::CloseAll() {
  // Held while closing: a connection being destroyed waits in Remove until
  // its inner connection is no longer touched here.
  std::lock_guard lk(mu_);
  closed_ = true;
  for (TrackedConn* c : conns_) c->closeInner();
}

size_t ConnRegistry::Size() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

base::Result<netio::ConnPtr> TrackedConn::Wrap(netio::ConnPtr c, std::shared_ptr<ConnRegistry> reg,
                                               Reporter report, FailureNote note,
                                               std::optional<netio::SocketEnds> client) {
  // reg is copied here, not moved, because Add still needs it below.
  std::unique_ptr<TrackedConn> t(
      new TrackedConn(std::move(c), reg, std::move(report), std::move(note), std::move(client)));
  if (!reg->Add(t.get())) {
    // The destructor also runs on this path; its Remove finds nothing to erase, which does no
    // harm.
    t->closeInner();
    return base::Fail(netio::ErrClosed);
  }
  return netio::ConnPtr(std::move(t));
}

TrackedConn::~TrackedConn() {
  // This must come before the rest of the destruction: once Remove returns, CloseAll can no longer
  // reach this object.
  reg_->Remove(this);
  (void)inner_->Close();
}

void TrackedConn::closeInner() {
  closed_ = true;
  (void)inner_->Close();
}

void TrackedConn::failed(const base::Error& e) {
  // The exchange stands last, so a failure that is held back does not use up the single report.
  if ((!report_ && !note_) || closed_ || (ended_ && !answered_) || reported_.exchange(true)) return;
  if (note_) note_(e, !answered_);
  if (report_) report_(e);
}

void TrackedConn::Unanswered(netio::Conn& c, base::Duration waited) {
  auto* t = dynamic_cast<TrackedConn*>(&c);
  if (!t || (!t->report_ && !t->note_) || t->closed_ || t->answered_ || t->gone_ ||
      t->reported_.exchange(true))
    return;
  base::Error e = base::Errorf(
      "proxy: the server {} sent nothing in the {} after the client's end (wrong password, or the "
      "destination failed)",
      t->inner_->RemoteAddr().address, base::FormatDuration(waited));
  if (t->note_) t->note_(e, true);
  if (t->report_) t->report_(e);
}

base::Result<size_t> TrackedConn::Read(std::span<uint8_t> buf) {
  auto r = inner_->Read(buf);
  // A deadline that ran out is no failure of the connection, which may be read again after a new
  // one is set.
  if (!r && !base::Is(r.error(), netio::ErrTimeout)) failed(r.error());
  // A read of 0 is the end of the stream and does not count as an answer.
  if (r && *r > 0 && !answered_) answered_ = true;
  return r;
}

base::Result<size_t> TrackedConn::Write(std::span<const uint8_t> buf) {
  auto r = inner_->Write(buf);
  if (!r && !base::Is(r.error(), netio::ErrTimeout)) failed(r.error());
  return r;
}

base::Status TrackedConn::CloseWrite() {
  // Set before the inner call, so a read that fails because of this end already sees it.
  ended_ = true;
  auto s = inner_->CloseWrite();
  if (!s && base::Is(s.error(), netio::ErrUnsupported) && client_ &&
      netio::HoldOf(*client_) == netio::SocketHold::kReleased) {
    gone_ = true;
    // The carrier's end, where there is one, lets what was written still go
    // out (a close drops what an HTTP/2 stream holds unsent).
    auto* ender = dynamic_cast<SessionEnder*>(inner_.get());
    if (!ender || !ender->EndSession()) closeInner();
  }
  return s;
}

base::Status TrackedConn::Close() {
  closed_ = true;
  return inner_->Close();
}

base::Status TrackedConn::Abort() {
  closed_ = true;
  return inner_->Abort();
}

}  // namespace proxy
