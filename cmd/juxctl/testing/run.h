// Runs the built juxctl as a user would: its own environment, input, and
// separate standard output and error.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace jux::juxctl::testing {

struct Transcript {
  std::string out;
  std::string err;
  int code = -1;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A juxctl started and not yet waited for: its output lands in files.
class Started {
 public:
  // prefix runs before the binary ("ip netns exec NS", "setpriv …"); bin is
  // juxctl unless another program is named.
  Started(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& input = "", const std::vector<std::string>& prefix = {},
          const std::string& bin = JUXCTL_BIN) {
    char tmpl[] = "/tmp/juxctl-run-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string in = dir_ + "/in";
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> argv = prefix;
    argv.push_back(bin);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    envs.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::string out = dir_ + "/out", err = dir_ + "/err";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fi = ::open(in.c_str(), O_RDONLY);
      int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fi, 0);
      ::dup2(fo, 1);
      ::dup2(fe, 2);
      std::vector<char*> av, ev;
      for (auto& a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      for (auto& e : envs) ev.push_back(e.data());
      ev.push_back(nullptr);
      ::execvpe(av[0], av.data(), ev.data());
      ::_exit(127);
    }
  }
  ~Started() {
    if (code_ < -1) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    std::filesystem::remove_all(dir_);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const { return slurp(dir_ + "/out"); }
  std::string Err() const { return slurp(dir_ + "/err"); }
  // Waits until standard output holds text, or the program has ended.
  bool WaitForOutput(const std::string& text) {
    for (;;) {
      if (Out().find(text) != std::string::npos) return true;
      int status = 0;
      if (code_ < -1 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (code_ >= -1) return Out().find(text) != std::string::npos;
      ::usleep(20'000);
    }
  }
  // The exit code once it has ended (-1 for a signal).
  int Wait() {
    if (code_ >= -1) return code_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
  }
  Transcript Ended() {
    Transcript t;
    t.code = Wait();
    t.out = Out();
    t.err = Err();
    return t;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int code_ = -2;  // below -1 while it runs
};

// prefix runs before the binary ("ip netns exec NS", "setpriv …").
inline Transcript runJuxctl(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            const std::string& input = "",
                            const std::vector<std::string>& prefix = {}) {
  return Started(args, env, input, prefix).Ended();
}

}  // namespace jux::juxctl::testing
