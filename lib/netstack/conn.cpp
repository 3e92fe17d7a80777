// The netio faces of stack endpoints: TCP and connected UDP as netio::Conn,
// bound UDP as netio::PacketConn. Blocking calls wait on the endpoint's
// condition variable under the stack's mutex (a TCP reader on one of its
// own); whatever can end the wait (data, space, state change, Close, a
// deadline, the stack closing) notifies it.
#include "lib/netstack/stack_impl.h"

namespace netstack {

// Replaces one deadline; the caller holds s.mu. Waiters look at d.passed alone, so moving a
// deadline later needs no wake-up, while passing one does. owner must keep both d and cv alive,
// because the timer holds plain pointers to them.
void SetDeadlineLocked(StackImpl& s, Deadline& d, base::Time t, std::condition_variable& cv,
                       std::weak_ptr<void> owner) {
  d.Stop();
  d.at = t;
  d.passed = false;
  // The zero time means no deadline: a connection that had timed out is usable again.
  if (t == base::Time{}) return;
  base::Time now = s.Now();
  if (t <= now) {
    d.passed = true;
    cv.notify_all();
    return;
  }
  std::weak_ptr<StackImpl> ws = s.weak_from_this();
  Deadline* dp = &d;
  std::condition_variable* cvp = &cv;
  // The callback holds weak references, so a pending timer keeps neither the stack nor the entry
  // alive. dp and cvp may be used only once owner.lock() has succeeded.
  d.timer = s.clock->AfterFunc(t - now, [ws, owner, dp, cvp, t] {
    auto s = ws.lock();
    auto o = owner.lock();
    if (!s || !o) return;
    // Declared after s and o, so the mutex is released before those references, perhaps the last,
    // are dropped.
    std::lock_guard lk(s->mu);
    // A callback already waiting for the mutex may outlast Stop. If a deadline at 5 s was moved to
    // 9 s, dp->at is 9 and the callback for 5 does nothing.
    if (dp->at == t) {
      dp->passed = true;
      cvp->notify_all();
    }
  });
}

namespace {

class TcpConn : public netio::Conn {
 public:
  TcpConn(std::shared_ptr<StackImpl> s, std::shared_ptr<TcpEntry> e)
      : s_(std::move(s)), e_(std::move(e)) {}
  ~TcpConn() override { (void)Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(s_->mu);
    for (;;) {
      if (e_->conn_closed) return base::Fail(netio::ErrClosed);
      if (buf.empty()) return 0;
      // Received data is tried before the end of stream, an error or the deadline, so none of
      // these hides bytes that can still be read.
      size_t n = e_->ep->Read(buf, s_->Now());
      if (n > 0) {
        s_->AfterLocked(e_);
        return n;
      }
      if (e_->ep->ReadClosed()) return 0;
      if (e_->ep->State() == TcpState::kClosed) {
        if (e_->ep->Err()) return base::Fail(opError("read", e_->ep->Err()));
        return 0;
      }
      if (e_->read_dl.passed) return base::Fail(opError("read", netio::ErrTimeout));
      e_->readable.wait(lk);
    }
  }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    // A write into an idle connection (a request, an answer) is waiting for
    // its packets: this task writes them. While data is in flight the pump
    // writes them, so that a bulk sender goes on filling the window.
    std::optional<LinkEndpoint::WriteBehind> wb;
    // wb is declared ahead of the lock, so it is destroyed after the mutex is released, but it is
    // filled under the lock because SendIdle reads the endpoint.
    std::unique_lock lk(s_->mu);
    wb.emplace(!e_->ep->SendIdle());
    size_t total = 0;
    // An empty buffer skips the loop and returns 0. An error return does not report bytes taken in
    // earlier rounds.
    while (total < buf.size()) {
      if (e_->conn_closed || e_->ep->WriteClosed())
        return base::Fail(opError("write", netio::ErrClosed));
      TcpState st = e_->ep->State();
      // Sending is allowed before the handshake is complete (kSynReceived) and after the peer has
      // finished its own side (kCloseWait).
      if (st != TcpState::kEstablished && st != TcpState::kCloseWait &&
          st != TcpState::kSynReceived) {
        base::Error err = e_->ep->Err() ? e_->ep->Err() : ErrConnectionReset;
        return base::Fail(opError("write", err));
      }
      if (e_->write_dl.passed) return base::Fail(opError("write", netio::ErrTimeout));
      // The endpoint may take a part: if it takes 60000 of 100000 bytes, the next round offers
      // 40000. Only a round that takes nothing waits.
      size_t n = e_->ep->Write(buf.subspan(total), s_->Now());
      total += n;
      s_->AfterLocked(e_);
      if (n == 0) {
        // This task cannot write packets while it sleeps, and room may only come once the peer has
        // acknowledged them, so they are handed over before the wait.
        LinkEndpoint::HandOverWrites();
        e_->write_wants = buf.size() - total;
        e_->writers_waiting++;
        s_->stats.tcp_write_waits++;
        e_->writable.wait(lk);
        e_->writers_waiting--;
      }
    }
    return total;
  }

