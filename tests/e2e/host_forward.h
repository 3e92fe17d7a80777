// A TCP port on the host's loopback carried into the client namespace: a
// browser of the host opens the page of the bed's juxd through it, as a user
// of `make demo` does. The host's side listens on 127.0.0.1 only, so it is as
// reachable as juxd's own API address would be on the host; the API's token
// guards it the same way.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/netio/socket.h"

namespace jux::e2e {

class Bed;

class HostForward {
 public:
  // Listens on 127.0.0.1:port of the host (0: a port the kernel picks) and
  // carries each connection to `to` ("host:port") of the client namespace.
  static base::Result<std::unique_ptr<HostForward>> Start(Bed& bed, int port, std::string to);
  // Closes the listener and every carried connection, and waits for their
  // tasks.
  ~HostForward();
  HostForward(const HostForward&) = delete;
  HostForward& operator=(const HostForward&) = delete;

  int Port() const { return port_; }

 private:
  HostForward(Bed& bed, std::string to) : bed_(bed), to_(std::move(to)) {}
  // Body of the accepting task, and of one task per connection.
  void RunAccept();
  void RunConn(std::shared_ptr<netio::Conn> in);

  Bed& bed_;
  const std::string to_;
  std::unique_ptr<netio::Listener> listener_;
  int port_ = 0;
  std::thread acceptor_;

  // A connection's task; done once it has nothing left to do but end, so
  // that the accepting task can join it without waiting.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mu_;  // guards closed_, conns_ and tasks_
  bool closed_ = false;
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  std::vector<Task> tasks_;
};

}  // namespace jux::e2e
