// Peer processes for tests (openssl s_server, python3 -m http.server, curl):
// started by the test, killed and reaped when the handle goes.
#pragma once

#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace netio::nettest {

class Process {
 public:
  // Starts argv[0] (looked up in PATH) with its output in a temporary file.
  static base::Result<Process> Start(std::vector<std::string> argv);
  Process(Process&& o) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  int pid() const { return pid_; }
  // Waits for the process to end by itself; its exit code.
  base::Result<int> Wait(base::Duration limit);
  // Everything it wrote to standard output and error so far.
  std::string Output() const;

 private:
  Process(int pid, std::string out) : pid_(pid), out_path_(std::move(out)) {}
  int pid_ = -1;
  bool reaped_ = false;
  std::string out_path_;
};

// Runs a command to its end; its exit code and output.
base::Result<std::pair<int, std::string>> Run(std::vector<std::string> argv,
                                              base::Duration limit = std::chrono::seconds(20));

// Waits until something accepts TCP connections at address ("host:port").
base::Status WaitForListener(const std::string& address,
                             base::Duration limit = std::chrono::seconds(10));

// A port on loopback free for TCP and for UDP, never handed out again while
// this process runs, nor to another test program while this one runs; 0 when
// none is left. It comes from the kFreePortSpan ports below the kernel's
// ephemeral range (20000-32767 by default), which the kernel never gives to
// a bind to port 0 or an outgoing connection, so no other program takes it
// before the test's server binds it.
inline constexpr int kFreePortSpan = 12768;
int FreePort(bool v6 = false);

}  // namespace netio::nettest
