// The engine through its SOCKS inbound beside v2ray's own client through its
// SOCKS inbound: the same client JSON (one socks inbound, one outbound), the
// same servers (v2ray for VLESS, trojan for Trojan, ss-server for
// Shadowsocks, and v2ray's own server for both in the rows "trojan@v2ray"
// and "ss@v2ray"), the same loopback echo and source. Each proxy runs as a process of its
// own (ours is this program, re-run with --engine), so its CPU time and peak
// RSS are its alone. The two run alternately, round after round, and the
// report gives for each protocol:
//   - time to first byte of a short connection (connect, SOCKS greeting and
//     request, a short message, its first echoed byte), the two sides'
//     connections taken in turn: median milliseconds, and the CPU
//     milliseconds per such connection of the proxy and of its server;
//   - throughput of one stream carrying data both ways at once (MiB/s one
//     way) with the proxy's CPU seconds per GiB carried;
//   - an upload: what the client sends to a sink;
//   - a download: a short request, then what a source sends;
//     with the proxy's CPU seconds per GiB each;
//   every transfer timed to its last byte, each byte checked against where
//   it belongs in the stream: not to the connection's close, which servers
//   and clients hold for timers of their own (v2ray's server about a
//   second, its client another);
//   - after the short connections, how long the far end (the echo behind
//     the server) takes to see a connection end once its client has closed
//     it: the proxy ends the server's session at once, or holds it for a
//     timer of its own (v2ray's client about a second); and the proxy's
//     most threads and open files while they run, and its page faults per
//     connection;
//   - the proxy's peak RSS;
//   - the CPU seconds per GiB of the server each client talks to, over the
//     same transfers: what the client's way of sending costs the other end,
//     and, for Hysteria2, whose server is another program, how much of the
//     machine the server itself takes;
// each as ours, v2ray's and ours/v2ray (for time: above 1 is slower).
//
// In the rows against v2ray's server ("trojan@v2ray", "ss@v2ray") each side
// talks to a v2ray server process of its own, both started alike, and the
// two swap servers from round to round (each side has a client process for
// each server), so that a server's CPU per first byte is that of its one
// client's connections, counted to the nanosecond over the whole turn and
// until the connections have closed on both ends (the servers and v2ray's
// client each hold a connection one to two seconds after its last byte),
// with a pairwise ratio per round (so too in the Hysteria2 row, whose two
// columns talk to two servers). Some of a server's work for a turn's
// connections comes after they have closed (Go collects their garbage
// later, v2ray's timers tick once more) and falls into the next round, on
// the other side after the swap: to weigh servers take turns of some
// hundred connections (--shorts 300), whose own work that carry-over does
// not tilt; at 30 it tilted the ratio by about a tenth. Elsewhere both
// sides share one server, which is charged for each connection's own time.
//
// TLS clients resume the server's sessions on repeated connections: the
// client JSON sets "enableSessionResumption" (v2ray resumes only when it is
// set; ours unless it is false); --full-handshakes sets it false for both;
// --default-resumption leaves it out, so each client does what it does
// with a JSON that does not say. The rows against v2ray's server set it
// false whatever the flags say: every first byte there is a full handshake.
// The machine's load average is printed at the start and the end.
//
// Hysteria2 has no client in v2ray: its row sets ours over Hysteria2 (to our
// quic-go test server) beside ours over VLESS with TLS to v2ray, in the
// "v2ray" column, as the reference figure.
//
//   proxy_bench [--rounds N] [--only NAME] [--mib M] [--shorts K] [--full-handshakes]
//               [--default-resumption] [--kinds each,upload,download]
// ENGINE=path in the environment runs our side from that build instead;
// PEER_ENGINE=path runs the other side (the "v2ray" column) from a build of
// this program, not from v2ray.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/netio/socket.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/test_hysteria.h"
#include "lib/proxy/workers.h"

extern char** environ;

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "bench-pw";
constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "proxy_bench: {}\n", why);
  std::exit(1);
}

int freePort() {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  if (!l) die("no free port");
  return proxy::SplitHostPort((*l)->Addr().address)->second;
}

