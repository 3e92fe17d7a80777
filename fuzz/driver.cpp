// The runner every harness links: it replays files and folders of inputs, or,
// with -seconds=N, mutates them for N seconds. In a build with
// -fsanitize-coverage=trace-pc the code under test reports each block it runs
// here, and an input that reaches a new edge joins the corpus; elsewhere the
// mutations are blind. A sanitizer report, an abort or an input that runs
// longer than -timeout seconds leaves the input in -crashes and fails.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/sha.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*)(void));

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- coverage ----

constexpr size_t kMapSize = 1 << 16;
uint8_t coverage[kMapSize];
thread_local uintptr_t previous;

// The hit-count classes of AFL: a loop that runs 4 times differs from one
// that runs once, but 20 and 25 times are the same.
uint8_t bucket(uint8_t n) {
  if (n <= 3) return n;
  if (n <= 7) return 4;
  if (n <= 15) return 5;
  if (n <= 31) return 6;
  if (n <= 127) return 7;
  return 8;
}

// The (edge, class) pairs any input has reached.
std::vector<uint16_t> seen(kMapSize, 0);

// Whether the last run reached anything new; remembers it.
bool newCoverage() {
  bool fresh = false;
  for (size_t i = 0; i < kMapSize; i++) {
    if (coverage[i] == 0) continue;
    uint16_t bit = uint16_t(1u << bucket(coverage[i]));
    if (!(seen[i] & bit)) {
      seen[i] |= bit;
      fresh = true;
    }
  }
  return fresh;
}

size_t edgesSeen() {
  return size_t(std::count_if(seen.begin(), seen.end(), [](uint16_t v) { return v != 0; }));
}

// ---- the input in flight, for the crash handlers ----

const uint8_t* current = nullptr;
size_t currentSize = 0;
std::string crashDir = ".";
volatile sig_atomic_t dumped = 0;

// Async-signal-safe: names the file by the input's length and a cheap hash.
void dumpCurrent() {
  if (dumped || current == nullptr) return;
  dumped = 1;
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < currentSize; i++) h = (h ^ current[i]) * 1099511628211ull;
  char path[4096];
  char hex[17];
  for (int i = 0; i < 16; i++) hex[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 15];
  hex[16] = 0;
  size_t n = strlen(crashDir.c_str());
  if (n > sizeof(path) - 32) n = sizeof(path) - 32;
  memcpy(path, crashDir.c_str(), n);
  memcpy(path + n, "/crash-", 7);
  memcpy(path + n + 7, hex, 17);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < currentSize) {
    ssize_t w = write(fd, current + off, currentSize - off);
    if (w <= 0) break;
    off += size_t(w);
  }
  close(fd);
  const char msg[] = "\nfuzz: the input is in ";
  (void)!write(2, msg, sizeof(msg) - 1);
  (void)!write(2, path, strlen(path));
  (void)!write(2, "\n", 1);
}

void onSignal(int sig) {
  if (sig == SIGALRM) {
    const char msg[] = "\nfuzz: an input ran past the time limit\n";
    (void)!write(2, msg, sizeof(msg) - 1);
  }
  dumpCurrent();
  signal(sig, SIG_DFL);
  if (sig == SIGALRM) _exit(70);
  raise(sig);
}

// GCC links each sanitizer's runtime as a shared library with its own copy of
// the common part, so UBSan's reports end through libubsan's death callback,
// not the one the weak reference above reaches: each loaded copy gets it.
int setDeathCallback(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == 0) return 0;
  void* lib = dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return 0;
  using Set = void (*)(void (*)(void));
  if (auto set = reinterpret_cast<Set>(dlsym(lib, "__sanitizer_set_death_callback")))
    set(dumpCurrent);
  dlclose(lib);
  return 0;
}

int timeoutSeconds = 10;

void runOne(const Bytes& in) {
  // A copy of the exact length, so that ASan sees a read past the end.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size() ? in.size() : 1]);
  if (!in.empty()) memcpy(copy.get(), in.data(), in.size());
  current = copy.get();
  currentSize = in.size();
  memset(coverage, 0, sizeof coverage);
  previous = 0;
  alarm(unsigned(timeoutSeconds));
  LLVMFuzzerTestOneInput(copy.get(), in.size());
  alarm(0);
  current = nullptr;
}

