/*
 * Defines the error sentinels, the exact-length read loop, and the batch calls a PacketConn gets
 * when it does not override them, built on its single ReadFrom and WriteTo.
 */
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
    // Even an end before the first byte counts as unexpected; an empty buf succeeds without
    // reading.
    if (*n == 0) return base::Fail(ErrUnexpectedEOF);
    got += *n;
  }
  return base::Ok();
}

base::Result<size_t> PacketConn::ReadBatch(std::span<Datagram> msgs) {
  if (msgs.empty()) return size_t{0};
  ASSIGN_OR_RETURN(auto r, ReadFrom(msgs[0].buf));
  msgs[0].size = r.first;
  return size_t{1};
}

base::Result<size_t> PacketConn::WriteBatch(std::span<const Datagram> msgs, const Addr& to) {
  for (size_t i = 0; i < msgs.size(); i++) {
    auto w = WriteTo(msgs[i].buf.first(msgs[i].size), to);
    if (!w) {
      // Only a failure on the first datagram is reported; later ones show as a short count.
      if (i == 0) return base::Fail(w.error());
      return i;
    }
  }
  return msgs.size();
}

}  // namespace netio
