#include "cmd/juxd/ui/webui.h"

#include <openssl/sha.h>

#include <cstddef>
#include <string>

#include "lib/base/base64.h"

namespace juxd::ui {

extern const unsigned char kPage[];
extern const std::size_t kPageSize;

std::string_view Page() { return {reinterpret_cast<const char*>(kPage), kPageSize}; }

namespace {

// The text between the first open and close tag, or nothing.
std::string_view between(std::string_view page, std::string_view open, std::string_view close) {
  size_t start = page.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  size_t end = page.find(close, start);
  if (end == std::string_view::npos) return {};
  return page.substr(start, end - start);
}

std::string sourceHash(std::string_view text) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return "'sha256-" + base::Base64Encode({reinterpret_cast<const char*>(sum), sizeof sum}) + "'";
}

}  // namespace

std::string PagePolicy(std::string_view page) {
  // Hashes rather than 'unsafe-inline': markup that slipped into the page
  // could neither run a script nor load anything from elsewhere.
  return "default-src 'none'; script-src " + sourceHash(between(page, "<script>", "</script>")) +
         "; style-src " + sourceHash(between(page, "<style>", "</style>")) +
         "; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

netio::Handler Handler() {
  return [policy = PagePolicy(Page())](netio::ResponseWriter& w, const netio::ServerRequest& r) {
    if (r.path != "/") return netio::WriteError(w, 404, "404 page not found");
    if (r.method != "GET" && r.method != "HEAD") {
      w.header().Set("Allow", "GET, HEAD");
      return netio::WriteError(w, 405, "405 method not allowed");
    }
    auto& h = w.header();
    h.Set("Content-Type", "text/html; charset=utf-8");
    h.Set("Cache-Control", "no-store");
    h.Set("Content-Security-Policy", policy);
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "no-referrer");
    // For HEAD the writer drops the body and keeps this length.
    h.Set("Content-Length", std::to_string(Page().size()));
    w.WriteHeader(200);
    (void)w.Write(Page());
  };
}

}  // namespace juxd::ui