Bytes readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string hashName(const Bytes& b) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(b.data(), b.size(), md);
  std::string s;
  for (unsigned char c : md) {
    static const char* hex = "0123456789abcdef";
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// ---- mutation ----

struct Mutator {
  std::mt19937_64 rng;
  const std::vector<Bytes>* corpus;
  size_t maxLen;

  size_t below(size_t n) { return n == 0 ? 0 : size_t(rng() % n); }

  void once(Bytes& b) {
    static const int64_t interesting[] = {0,
                                          1,
                                          -1,
                                          0x7f,
                                          0x80,
                                          0xff,
                                          0x100,
                                          0x7fff,
                                          0x8000,
                                          0xffff,
                                          0x10000,
                                          0x7fffffff,
                                          int64_t(0x80000000),
                                          0xffffffff};
    switch (below(b.empty() ? 3 : 10)) {
      case 0: {  // insert random bytes
        size_t n = 1 + below(8), at = below(b.size() + 1);
        Bytes ins(n);
        for (auto& c : ins) c = uint8_t(rng());
        b.insert(b.begin() + ptrdiff_t(at), ins.begin(), ins.end());
        break;
      }
      case 1: {  // insert a piece of another input
        const Bytes& o = (*corpus)[below(corpus->size())];
        if (o.empty()) break;
        size_t from = below(o.size()), n = 1 + below(std::min<size_t>(o.size() - from, 64));
        size_t at = below(b.size() + 1);
        b.insert(b.begin() + ptrdiff_t(at), o.begin() + ptrdiff_t(from),
                 o.begin() + ptrdiff_t(from + n));
        break;
      }
      case 2: {  // splice: a head of this one, a tail of another
        const Bytes& o = (*corpus)[below(corpus->size())];
        size_t cut = below(b.size() + 1), from = below(o.size() + 1);
        b.resize(cut);
        b.insert(b.end(), o.begin() + ptrdiff_t(from), o.end());
        break;
      }
      case 3:  // flip a bit
        b[below(b.size())] ^= uint8_t(1u << below(8));
        break;
      case 4:  // a random byte
        b[below(b.size())] = uint8_t(rng());
        break;
      case 5: {  // delete a range
        size_t at = below(b.size()), n = 1 + below(std::min<size_t>(b.size() - at, 16));
        b.erase(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + n));
        break;
      }
      case 6: {  // duplicate a range
        size_t at = below(b.size()), n = 1 + below(std::min<size_t>(b.size() - at, 32));
        Bytes piece(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + n));
        b.insert(b.begin() + ptrdiff_t(below(b.size() + 1)), piece.begin(), piece.end());
        break;
      }
      case 7: {  // an interesting integer, either byte order, 1 to 4 bytes
        int64_t v = interesting[below(std::size(interesting))];
        size_t w = size_t(1) << below(3);
        if (b.size() < w) break;
        size_t at = below(b.size() - w + 1);
        bool big = rng() & 1;
        for (size_t i = 0; i < w; i++) {
          size_t shift = 8 * (big ? w - 1 - i : i);
          b[at + i] = uint8_t(uint64_t(v) >> shift);
        }
        break;
      }
      case 8: {  // add or subtract a little
        size_t at = below(b.size());
        b[at] = uint8_t(b[at] + int(below(35)) - 17);
        break;
      }
      default: {  // an ASCII digit run or a text number where text is
        static const char* words[] = {
            "0",  "-1",   "65535", "65536", "4294967296", "99999999999999999999",
            "%",  "%zz",  "\\",    "\"",    "[",          "]",
            "{",  "}",    ":",     "\r\n",  "\n",         "\x00",
            "=",  "&",    "?",     "#",     "@",          "/",
            "..", "[::]", "1e308", "null"};
        std::string_view w = words[below(std::size(words))];
        size_t at = below(b.size() + 1);
        b.insert(b.begin() + ptrdiff_t(at), w.begin(), w.end() + (w.empty() ? 1 : 0));
        break;
      }
    }
    if (b.size() > maxLen) b.resize(maxLen);
  }

  Bytes next() {
    Bytes b = (*corpus)[below(corpus->size())];
    size_t rounds = 1 + below(8);
    for (size_t i = 0; i < rounds; i++) once(b);
    return b;
  }
};

