// Every connection an instance opens or accepts is registered here, so that
// closing the instance ends all of them at once. A connection may outlive the
// instance; the registry is shared so its removal stays safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "lib/netio/conn.h"
#include "lib/netio/peer_socket.h"

namespace proxy {

class TrackedConn;

class ConnRegistry {
 public:
  // False once the registry is closed.
  bool Add(TrackedConn* c);
  void Remove(TrackedConn* c);
  // Closes every registered connection; later Adds fail.
  void CloseAll();
  size_t Size();

 private:
  std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::set<TrackedConn*> conns_;
};

// Passes every operation to the wrapped connection; the first read or write
// failure other than the end of stream or a deadline goes to `report` and
// `note` (when set) unless the connection was closed on purpose, or the
// client had ended its sending before any answer came: a server that then
// closes without a word may have had nothing to say, and its silence tells
// nothing of a wrong password or a failed path.
class TrackedConn : public netio::Conn {
 public:
  using Reporter = std::function<void(const base::Error&)>;
  // Hears the failure too, and whether it came before any byte was read.
  using FailureNote = std::function<void(const base::Error&, bool beforeAnswer)>;

  // Fails with netio::ErrClosed (and closes c) when the registry is closed.
  // client: the local socket the connection serves, when the dial named one.
  static base::Result<netio::ConnPtr> Wrap(netio::ConnPtr c, std::shared_ptr<ConnRegistry> reg,
                                           Reporter report = nullptr, FailureNote note = nullptr,
                                           std::optional<netio::SocketEnds> client = std::nullopt);
  ~TrackedConn() override;

  // The wait after the client's end ran out before c answered: a failure
  // before the first answer, told once as any other, where c is a
  // TrackedConn that was not closed on purpose and whose client was still
  // there. A server that keeps a connection it will not serve (a wrong
  // password) shows so, and only so.
  static void Unanswered(netio::Conn& c, base::Duration waited);

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  base::Status Close() override;
  base::Status Abort() override;
  // Where the protocol cannot carry the end (Trojan, Shadowsocks,
  // WebSocket, mux) the server learns of it only when the connection closes,
  // so it is kept open for the answer; unless the client socket has been
  // closed altogether, and no answer would reach anyone: then the server's
  // session ends at once, by the carrier's end where the protocol has one
  // (SessionEnder), else by a close. Fails as the inner connection's
  // CloseWrite did.
  base::Status CloseWrite() override;
  base::Status SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  using netio::Conn::Write;

 private:
  friend class ConnRegistry;
  TrackedConn(netio::ConnPtr c, std::shared_ptr<ConnRegistry> reg, Reporter report,
              FailureNote note, std::optional<netio::SocketEnds> client)
      : inner_(std::move(c)),
        reg_(std::move(reg)),
        report_(std::move(report)),
        note_(std::move(note)),
        client_(std::move(client)) {}
  void closeInner();
  void failed(const base::Error& e);

  netio::ConnPtr inner_;
  std::shared_ptr<ConnRegistry> reg_;
  Reporter report_;
  FailureNote note_;
  const std::optional<netio::SocketEnds> client_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> answered_{false};
  std::atomic<bool> ended_{false};  // the client ended its sending
  std::atomic<bool> gone_{false};   // ... and had closed its socket
  std::atomic<bool> reported_{false};
};

}  // namespace proxy
