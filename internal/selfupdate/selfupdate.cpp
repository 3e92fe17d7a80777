/*
 * Fetches a signed application build in the background and leaves it, checked, in a folder for the
 * caller. Start checks the signature, the version and the address before any network use, then
 * hands the download to a task; Status reports how far it got, and Reset drops it. The signature
 * covers the digest and the digest covers the file, so a file gets its final name only when its
 * bytes match what was signed. All calls share one mutex-guarded record, which holds the progress
 * of a single version at a time. A replacement key has to be set before Start.
 */
#include "internal/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <tuple>

#include "lib/base/base64.h"
#include "lib/base/digest.h"
#include "lib/base/ed25519.h"
#include "lib/base/task.h"
#include "lib/base/text.h"
#include "lib/base/url.h"

namespace jux::selfupdate {

namespace fs = std::filesystem;

namespace {

// 400 MiB, i.e. 419430400 bytes.
constexpr int64_t kMaxSize = 400LL << 20;
// Counted from Start and covers the whole job: connecting, redirects and the body.
constexpr base::Duration kDownloadLimit = std::chrono::minutes(30);

// Atomic because a download task may read it while SetMaxSize changes it.
std::atomic<int64_t> maxSize{kMaxSize};

struct Package {
  std::mutex mu;  // guards everything below
  // Empty until the first Start and again after Reset.
  std::optional<Progress> progress;
  base::CancelFunc cancel;
  // When unset, the key built into the program is used.
  std::optional<std::string> key;
};
Package& pkg() {
  static Package* p = new Package();  // a download task may end after main returns
  return *p;
}
base::TaskGroup& tasks() {
  static base::TaskGroup* g = new base::TaskGroup();
  return *g;
}

// Applies change to the progress only while it belongs to version.
void set(const std::string& version, const std::function<void(Progress&)>& change) {
  Package& p = pkg();
  std::lock_guard lock(p.mu);
  // A task for 1.2 that ends after Start was called for 1.3 finds another version here and changes
  // nothing. The change runs with the lock held, so it must not call anything that takes the lock
  // again.
  if (p.progress && p.progress->Version == version) change(*p.progress);
}

// A version that can name a file: no path can be formed from it.
bool safeVersion(std::string_view v) {
  // "1.2.0-rc+1" passes, while "../x" fails on its slash. The test for empty is needed because
  // all_of is true of an empty range.
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '+' || c == '-';
  });
}

std::string fileName(std::string_view platform, std::string_view version,
                     std::string_view address) {
  std::string name = "jux-" + std::string(version);
  if (platform == "windows") return name + ".exe";
  if (platform == "android") return name + ".apk";
  // The query goes first, so that a dot or slash in it is not taken for part of the name. For
  // version 1.2, "/dl/app.tar.gz?v=3" gives "jux-1.2.gz": just the last extension is kept.
  std::string_view path = address.substr(0, address.find('?'));
  std::string_view last =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? name : name + std::string(last.substr(dot));
}

base::Status writeAll(int fd, const uint8_t* p, size_t n) {
  // One write may take fewer bytes than asked, so the loop moves on by what was taken. An
  // interrupted call is repeated from the same place.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Fail(base::FromErrno(errno, "write"));
    p += w;
    n -= size_t(w);
  }
  return base::Ok();
}

