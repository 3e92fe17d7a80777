// Runs the built juxctl as a user would: its own environment, input, and
// separate standard output and error.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// prefix runs before the binary ("ip netns exec NS", "setpriv …").
inline Transcript runJuxctl(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            const std::string& input = "",
                            const std::vector<std::string>& prefix = {}) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/juxctl-run-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  std::ofstream(in, std::ios::binary) << input;
  std::vector<std::string> argv = prefix;
  argv.push_back(JUXCTL_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  envs.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  pid_t pid = ::fork();
  if (pid == 0) {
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
  int status = 0;
  ::waitpid(pid, &status, 0);
  Transcript t;
  t.out = slurp(out);
  t.err = slurp(err);
  t.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  fs::remove_all(dir);
  return t;
}

}  // namespace jux::juxctl::testing
