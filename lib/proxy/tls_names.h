// The check behind "verifyPeerCertByName": the server's chain must lead to a
// trusted root, and its certificate must hold one of the given names (host
// names or IP literals) instead of the name sent as SNI.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/netio/tls.h"

namespace proxy {

// roots: null means the system's.
base::Status VerifyCertNames(const netio::ConnectionState& st, const std::vector<std::string>& names,
                             const std::shared_ptr<const netio::CertPool>& roots);

}  // namespace proxy