void usage() {
  fprintf(stderr,
          "usage: fuzz_<name> [-seconds=N] [-out=DIR] [-crashes=DIR] [-timeout=S] [-max_len=N] "
          "[-seed=N] FILE|DIR...\n"
          "  Without -seconds, runs every input once (a replay) and fails on the first fault.\n"
          "  With it, mutates the inputs for N seconds; inputs that reach new code go to -out.\n");
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  uintptr_t pc = uintptr_t(__builtin_return_address(0));
  uintptr_t here = (pc ^ (pc >> 16)) & (kMapSize - 1);
  coverage[here ^ previous]++;
  previous = here >> 1;
}

// Huge allocations driven by a length field are a finding, not a slow run.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=2048:allocator_may_return_null=0";
}

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  long seconds = -1;
  size_t maxLen = 0;
  uint64_t seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string outDir;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view key) -> const char* {
      return a.starts_with(key) ? argv[i] + key.size() : nullptr;
    };
    if (const char* v = value("-seconds=")) {
      seconds = atol(v);
    } else if (const char* v = value("-out=")) {
      outDir = v;
    } else if (const char* v = value("-crashes=")) {
      crashDir = v;
    } else if (const char* v = value("-timeout=")) {
      timeoutSeconds = atoi(v);
    } else if (const char* v = value("-max_len=")) {
      maxLen = size_t(atol(v));
    } else if (const char* v = value("-seed=")) {
      seed = strtoull(v, nullptr, 10);
    } else if (a == "-h" || a == "-help" || a == "--help") {
      usage();
      return 0;
    } else if (a.starts_with("-")) {
      fprintf(stderr, "fuzz: unknown option %s\n", argv[i]);
      usage();
      return 2;
    } else {
      inputs.emplace_back(a);
    }
  }

  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) signal(sig, onSignal);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(dumpCurrent);
  dl_iterate_phdr(setDeathCallback, nullptr);

  std::vector<Bytes> corpus;
  size_t files = 0;
  for (const auto& p : inputs) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> names;
      for (const auto& e : fs::directory_iterator(p))
        if (e.is_regular_file()) names.push_back(e.path());
      std::sort(names.begin(), names.end());
      for (const auto& n : names) corpus.push_back(readFile(n)), files++;
    } else if (fs::is_regular_file(p, ec)) {
      corpus.push_back(readFile(p));
      files++;
    } else {
      fprintf(stderr, "fuzz: no such file or folder: %s\n", p.c_str());
      return 2;
    }
  }

  // The replay: every input once, in order.
  for (const auto& in : corpus) {
    runOne(in);
    newCoverage();
  }
  if (seconds < 0) {
    printf("fuzz: %zu inputs ran cleanly\n", files);
    return 0;
  }

  if (corpus.empty()) corpus.push_back({});
  if (maxLen == 0) {
    for (const auto& in : corpus) maxLen = std::max(maxLen, in.size());
    maxLen = std::max<size_t>(4096, 2 * maxLen);
  }
  if (!outDir.empty()) fs::create_directories(outDir);
  Mutator m{std::mt19937_64(seed), &corpus, maxLen};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t runs = 0;
  size_t added = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; i++) {
      Bytes in = m.next();
      runOne(in);
      runs++;
      if (newCoverage()) {
        added++;
        if (!outDir.empty()) {
          std::ofstream(fs::path(outDir) / hashName(in), std::ios::binary)
              .write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
        }
        corpus.push_back(std::move(in));
      }
    }
  }
  printf("fuzz: %llu runs in %lds (seed %llu), %zu inputs added, %zu edges, nothing found\n",
         (unsigned long long)runs, seconds, (unsigned long long)seed, added, edgesSeen());
  return 0;
}