  base::Status Close() override { return close(false); }
  base::Status Abort() override { return close(true); }

  base::Status CloseWrite() override {
    LinkEndpoint::WriteBehind wb;
    std::lock_guard lk(s_->mu);
    if (e_->conn_closed) return base::Fail(netio::ErrClosed);
    // conn_closed stays false, so Read goes on working; waiting writers are woken below to check
    // the endpoint again.
    e_->ep->Shutdown(s_->Now());
    s_->AfterLocked(e_);
    e_->cv.notify_all();  // nothing for a reader
    e_->writable.notify_all();
    return base::Ok();
  }

  base::Status SetReadDeadline(base::Time t) override {
    std::lock_guard lk(s_->mu);
    if (e_->conn_closed) return base::Fail(netio::ErrClosed);
    SetDeadlineLocked(*s_, e_->read_dl, t, e_->readable, e_);
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::Time t) override {
    std::lock_guard lk(s_->mu);
    if (e_->conn_closed) return base::Fail(netio::ErrClosed);
    SetDeadlineLocked(*s_, e_->write_dl, t, e_->writable, e_);
    return base::Ok();
  }
  netio::Addr LocalAddr() const override { return {"tcp", e_->key.local.String()}; }
  netio::Addr RemoteAddr() const override { return {"tcp", e_->key.remote.String()}; }

 private:
  base::Status close(bool reset) {
    LinkEndpoint::WriteBehind wb;
    std::lock_guard lk(s_->mu);
    if (e_->conn_closed) return base::Ok();
    // Set ahead of the wake-ups below, so that waiters find it once they get the mutex. It also
    // makes a second call, such as the destructor's after Close, do nothing.
    e_->conn_closed = true;
    e_->read_dl.Stop();
    e_->write_dl.Stop();
    if (reset)
      e_->ep->Abort(base::Error(), s_->Now());
    else
      e_->ep->Close(s_->Now());
    s_->AfterLocked(e_);
    e_->NotifyAll();
    return base::Ok();
  }
  base::Error opError(const char* op, const base::Error& err) const {
    return base::Errorf("{} tcp {}->{}", op, e_->key.local.String(), e_->key.remote.String())
        .Wrap(err);
  }
  std::shared_ptr<StackImpl> s_;
  std::shared_ptr<TcpEntry> e_;
};

// Shared by the two UDP faces.
class UdpCore {
 public:
  UdpCore(std::shared_ptr<StackImpl> s, std::shared_ptr<UdpEntry> e)
      : s_(std::move(s)), e_(std::move(e)) {}

  // Takes one datagram per call from the front of the queue. Queued data comes before a pending
  // error, and both before the deadline. Unlike in TcpConn::Read, an empty buffer waits too and
  // uses up a datagram.
  base::Result<std::pair<size_t, AddrPort>> Recv(std::span<uint8_t> buf) {
    std::unique_lock lk(s_->mu);
    for (;;) {
      if (e_->closed) return base::Fail(netio::ErrClosed);
      if (!e_->queue.empty()) {
        Datagram d = std::move(e_->queue.front());
        e_->queue.pop_front();
        // By the datagram's full size, not by what fits: 1500 bytes read into a buffer of 1000
        // still free 1500.
        e_->queued_bytes -= d.data.size();
        size_t n = std::min(buf.size(), d.data.size());  // the rest of a long datagram is lost
        std::copy_n(d.data.begin(), n, buf.begin());
        return std::pair{n, d.from};
      }
      if (e_->pending_err) {
        base::Error err = std::move(e_->pending_err);
        // An error is reported once; the next call waits for data again.
        e_->pending_err = base::Error();
        return base::Fail(opError("read", err));
      }
      if (e_->read_dl.passed) return base::Fail(opError("read", netio::ErrTimeout));
      e_->cv.wait(lk);
    }
  }

