// New builds of the program: only a build descriptor signed with the build
// signer's key is downloaded, only from the site itself, capped in size,
// hashed while it is written and moved into place only when its digest is
// the signed one. One download runs at a time in the background; its
// progress lives in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/netio/http_client.h"

namespace jux::selfupdate {

struct Build {
  std::string Platform;
  std::string Version;
  std::string File;    // a full address, or a path on the site
  std::string SHA256;  // hexadecimal
  std::string Sig;     // standard base64 of the Ed25519 signature
  bool Ready() const {
    return !Version.empty() && !File.empty() && !SHA256.empty() && !Sig.empty();
  }
};

// "jux-app-update\n<platform>\n<version>\n<digest in lower case>\n".
std::string Message(std::string_view platform, std::string_view version, std::string_view digest);
base::Status Verify(std::string_view platform, std::string_view version, std::string_view digest,
                    std::string_view sig);

// The current download.
struct Progress {
  std::string Version;
  std::string State;  // "downloading", "ready" or "failed"
  int64_t Done = 0;
  int64_t Total = 0;  // -1 when the site announced no length
  std::string Path;
  std::string SHA256;
  std::string Error;
  template <class F>
  void Fields(F& f) {
    f.Record("Progress")
        .Put("version", Version)
        .Put("state", State)
        .Opt("done", Done)
        .Opt("total", Total)
        .Opt("path", Path)
        .Opt("sha256", SHA256)
        .Opt("error", Error);
  }
};

// A copy of the current progress; a ready file that vanished reads as failed.
std::optional<Progress> Status();
// Cancels the running download and forgets the progress.
void Reset();
// Checks the descriptor and starts its download in the background; the same
// version downloading or ready is left alone.
base::Status Start(std::string_view site, const std::shared_ptr<netio::Client>& http,
                   std::string_view userAgent, std::string_view folder, std::string_view platform,
                   std::string_view version, std::string_view file, std::string_view digest,
                   std::string_view sig);

// The download address of file on site: https on the site's own host only.
base::Result<std::string> fileURL(std::string_view site, std::string_view file);
// Removes every "jux-" entry of folder but keep.
void cleanup(const std::string& folder, const std::string& keep);
base::Result<std::string> fileSHA(const std::string& path);

// The build signer's key in standard base64 (the build setting unless replaced).
std::string KeyText();
void SetKeyText(std::string base64);
// The largest build accepted (400 MiB; tests make it small).
void SetMaxSize(int64_t bytes);
// Waits for the download task (tests and shut-down).
void Wait();

}  // namespace jux::selfupdate