base::Result<std::string> download(const base::Context& ctx,
                                   const std::shared_ptr<netio::Client>& http,
                                   const std::string& ua, const std::string& address,
                                   const std::string& folder, const std::string& platform,
                                   const std::string& version, const std::string& digest) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::Fail(base::Errorf("{}: {}", folder, ec.message()));
  ::chmod(folder.c_str(), 0755);
  std::string name = fileName(platform, version, address);
  std::string final = (fs::path(folder) / name).string();
  std::string want = base::ToLowerASCII(digest);
  // A build fetched earlier with the same sum is used without going to the network. A missing or
  // unreadable file just leads to a download.
  if (auto have = fileSHA(final); have && *have == want) return final;

  netio::ClientOptions opts = http->Options();
  opts.timeout = base::Duration(0);  // the download's own limit bounds it
  // Each redirect must stay on https and on the host of the first address; one that leads
  // elsewhere ends the download.
  opts.check_redirect = [address](const netio::Request& next,
                                  const std::vector<netio::Request>& via) -> base::Status {
    if (via.size() >= 10) return base::Fail(base::Errorf("stopped after 10 redirects"));
    RETURN_IF_ERROR(fileURL(address, next.url.String()));
    return base::Ok();
  };
  netio::Client client(opts);
  ASSIGN_OR_RETURN(netio::Request req, netio::Request::New(ctx, "GET", address));
  req.header.Set("user-agent", ua);
  auto resp = client.Do(std::move(req));
  if (!resp) return base::Fail(base::Errorf("сайт недоступен").Wrap(resp.error()));
  struct Closer {
    netio::Body* b;
    ~Closer() { b->Close(); }
  } closer{resp->body.get()};
  if (resp->status != 200) return base::Fail(base::Errorf("сайт ответил {}", resp->status));
  // Read once, so that the check of the announced length and the loop below use the same limit
  // even if it is changed meanwhile.
  int64_t limit = maxSize.load();
  if (resp->content_length > limit) return base::Fail(base::Error::New("сборка слишком большая"));
  set(version, [&](Progress& p) { p.Total = resp->content_length; });

  // In the same folder as the final name, so the rename stays within one file system. A leftover
  // from an earlier try is overwritten, not resumed.
  std::string part = final + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open " + part));
  base::SHA256Hasher hash;
  int64_t got = 0;
  base::Status copied = base::Ok();
  std::vector<uint8_t> buf(64 << 10);
  while (got <= limit) {
    // Asks for up to one byte past the limit, to tell a file of exactly that size from a larger
    // one. With a limit of 100 and 100 bytes read, it asks for one more: if it comes, got is 101
    // and the loop stops.
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), limit + 1 - got));
    auto n = resp->body->Read(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      copied = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto s = writeAll(fd, buf.data(), *n); !s) {
      copied = s;
      break;
    }
    // Summed as the bytes are written, so the file need not be read again.
    hash.Write(buf.data(), *n);
    got += int64_t(*n);
    set(version, [&](Progress& p) { p.Done += int64_t(*n); });
  }
  // A write error can surface as late as close, so its result counts as well.
  int closed = ::close(fd);
  base::Error err;
  if (!copied) {
    err = copied.error();
  } else if (closed != 0) {
    err = base::FromErrno(errno, "close " + part);
  } else if (got > limit) {
    err = base::Error::New("сборка слишком большая");
  } else if (std::string sum = hash.Hex(); sum != want) {
    err = base::Errorf("сумма файла {} не та, что подписана", sum.substr(0, 12));
  }
  if (err) {
    ::unlink(part.c_str());
    return base::Fail(err);
  }
  if (::rename(part.c_str(), final.c_str()) != 0)
    return base::Fail(base::FromErrno(errno, "rename " + part));
  // Runs after the rename, so the previous build is removed only when the new one is in place.
  cleanup(folder, name);
  return final;
}

}  // namespace

std::string KeyText() {
  Package& p = pkg();
  std::lock_guard lock(p.mu);
  return p.key ? *p.key : std::string(JUX_UPDATE_PUBLIC_KEY);
}

void SetKeyText(std::string base64) {
  Package& p = pkg();
  std::lock_guard lock(p.mu);
  p.key = std::move(base64);
}

void SetMaxSize(int64_t bytes) { maxSize.store(bytes); }

// The exact bytes that are signed: four lines, each closed by a newline. Any change here makes
// existing signatures fail. The platform and version are included so that a signature for one
// build cannot serve another, and the digest is lowered so that its case does not matter.
std::string Message(std::string_view platform, std::string_view version, std::string_view digest) {
  return "jux-app-update\n" + std::string(platform) + "\n" + std::string(version) + "\n" +
         base::ToLowerASCII(digest) + "\n";
}

base::Status Verify(std::string_view platform, std::string_view version, std::string_view digest,
                    std::string_view sigText) {
  auto key = base::StdEncoding.Decode(base::TrimSpace(KeyText()));
  // An Ed25519 public key is 32 bytes and a signature 64.
  if (!key || key->size() != 32) return base::Fail(base::Error::New("ключ обновлений повреждён"));
  auto sig = base::StdEncoding.Decode(base::TrimSpace(sigText));
  if (!sig || sig->size() != 64)
    return base::Fail(base::Error::New("подпись сборки не в том виде"));
  // A SHA-256 sum in hex has 64 characters. Just the length is checked here; text that is not hex
  // would fail the comparison with the file's sum later.
  if (digest.size() != 64) return base::Fail(base::Error::New("сумма сборки не в том виде"));
  std::string msg = Message(platform, version, digest);
  switch (base::VerifyEd25519(*key, msg, *sig)) {
    case base::SignatureCheck::Valid:
      return base::Ok();
    case base::SignatureCheck::BadKey:
      return base::Fail(base::Error::New("ключ обновлений повреждён"));
    case base::SignatureCheck::BadSignature:
      break;
  }
  return base::Fail(base::Error::New("подпись сборки не сходится — это не сборка JUX"));
}