  base::Result<size_t> Send(std::span<const uint8_t> buf, const AddrPort& to) {
    LinkEndpoint::WriteBehind wb;
    std::lock_guard lk(s_->mu);
    if (e_->closed) return base::Fail(netio::ErrClosed);
    // Send does not wait on the condition variable, so the write deadline is only looked at on
    // entry.
    if (e_->write_dl.passed) return base::Fail(opError("write", netio::ErrTimeout));
    if (auto st = s_->SendUdpLocked(*e_, to, buf); !st)
      return base::Fail(opError("write", st.error()));
    return buf.size();
  }

  base::Status Close() {
    std::lock_guard lk(s_->mu);
    if (e_->closed) return base::Ok();
    // Gives up datagrams still queued, since Recv checks closed before the queue.
    e_->closed = true;
    e_->read_dl.Stop();
    e_->write_dl.Stop();
    s_->RemoveUdpLocked(e_);
    e_->cv.notify_all();
    return base::Ok();
  }

  base::Status SetDeadline(bool read, base::Time t) {
    std::lock_guard lk(s_->mu);
    if (e_->closed) return base::Fail(netio::ErrClosed);
    // Both deadlines share cv, on which only Recv waits; a passing write deadline wakes it for
    // nothing and it goes back to waiting.
    SetDeadlineLocked(*s_, read ? e_->read_dl : e_->write_dl, t, e_->cv, e_);
    return base::Ok();
  }

  const UdpEntry& Entry() const { return *e_; }

 private:
  base::Error opError(const char* op, const base::Error& err) const {
    return base::Errorf("{} udp {}", op, e_->local.String()).Wrap(err);
  }
  std::shared_ptr<StackImpl> s_;
  std::shared_ptr<UdpEntry> e_;
};

class UdpConn : public netio::Conn {
 public:
  UdpConn(std::shared_ptr<StackImpl> s, std::shared_ptr<UdpEntry> e)
      : c_(std::move(s), std::move(e)) {}
  ~UdpConn() override { (void)c_.Close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    ASSIGN_OR_RETURN(auto r, c_.Recv(buf));
    // A result of 0 is an empty datagram (or an empty buffer), not the end of a stream.
    return r.first;
  }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    // Requires an entry whose remote is set, as there is no other destination to fall back on.
    return c_.Send(buf, *c_.Entry().remote);
  }
  base::Status Close() override { return c_.Close(); }
  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }
  base::Status SetReadDeadline(base::Time t) override { return c_.SetDeadline(true, t); }
  base::Status SetWriteDeadline(base::Time t) override { return c_.SetDeadline(false, t); }
  netio::Addr LocalAddr() const override { return {"udp", c_.Entry().local.String()}; }
  netio::Addr RemoteAddr() const override { return {"udp", c_.Entry().remote->String()}; }

 private:
  UdpCore c_;
};

class UdpPacketConn : public netio::PacketConn {
 public:
  UdpPacketConn(std::shared_ptr<StackImpl> s, std::shared_ptr<UdpEntry> e)
      : c_(std::move(s), std::move(e)) {}
  ~UdpPacketConn() override { (void)c_.Close(); }
  base::Result<std::pair<size_t, netio::Addr>> ReadFrom(std::span<uint8_t> buf) override {
    ASSIGN_OR_RETURN(auto r, c_.Recv(buf));
    // The sender's address takes the text form that WriteTo parses, so an answer can go straight
    // back to it.
    return std::pair{r.first, netio::Addr{"udp", r.second.String()}};
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const netio::Addr& to) override {
    ASSIGN_OR_RETURN(AddrPort dst, AddrPort::Parse(to.address));
    return c_.Send(buf, dst);
  }
  base::Status Close() override { return c_.Close(); }
  base::Status SetReadDeadline(base::Time t) override { return c_.SetDeadline(true, t); }
  base::Status SetWriteDeadline(base::Time t) override { return c_.SetDeadline(false, t); }
  netio::Addr LocalAddr() const override { return {"udp", c_.Entry().local.String()}; }

 private:
  UdpCore c_;
};

}  // namespace

// The returned handle closes the connection when it is destroyed, so the caller must keep it for
// as long as the connection is to live.
netio::ConnPtr NewTcpConn(std::shared_ptr<StackImpl> s, std::shared_ptr<TcpEntry> e) {
  return std::make_unique<TcpConn>(std::move(s), std::move(e));
}
netio::ConnPtr NewUdpConn(std::shared_ptr<StackImpl> s, std::shared_ptr<UdpEntry> e) {
  return std::make_unique<UdpConn>(std::move(s), std::move(e));
}
netio::PacketConnPtr NewUdpPacketConn(std::shared_ptr<StackImpl> s, std::shared_ptr<UdpEntry> e) {
  return std::make_unique<UdpPacketConn>(std::move(s), std::move(e));
}

}  // namespace netstack
