// The web page that juxd carries for a browser on the same machine: one
// self-contained document (index.html beside this file), built into the
// program as bytes, so that no file of it has to exist at run time.
#pragma once

#include <string>
#include <string_view>

#include "lib/netio/http_server.h"

namespace juxd::ui {

// The page as it was built in.
std::string_view Page();

// The Content-Security-Policy the page is served with: nothing but its own
// inline script and style, and requests to its own origin only.
std::string PagePolicy(std::string_view page);

// Serves the page at "/" (GET and HEAD) without asking for the API token:
// the page brings its token in the address fragment, which never reaches
// the server. Every other path is 404, other methods 405. The router
// installs it as its fallback, under all "/api/" routes.
netio::Handler Handler();

}  // namespace juxd::ui