base::Result<std::string> fileURL(std::string_view site, std::string_view file) {
  std::string address(file);
  if (file.starts_with("/")) {
    std::string_view base = site;
    while (base.ends_with("/")) base.remove_suffix(1);
    address = std::string(base) + std::string(file);
  }
  auto u = base::ParseURL(address);
  auto s = base::ParseURL(site);
  if (!u || !s || u->Scheme != "https" || u->Hostname().empty() || u->Hostname() != s->Hostname()) {
    return base::Fail(base::Errorf("сборка не с сайта JUX: {}", address));
  }
  return u->String();
}

// Removes the other entries whose names start with "jux-", unfinished ".part" files included, and
// leaves everything else in the folder alone.
void cleanup(const std::string& folder, const std::string& keep) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("jux-") || name == keep) continue;
    // Kept apart from ec, so that one file that cannot be removed does not end the loop.
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

base::Result<std::string> fileSHA(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open " + path));
  base::SHA256Hasher hash;
  uint8_t buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::FromErrno(e, "read " + path));
    }
    if (n == 0) break;
    hash.Write(buf, size_t(n));
  }
  ::close(fd);
  return hash.Hex();
}

std::optional<Progress> Status() {
  Package& p = pkg();
  std::lock_guard lock(p.mu);
  if (!p.progress) return std::nullopt;
  // The file may be deleted after the download. Marking the state failed lets the next Start fetch
  // it again, since Start skips a version only while it has not failed.
  if (p.progress->State == "ready" && !p.progress->Path.empty() && !fs::exists(p.progress->Path)) {
    p.progress->State = "failed";
    p.progress->Error = "файл обновления пропал";
    p.progress->Path.clear();
  }
  return p.progress;
}

// Does not wait for the task: it is told to stop, and its later updates find no progress to
// change. The key and the files on disk stay.
void Reset() {
  Package& p = pkg();
  std::lock_guard lock(p.mu);
  if (p.cancel) p.cancel();
  p.cancel = nullptr;
  p.progress.reset();
}

base::Status Start(std::string_view site, const std::shared_ptr<netio::Client>& http,
                   std::string_view userAgent, std::string_view folder, std::string_view platform,
                   std::string_view version, std::string_view file, std::string_view digest,
                   std::string_view sig) {
  if (version.empty() || file.empty() || digest.empty() || sig.empty()) {
    return base::Fail(base::Error::New("сайт не выложил подписанную сборку"));
  }
  // The file address is not part of the signed message; what ties the download to the signature is
  // the digest.
  RETURN_IF_ERROR(Verify(platform, version, digest, sig));
  if (!safeVersion(version))
    return base::Fail(base::Errorf("версия сборки {} не годится для имени файла", version));
  ASSIGN_OR_RETURN(std::string address, fileURL(site, file));

  Package& p = pkg();
  base::Context ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(p.mu);
    // Repeating Start for a version that is downloading or ready does nothing and succeeds; after
    // a failure it begins again.
    if (p.progress && p.progress->Version == version && p.progress->State != "failed")
      return base::Ok();
    // There is one download at a time: asking for another version stops the one before.
    if (p.cancel) p.cancel();
    std::tie(ctx, cancel) = base::WithTimeout(base::Context::Background(), kDownloadLimit);
    p.cancel = cancel;
    p.progress = Progress{std::string(version), "downloading"};
  }
  // The views belong to the caller and may be gone before the task runs, so the task takes its own
  // strings.
  tasks().Go([ctx, cancel, http, ua = std::string(userAgent), address, folder = std::string(folder),
              platform = std::string(platform), version = std::string(version),
              digest = std::string(digest)] {
    auto path = download(ctx, http, ua, address, folder, platform, version, digest);
    set(version, [&](Progress& pr) {
      if (path) {
        pr.State = "ready";
        pr.Path = *path;
        pr.SHA256 = base::ToLowerASCII(digest);
      } else {
        pr.State = "failed";
        pr.Error = path.error().Message();
      }
    });
    // Frees this download's own time limit; a newer download has a cancel function of its own.
    cancel();
  });
  // Success means that the download has begun; how it ends is seen through Status.
  return base::Ok();
}

void Wait() { tasks().Wait(); }

}  // namespace jux::selfupdate