pid_t spawn(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
    die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void waitFor(int port) {
  for (int i = 0; i < 1000; i++) {
    if (netio::Dial(base::Context(), "tcp", fmt::format("127.0.0.1:{}", port))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die(fmt::format("nothing listens on port {}", port));
}

// The fields of /proc/<pid>/stat from the third on (the process's whole
// thread group, the threads that ended included).
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto p = s.rfind(')');
  std::vector<std::string> f;
  if (p == std::string::npos) return f;
  std::string cur;
  for (char c : s.substr(p + 2)) {
    if (c == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return f;
}

// CPU seconds (user and system, every thread) of a process so far, in clock
// ticks.
double cpuSeconds(pid_t pid) {
  auto f = statFields(pid);
  // Fields 14 and 15 of the whole line; the list starts at field 3.
  if (f.size() < 13) return 0;
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Minor page faults of a process so far (field 10).
double pageFaults(pid_t pid) {
  auto f = statFields(pid);
  return f.size() < 8 ? 0 : static_cast<double>(std::stoull(f[7]));
}

// Threads of a process now.
size_t threadsOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  return 0;
}

// CPU seconds of a process's threads so far, to the nanosecond; a thread
// that has ended no longer counts, so only for processes that keep theirs
// (v2ray's servers).
double threadCpuSeconds(pid_t pid) {
  uint64_t ns = 0;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t run = 0;
    if (in >> run) ns += run;
  }
  return static_cast<double>(ns) / 1e9;
}

// How many files a process has open.
size_t openFiles(pid_t pid) {
  std::error_code ec;
  auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, fs::directory_iterator()));
}

// Waits (15 s at most) until a server has no more open than idle, its
// count with no connection; nothing when idle is 0 (not counted).
void waitServerIdle(pid_t server, size_t idle) {
  auto until = Clock::now() + std::chrono::seconds(15);
  while (idle > 0 && Clock::now() < until && openFiles(server) > idle)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Peak resident set of a process, MiB.
double peakRssMiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// What the transfers carry: each byte shows where in its stream it belongs,
// so a byte lost, repeated, moved or changed fails the check. The period is
// prime, so that no chunk, record or segment size lines up with it.
class Pattern {
 public:
  static constexpr size_t kPeriod = 251;
  // The n (at most kChunk) bytes from offset on.
  static std::span<const uint8_t> At(size_t offset, size_t n) {
    return std::span<const uint8_t>(table().data() + offset % kPeriod, n);
  }
  static bool Matches(size_t offset, std::span<const uint8_t> got) {
    return std::memcmp(got.data(), At(offset, got.size()).data(), got.size()) == 0;
  }

 private:
  static const std::vector<uint8_t>& table() {
    static const std::vector<uint8_t> t = [] {
      std::vector<uint8_t> v(kPeriod + kChunk);
      for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(i % kPeriod);
      return v;
    }();
    return t;
  }
};

// Writes bytes of the pattern from its start.
bool writePattern(netio::Conn& conn, size_t bytes) {
  for (size_t sent = 0; sent < bytes; sent += kChunk)
    if (!conn.Write(Pattern::At(sent, std::min(kChunk, bytes - sent)))) return false;
  return true;
}

// Reads the pattern until bytes have come, checking each; what arrived, or
// an error when a byte is out of place or the stream has more.
base::Result<size_t> readPattern(netio::Conn& conn, size_t bytes) {
  std::vector<uint8_t> buf(kChunk);
  size_t got = 0;
  while (got < bytes) {
    auto n = conn.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    if (got + *n > bytes)
      return base::Fail(base::Errorf("{} bytes past the {} sent", got + *n - bytes, bytes));
    if (!Pattern::Matches(got, std::span<const uint8_t>(buf.data(), *n)))
      return base::Fail(base::Errorf("a byte out of place within {}-{}", got, got + *n));
    got += *n;
  }
  return got;
}

// A local server: one task per connection, which ends when the
// client is done, so thousands of short connections leave nothing behind.
class Server {
 public:
  using Handler = std::function<void(netio::Conn&)>;
  Server(const char* what, Handler serve) {
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    if (!l) die(fmt::format("{}: listen", what));
    listener_ = std::move(*l);
    acceptor_ = std::thread([this, serve = std::move(serve)] {
      while (true) {
        auto c = listener_->Accept(base::Context());
        if (!c) return;
        pool().Run([conn = std::shared_ptr<netio::Conn>(std::move(*c)), serve] {
          serve(*conn);
          (void)conn->CloseWrite();
          uint8_t b[1];
          (void)conn->Read(b);  // until the client closes
        });
      }
    });
  }
  ~Server() {
    (void)listener_->Close();
    acceptor_.join();
  }
  uint16_t Port() const { return proxy::SplitHostPort(listener_->Addr().address)->second; }

 private:
  // Parked threads serve the connections: a thread made per connection
  // starts late on a busy machine (the scheduler queues a new thread behind
  // the running ones), which put milliseconds into both sides' first bytes.
  // Never closed: a task may outlive its server until the process ends.
  static proxy::Workers& pool() {
    static auto* w = new proxy::Workers(proxy::Workers::Parking{.keep = 32, .max = 256});
    return *w;
  }
  std::unique_ptr<netio::Listener> listener_;
  std::thread acceptor_;
};

// An echo server. A short connection names itself in its Host line; the
// echo notes when each named one ended.
class Echo : public Server {
 public:
  Echo() : Echo(std::make_shared<Ends>()) {}

  // When the connection named name ended here, once it has.
  std::optional<Clock::time_point> EndOf(uint64_t name) {
    std::lock_guard lk(ends_->mu);
    auto it = ends_->at.find(name);
    if (it == ends_->at.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Ends {
    std::mutex mu;  // guards at
    std::map<uint64_t, Clock::time_point> at;
  };
  explicit Echo(std::shared_ptr<Ends> ends)
      : Server("echo",
               [ends](netio::Conn& conn) {
                 std::vector<uint8_t> buf(kChunk);
                 std::string head;  // the start, until the name is in it
                 std::optional<uint64_t> name;
                 while (true) {
                   auto n = conn.Read(buf);
                   if (!n || *n == 0) break;
                   if (!name && head.size() < 256) {
                     head.append(reinterpret_cast<const char*>(buf.data()), *n);
                     name = nameIn(head);
                   }
                   if (!conn.Write(std::span<const uint8_t>(buf.data(), *n))) break;
                 }
                 if (!name) return;
                 std::lock_guard lk(ends->mu);
                 ends->at[*name] = Clock::now();
               }),
        ends_(std::move(ends)) {}
  static std::optional<uint64_t> nameIn(const std::string& head) {
    auto at = head.find("Host: c");
    auto end = head.find("\r\n", at);
    if (at == std::string::npos || end == std::string::npos) return std::nullopt;
    return std::stoull(head.substr(at + 7, end - at - 7));
  }
  std::shared_ptr<Ends> ends_;
};

// A source: sends bytes of the pattern to each connection once it has
// asked (any bytes: v2ray's Trojan client sends nothing before its
// application does), then closes it.
class Source : public Server {
 public:
  explicit Source(size_t bytes)
      : Server("source", [bytes](netio::Conn& conn) {
          uint8_t ask[256];
          if (auto n = conn.Read(ask); !n || *n == 0) return;
          (void)writePattern(conn, bytes);
        }) {}
};

// A sink: takes bytes of the pattern from each connection, checks them, and
// tells the one upload under way when the last came (or what went wrong).
class Sink : public Server {
 public:
  explicit Sink(size_t bytes)
      : Server("sink", [this, bytes](netio::Conn& conn) {
          auto got = readPattern(conn, bytes);
          auto at = Clock::now();
          std::lock_guard lk(mu_);
          if (!got)
            done_ = got.error().Message();
          else if (*got != bytes)
            done_ = fmt::format("{} of {} bytes came", *got, bytes);
          else
            done_ = at;
          cv_.notify_all();
        }) {}

  // When the current upload's last byte came; clears it for the next.
  Clock::time_point Wait(const char* who) {
    std::unique_lock lk(mu_);
    // A proxy that never reaches the sink fails the bench rather than hang it.
    if (!cv_.wait_for(lk, std::chrono::minutes(2), [&] { return done_.index() != 0; }))
      die(fmt::format("upload through {}: the sink got nothing in 2 minutes", who));
    auto done = std::exchange(done_, {});
    if (auto* why = std::get_if<std::string>(&done))
      die(fmt::format("upload through {}: {}", who, *why));
    return std::get<Clock::time_point>(done);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::variant<std::monostate, Clock::time_point, std::string> done_;  // under mu_
};

// A SOCKS5 CONNECT as curl makes it: greeting, then the request once the
// method is chosen, then data once the reply is in.
base::Result<netio::ConnPtr> socksConnect(int socksPort, uint16_t destPort) {
  ASSIGN_OR_RETURN(netio::ConnPtr c,
                   netio::Dial(base::Context(), "tcp", fmt::format("127.0.0.1:{}", socksPort)));
  uint8_t greet[3] = {5, 1, 0};
  RETURN_IF_ERROR(c->Write(greet));
  uint8_t choice[2];
  RETURN_IF_ERROR(netio::ReadFull(*c, choice));
  uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(destPort >> 8),
                     static_cast<uint8_t>(destPort)};
  RETURN_IF_ERROR(c->Write(req));
  uint8_t rep[10];
  RETURN_IF_ERROR(netio::ReadFull(*c, rep));
  if (rep[1] != 0) return base::Fail(base::Errorf("socks reply {}", rep[1]));
  return c;
}

// A short connection: its name and when its client closed it.
struct Short {
  uint64_t name;
  Clock::time_point closed;
};

// Milliseconds from the connect to the first echoed byte of a short message,
// which carries the connection's name; the client then closes it.
double firstByteMs(int socksPort, uint16_t destPort, std::vector<Short>* shorts = nullptr) {
  static std::atomic<uint64_t> names{0};
  uint64_t name = ++names;
  const std::string msg = fmt::format("GET / HTTP/1.1\r\nHost: c{:010}\r\n\r\n", name);
  auto start = Clock::now();
  auto c = socksConnect(socksPort, destPort);
  if (!c) die("first byte: " + c.error().Message());
  if (!(*c)->Write(msg)) die("first byte: write");
  uint8_t b[1];
  auto n = (*c)->Read(b);
  if (!n || *n == 0) die("first byte: no answer");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::vector<uint8_t> rest(msg.size() - 1);
  if (!netio::ReadFull(**c, rest)) die("first byte: short echo");
  (void)(*c)->Close();
  if (shorts) shorts->push_back({name, Clock::now()});
  return ms;
}

// Seconds to carry bytes each way at once through one connection, to the
// last echoed byte.
double transferSeconds(int socksPort, uint16_t destPort, size_t bytes, const char* who) {
  auto c = socksConnect(socksPort, destPort);
  if (!c) die(fmt::format("transfer through {}: {}", who, c.error().Message()));
  auto start = Clock::now();
  std::thread writer([&] { (void)writePattern(**c, bytes); });
  auto got = readPattern(**c, bytes);
  auto end = Clock::now();
  writer.join();
  if (!got) die(fmt::format("transfer through {}: {}", who, got.error().Message()));
  if (*got != bytes)
    die(fmt::format("transfer through {}: {} of {} bytes came back", who, *got, bytes));
  return std::chrono::duration<double>(end - start).count();
}

// Seconds from the connection's first byte to the sink's taking its last.
double uploadSeconds(int socksPort, Sink& sink, size_t bytes, const char* who) {
  auto c = socksConnect(socksPort, sink.Port());
  if (!c) die(fmt::format("upload through {}: {}", who, c.error().Message()));
  auto start = Clock::now();
  if (!writePattern(**c, bytes)) die(fmt::format("upload through {}: write", who));
  return std::chrono::duration<double>(sink.Wait(who) - start).count();
}

// Seconds from a short request to the last byte of what the source sends.
double downloadSeconds(int socksPort, uint16_t sourcePort, size_t bytes, const char* who) {
  auto c = socksConnect(socksPort, sourcePort);
  if (!c) die(fmt::format("download through {}: {}", who, c.error().Message()));
  auto start = Clock::now();
  if (!(*c)->Write("GET / HTTP/1.1\r\nHost: bench\r\n\r\n"))
    die(fmt::format("download through {}: write", who));
  auto got = readPattern(**c, bytes);
  auto end = Clock::now();
  if (!got) die(fmt::format("download through {}: {}", who, got.error().Message()));
  if (*got != bytes) die(fmt::format("download through {}: {} of {} bytes came", who, *got, bytes));
  return std::chrono::duration<double>(end - start).count();
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One kind of transfer of one side, over the rounds.
struct Transfers {
  std::vector<double> rate;  // MiB/s one way, per round
  double cpu = 0;            // the proxy's seconds over them
  double serverCpu = 0;      // the server's seconds over them
  double carried = 0;        // GiB, both ways
};

enum Kind { kEachWay, kUpload, kDownload, kKinds };

// A client process with the server it talks to.
struct Lane {
  pid_t pid = -1;
  pid_t server = -1;
  int socks = 0;
  size_t serverIdleFiles = 0;  // what the server has open with no connection
};

struct Side {
  const char* who = "";
  std::vector<Lane> lanes;            // one, or one per server in the rows with a server each
  size_t lane = 0;                    // this round's
  std::vector<double> firstByte;      // ms
  double shortCpu = 0;                // seconds over the short connections
  double serverShortCpu = 0;          // the server's seconds over them
  std::vector<double> serverPerConn;  // ms per connection, per round (a server each)
  std::vector<Short> closed;          // the short connections
  size_t peakThreads = 0, peakFiles = 0;
  double faults = 0;  // page faults over the short connections
  Transfers transfers[kKinds];

  pid_t pid() const { return lanes[lane].pid; }
  pid_t server() const { return lanes[lane].server; }
  int socks() const { return lanes[lane].socks; }
  size_t serverIdleFiles() const { return lanes[lane].serverIdleFiles; }
};

struct Protocol {
  std::string name;
  json outbound;
  Side ours, peer;
};

struct Bed {
  fs::path dir;
  std::vector<pid_t> pids;
  std::vector<Protocol> protocols;
  Echo echo;
  Source source;
  Sink sink;
  std::unique_ptr<proxy::testing::HysteriaServer> hysteria;
  pid_t v2rayServer = -1;

  // resume: the value of "enableSessionResumption", or none to leave it out.
  Bed(const std::string& only, std::optional<bool> resume, size_t transferBytes)
      : source(transferBytes), sink(transferBytes) {
    auto tls = [&](std::optional<bool> resumeHere) {
      json t = {{"serverName", "bench.local"}, {"allowInsecure", true}};
      if (resumeHere) t["enableSessionResumption"] = *resumeHere;
      return t;
    };
    dir = fs::temp_directory_path() / fmt::format("proxy-bench-{}", ::getpid());
    fs::create_directories(dir);
    pid_t gen = spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-keyout",
                       (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-subj",
                       "/CN=bench.local", "-addext", "subjectAltName=DNS:bench.local"});
    waitpid(gen, nullptr, 0);
    int vless = freePort(), trojan = freePort(), ss = freePort(), vlessTls = freePort();
    int trojanV2 = freePort(), ssV2 = freePort(), trojanV2b = freePort(), ssV2b = freePort();

    json server = {
        {"log", {{"loglevel", "none"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"},
           {"port", vless},
           {"protocol", "vless"},
           {"settings", {{"clients", {{{"id", kUUID}}}}, {"decryption", "none"}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    server["inbounds"].push_back(
        {{"listen", "127.0.0.1"},
         {"port", vlessTls},
         {"protocol", "vless"},
         {"settings", {{"clients", {{{"id", kUUID}}}}, {"decryption", "none"}}},
         {"streamSettings",
          {{"network", "tcp"},
           {"security", "tls"},
           {"tlsSettings",
            {{"certificates",
              {{{"certificateFile", (dir / "cert.pem").string()},
                {"keyFile", (dir / "key.pem").string()}}}}}}}}});
    server["inbounds"].push_back(
        {{"listen", "127.0.0.1"},
         {"port", trojanV2},
         {"protocol", "trojan"},
         {"settings", {{"clients", {{{"password", kPassword}}}}}},
         {"streamSettings",
          {{"network", "tcp"},
           {"security", "tls"},
           {"tlsSettings",
            {{"certificates",
              {{{"certificateFile", (dir / "cert.pem").string()},
                {"keyFile", (dir / "key.pem").string()}}}}}}}}});
    server["inbounds"].push_back(
        {{"listen", "127.0.0.1"},
         {"port", ssV2},
         {"protocol", "shadowsocks"},
         {"settings", {{"method", "aes-128-gcm"}, {"password", kPassword}, {"network", "tcp"}}}});
    std::ofstream(dir / "server.json") << server.dump();
    v2rayServer = spawn({"v2ray", "-config", (dir / "server.json").string()});
    pids.push_back(v2rayServer);
    // The second server of the rows with a server each: their two inbounds
    // on ports of its own.
    json second = server;
    second["inbounds"].erase(second["inbounds"].begin(), second["inbounds"].begin() + 2);
    second["inbounds"][0]["port"] = trojanV2b;
    second["inbounds"][1]["port"] = ssV2b;
    std::ofstream(dir / "server2.json") << second.dump();
    pid_t v2rayServer2 = spawn({"v2ray", "-config", (dir / "server2.json").string()});
    pids.push_back(v2rayServer2);

    json tj = {{"run_type", "server"},
               {"local_addr", "127.0.0.1"},
               {"local_port", trojan},
               {"remote_addr", "127.0.0.1"},
               {"remote_port", echo.Port()},
               {"password", {kPassword}},
               {"log_level", 5},
               {"ssl", {{"cert", (dir / "cert.pem").string()}, {"key", (dir / "key.pem").string()}}}};
    std::ofstream(dir / "trojan.json") << tj.dump();
    pid_t trojanServer = spawn({"trojan", "-c", (dir / "trojan.json").string()});
    pids.push_back(trojanServer);

    pid_t ssServer = spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k",
                            kPassword, "-m", "aes-128-gcm"});
    pids.push_back(ssServer);
    for (int p : {vless, trojan, ss, vlessTls, trojanV2, ssV2, trojanV2b, ssV2b}) waitFor(p);
    // The probes of waitFor close at once; then the servers are idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t idleFiles = openFiles(v2rayServer), idleFiles2 = openFiles(v2rayServer2);
    hysteria = std::make_unique<proxy::testing::HysteriaServer>(
        proxy::testing::HysteriaServerOptions{.certDir = dir, .auth = kPassword});
    if (hysteria->Port() == 0) die("the Hysteria2 test server did not start");

    json outs = {
        {"vless",
         {{"protocol", "vless"},
          {"settings",
           {{"vnext",
             {{{"address", "127.0.0.1"},
               {"port", vless},
               {"users", {{{"id", kUUID}, {"encryption", "none"}}}}}}}}}}},
        {"trojan",
         {{"protocol", "trojan"},
          {"settings",
           {{"servers", {{{"address", "127.0.0.1"}, {"port", trojan}, {"password", kPassword}}}}}},
          {"streamSettings",
           {{"network", "tcp"},
            {"security", "tls"},
            {"tlsSettings", tls(resume)}}}}},
        {"trojan@v2ray",
         {{"protocol", "trojan"},
          {"settings",
           {{"servers", {{{"address", "127.0.0.1"}, {"port", trojanV2}, {"password", kPassword}}}}}},
          {"streamSettings",
           {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls(false)}}}}},
        {"ss@v2ray",
         {{"protocol", "shadowsocks"},
          {"settings",
           {{"servers",
             {{{"address", "127.0.0.1"},
               {"port", ssV2},
               {"method", "aes-128-gcm"},
               {"password", kPassword}}}}}}}},
        {"shadowsocks",
         {{"protocol", "shadowsocks"},
          {"settings",
           {{"servers",
             {{{"address", "127.0.0.1"},
               {"port", ss},
               {"method", "aes-128-gcm"},
               {"password", kPassword}}}}}}}},
        {"vless_tls",
         {{"protocol", "vless"},
          {"settings",
           {{"vnext",
             {{{"address", "127.0.0.1"},
               {"port", vlessTls},
               {"users", {{{"id", kUUID}, {"encryption", "none"}}}}}}}}},
          {"streamSettings",
           {{"network", "tcp"},
            {"security", "tls"},
            {"tlsSettings", tls(resume)}}}}},
        {"hysteria2",
         {{"protocol", "hysteria"},
          {"settings", {{"address", "127.0.0.1"}, {"port", hysteria->Port()}, {"version", 2}}},
          {"streamSettings",
           {{"network", "hysteria"},
            {"security", "tls"},
            {"tlsSettings", {{"serverName", "bench.local"}, {"allowInsecure", true}}},
            {"hysteriaSettings", {{"version", 2}, {"auth", kPassword}}}}}}}};
    // ENGINE: our side from another build of this program, to hold builds
    // against each other through the same bench.
    const char* engine = std::getenv("ENGINE");
    std::string ours = engine ? engine : "/proc/self/exe";
    // PEER_ENGINE: the "v2ray" column from a build of this program instead,
    // to hold one build against another on the same servers.
    const char* peerEngine = std::getenv("PEER_ENGINE");
    for (const char* name :
         {"vless", "trojan", "shadowsocks", "trojan@v2ray", "ss@v2ray", "hysteria2"}) {
      if (!only.empty() && only != name) continue;
      Protocol p{name, outs[name], {.who = "ours"}, {.who = "v2ray"}};
      bool hy = p.name == "hysteria2";
      // The rows against v2ray's server: a server each, swapped by round.
      bool own = p.name.ends_with("@v2ray");
      pid_t shared = hy                        ? hysteria->Pid()
                     : p.name == "trojan"      ? trojanServer
                     : p.name == "shadowsocks" ? ssServer
                                               : v2rayServer;
      for (size_t k = 0; k < (own ? 2 : 1); k++) {
        json out = p.outbound;
        if (k == 1)
          out["settings"]["servers"][0]["port"] = p.name == "ss@v2ray" ? ssV2b : trojanV2b;
        auto client = [&](int port, const json& outbound) {
          return json{{"log", {{"loglevel", "none"}}},
                      {"inbounds",
                       {{{"listen", "127.0.0.1"},
                         {"port", port},
                         {"protocol", "socks"},
                         {"settings", {{"auth", "noauth"}, {"udp", false}}}}}},
                      {"outbounds", {outbound}}};
        };
        Lane o{.server = k == 1 ? v2rayServer2 : shared,
               .socks = freePort(),
               .serverIdleFiles = k == 1                  ? idleFiles2
                                  : shared == v2rayServer ? idleFiles
                                                          : 0};
        // Hysteria2's reference column is ours over VLESS with TLS to v2ray.
        Lane v{.server = hy ? v2rayServer : o.server,
               .socks = freePort(),
               .serverIdleFiles = hy ? idleFiles : o.serverIdleFiles};
        std::string suffix = k == 0 ? "" : fmt::format("-{}", k);
        fs::path oursCfg = dir / (p.name + "-ours" + suffix + ".json");
        fs::path peerCfg = dir / (p.name + "-v2ray" + suffix + ".json");
        std::ofstream(oursCfg) << client(o.socks, out).dump();
        std::ofstream(peerCfg) << client(v.socks, hy ? outs["vless_tls"] : out).dump();
        o.pid = spawn({ours, "--engine", oursCfg.string()}, false);
        v.pid = hy || peerEngine
                    ? spawn({peerEngine && !hy ? peerEngine : ours, "--engine", peerCfg.string()},
                            false)
                    : spawn({"v2ray", "-config", peerCfg.string()});
        pids.push_back(o.pid);
        pids.push_back(v.pid);
        waitFor(o.socks);
        waitFor(v.socks);
        p.ours.lanes.push_back(o);
        p.peer.lanes.push_back(v);
      }
      protocols.push_back(std::move(p));
    }
  }
  ~Bed() {
    for (pid_t p : pids) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    hysteria.reset();
    fs::remove_all(dir);
  }
};

// --engine: serves a client configuration until SIGTERM.
int runEngine(const char* path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto cfg = proxy::LoadConfig(text);
  if (!cfg) die(cfg.error().Message());
  auto inst = proxy::Instance::New(*cfg);
  if (!inst) die(inst.error().Message());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (auto s = (*inst)->Start(); !s) die(s.error().Message());
  int sig = 0;
  sigwait(&set, &sig);
  (void)(*inst)->Close();
  return 0;
}

// The short connections of both sides in turn, one each, so that the load
// the machine's other work puts on it moves under both alike: blocks of one
// side's connections meet another load than the other's. Each client's CPU
// is its process's over the whole turn (it idles while the other works). A
// server both sides share is charged for each connection's own time; a
// server of each side's own, over the whole turn and until its connections
// have closed.
void measureFirstBytes(Side* const order[2], uint16_t echo, int shorts) {
  bool own = order[0]->server() != order[1]->server();
  // The last round's transfers may still be closing.
  if (own)
    for (int k = 0; k < 2; k++) waitServerIdle(order[k]->server(), order[k]->serverIdleFiles());
  double cpu[2] = {cpuSeconds(order[0]->pid()), cpuSeconds(order[1]->pid())};
  double server[2] = {threadCpuSeconds(order[0]->server()), threadCpuSeconds(order[1]->server())};
  double faults[2] = {pageFaults(order[0]->pid()), pageFaults(order[1]->pid())};
  // The proxies' threads and open files, looked at every 10 ms.
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      for (int k = 0; k < 2; k++) {
        Side& s = *order[k];
        s.peakThreads = std::max(s.peakThreads, threadsOf(s.pid()));
        s.peakFiles = std::max(s.peakFiles, openFiles(s.pid()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (int i = 0; i < shorts; i++)
    for (int k = 0; k < 2; k++) {
      Side& s = *order[k];
      double before = own ? 0 : cpuSeconds(s.server());
      s.firstByte.push_back(firstByteMs(s.socks(), echo, &s.closed));
      if (!own) s.serverShortCpu += cpuSeconds(s.server()) - before;
    }
  sampling = false;
  sampler.join();
  for (int k = 0; k < 2; k++) order[k]->faults += pageFaults(order[k]->pid()) - faults[k];
  // v2ray's server, and its client, close a connection one to two seconds
  // after its last byte (each checks for activity once a second): wait
  // until the servers hold no connection, lest the closing of one side's
  // connections fall into the next round, where that server serves the
  // other side.
  if (own) {
    for (int k = 0; k < 2; k++) waitServerIdle(order[k]->server(), order[k]->serverIdleFiles());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (int k = 0; k < 2; k++) {
    Side& s = *order[k];
    s.shortCpu += cpuSeconds(s.pid()) - cpu[k];
    if (!own) continue;
    double used = threadCpuSeconds(s.server()) - server[k];
    s.serverShortCpu += used;
    s.serverPerConn.push_back(used * 1000 / shorts);
  }
}

// One transfer of a kind through one side, with the CPU it took.
void measureTransfer(Side& s, Kind kind, Bed& bed, size_t bytes) {
  Transfers& t = s.transfers[kind];
  double cpu = cpuSeconds(s.pid()), server = cpuSeconds(s.server());
  double secs = kind == kEachWay  ? transferSeconds(s.socks(), bed.echo.Port(), bytes, s.who)
                : kind == kUpload ? uploadSeconds(s.socks(), bed.sink, bytes, s.who)
                                  : downloadSeconds(s.socks(), bed.source.Port(), bytes, s.who);
  t.cpu += cpuSeconds(s.pid()) - cpu;
  t.serverCpu += cpuSeconds(s.server()) - server;
  t.carried += (kind == kEachWay ? 2.0 : 1.0) * static_cast<double>(bytes) / (1 << 30);
  t.rate.push_back(static_cast<double>(bytes) / (1 << 20) / secs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--engine") == 0) return runEngine(argv[2]);
  signal(SIGPIPE, SIG_IGN);
  int rounds = 10, shorts = 20;
  size_t mib = 64;
  std::string only, kinds = "each,upload,download";
  std::optional<bool> resume = true;
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--full-handshakes" || a == "--default-resumption") {
      resume = a == "--full-handshakes" ? std::optional<bool>(false) : std::nullopt;
      i--;
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + a);
    if (a == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    else if (a == "--only")
      only = argv[i + 1];
    else if (a == "--mib")
      mib = std::stoul(argv[i + 1]);
    else if (a == "--shorts")
      shorts = std::stoi(argv[i + 1]);
    else if (a == "--kinds")
      kinds = argv[i + 1];
    else
      die("unknown argument " + a);
  }
  const char* kindName[kKinds] = {"each way", "upload", "download"};
  bool wanted[kKinds];
  for (int kind = 0; kind < kKinds; kind++)
    wanted[kind] = kinds.find(std::string_view(kindName[kind]).substr(0, 4)) != std::string::npos;
  fmt::print("load average at the start: {}\n", loadAverage());
  std::fflush(stdout);
  Bed bed(only, resume, mib << 20);
  uint16_t echo = bed.echo.Port();
  // Warm both up: first connections pay for lazy set-up on either side.
  for (auto& p : bed.protocols)
    for (Side* s : {&p.ours, &p.peer})
      for (const Lane& l : s->lanes)
        for (int i = 0; i < 5; i++) (void)firstByteMs(l.socks, echo);
  for (auto& p : bed.protocols)
    for (Side* s : {&p.ours, &p.peer})
      for (const Lane& l : s->lanes) waitServerIdle(l.server, l.serverIdleFiles);
  for (int r = 0; r < rounds; r++)
    for (auto& p : bed.protocols) {
      // Alternate who goes first, so neither always meets a warmer machine.
      Side* order[2] = {&p.ours, &p.peer};
      if (r % 2) std::swap(order[0], order[1]);
      // With a server each, the sides swap servers every round.
      p.ours.lane = r % p.ours.lanes.size();
      p.peer.lane = (r + 1) % p.peer.lanes.size();
      measureFirstBytes(order, echo, shorts);
      for (int kind = 0; kind < kKinds; kind++)
        for (Side* s : order)
          if (wanted[kind]) measureTransfer(*s, Kind(kind), bed, mib << 20);
    }

  // The last short connections' far ends may still be held open by a
  // proxy's or a server's timers.
  auto neverClosed = [&](const Side& s) {
    return std::count_if(s.closed.begin(), s.closed.end(),
                         [&](const Short& c) { return !bed.echo.EndOf(c.name); });
  };
  for (auto until = Clock::now() + std::chrono::minutes(1); Clock::now() < until;) {
    bool all = true;
    for (auto& p : bed.protocols) all = all && neverClosed(p.ours) == 0 && neverClosed(p.peer) == 0;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  fmt::print("Transfers are timed to their last byte, each byte checked.\n");
  fmt::print("{:<12} {:<32} {:>10} {:>10} {:>8}\n", "protocol", "metric", "ours", "v2ray", "ratio");
  auto row = [](const std::string& proto, const std::string& metric, double ours, double peer) {
    fmt::print("{:<12} {:<32} {:>10.3f} {:>10.3f} {:>8.2f}\n", proto, metric, ours, peer,
               peer > 0 ? ours / peer : 0);
  };
  auto pairwise = [](const std::string& proto, double ratio) {
    fmt::print("{:<12} {:<32} {:>10} {:>10} {:>8.2f}\n", proto, "  pairwise ratio", "", "", ratio);
  };
  for (auto& p : bed.protocols) {
    // Pairwise ratios of the rounds' medians: the machine's load moves
    // between rounds, less within one.
    std::vector<double> ttfb;
    for (int r = 0; r < rounds; r++) {
      auto slice = [&](const std::vector<double>& v) {
        return median(std::vector<double>(v.begin() + r * shorts, v.begin() + (r + 1) * shorts));
      };
      ttfb.push_back(slice(p.ours.firstByte) / slice(p.peer.firstByte));
    }
    row(p.name, "first byte ms", median(p.ours.firstByte), median(p.peer.firstByte));
    pairwise(p.name, median(ttfb));
    double conns = static_cast<double>(rounds) * shorts / 1000.0;  // thousands
    row(p.name, "CPU ms per first byte", p.ours.shortCpu / conns, p.peer.shortCpu / conns);
    row(p.name, "  the server's", p.ours.serverShortCpu / conns, p.peer.serverShortCpu / conns);
    if (!p.ours.serverPerConn.empty()) {
      std::vector<double> server;
      for (int r = 0; r < rounds; r++)
        server.push_back(p.ours.serverPerConn[r] / p.peer.serverPerConn[r]);
      pairwise(p.name, median(server));
    }
    for (int kind = 0; kind < kKinds; kind++) {
      if (!wanted[kind]) continue;
      const Transfers &o = p.ours.transfers[kind], &v = p.peer.transfers[kind];
      std::vector<double> ratios;
      for (int r = 0; r < rounds; r++) ratios.push_back(o.rate[r] / v.rate[r]);
      row(p.name, fmt::format("{} MiB/s, to the last byte", kindName[kind]), median(o.rate),
          median(v.rate));
      pairwise(p.name, median(ratios));
      row(p.name, "  CPU s per GiB", o.cpu / o.carried, v.cpu / v.carried);
      row(p.name, "  the server's CPU s per GiB", o.serverCpu / o.carried, v.serverCpu / v.carried);
    }
    auto closeLag = [&](const Side& s, bool longest) {
      std::vector<double> lag;
      for (const Short& c : s.closed)
        if (auto end = bed.echo.EndOf(c.name))
          lag.push_back(std::chrono::duration<double>(*end - c.closed).count());
      std::sort(lag.begin(), lag.end());
      return lag.empty() ? 0 : longest ? lag.back() : median(lag);
    };
    row(p.name, "far end sees the close, s", closeLag(p.ours, false), closeLag(p.peer, false));
    row(p.name, "  the longest, s", closeLag(p.ours, true), closeLag(p.peer, true));
    row(p.name, "  far ends never closed", static_cast<double>(neverClosed(p.ours)),
        static_cast<double>(neverClosed(p.peer)));
    row(p.name, "most threads, shorts", static_cast<double>(p.ours.peakThreads),
        static_cast<double>(p.peer.peakThreads));
    row(p.name, "most open files, shorts", static_cast<double>(p.ours.peakFiles),
        static_cast<double>(p.peer.peakFiles));
    row(p.name, "page faults per short", p.ours.faults / (conns * 1000),
        p.peer.faults / (conns * 1000));
    auto peak = [](const Side& s) {
      double m = 0;
      for (const Lane& l : s.lanes) m = std::max(m, peakRssMiB(l.pid));
      return m;
    };
    row(p.name, "peak RSS MiB", peak(p.ours), peak(p.peer));
  }
  fmt::print("load average at the end: {}\n", loadAverage());
  return 0;
}
