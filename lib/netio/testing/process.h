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

// A port on loopback free for TCP and for UDP (bound, released, then handed
// out), never handed out again while this process runs, nor to another test
// program while this one runs.
int FreePort(bool v6 = false);

}  // namespace netio::nettest
