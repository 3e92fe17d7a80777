#include "cmd/juxd/daemon.h"
#include "lib/netio/socket.h"
#include "lib/win/fwp_nft.h"

namespace jux::juxd {

void UseMachineFilters() {
  static auto* nft = new win::NftFilteringPlatform();  // lives for the process
  win::SetSystemFilteringPlatform(nft);
  netio::SetSocketMark(win::kServiceSocketMark);
}

}  // namespace jux::juxd
