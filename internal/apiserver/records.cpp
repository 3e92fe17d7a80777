#include "internal/apiserver/records.h"

namespace jux::apiserver {

base::Error MakeError(int code, std::string reason, base::Error err) {
  // An empty node reads as its cause alone; it keeps the cause's own
  // details (a site error, an errno) reachable below it.
  return base::Error::New("").WithDetail(Error{code, std::move(reason)}).Wrap(err);
}

}  // namespace jux::apiserver
