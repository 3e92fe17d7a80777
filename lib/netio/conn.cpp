#include "lib/netio/conn.h"

namespace netio {

const base::Error ErrClosed = base::Error::New("use of closed network connection");
const base::Error ErrTimeout = base::Error::New("i/o timeout");
const base::Error ErrUnsupported = base::Error::New("operation not supported");
const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");

base::Status ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(buf.subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(ErrUnexpectedEOF);
    got += *n;
  }
  return base::Ok();
}

}  // namespace netio
