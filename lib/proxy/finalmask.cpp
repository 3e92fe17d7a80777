/*
 * Parses the traffic mask section of a stream's settings and builds the connection wrappers it
 * asks for. Each list entry is looked up by type in a table, and its parser returns a mask whose
 * wrap function captures immutable, shared settings. WrapTcp and WrapUdp then stack these wrappers
 * around a raw connection, the first listed outermost. The fragment wrapper cuts writes or the
 * first TLS record into pieces with pauses; the noise wrapper sends junk datagrams ahead of real
 * ones. Sizes, counts and delays are ranges, drawn afresh at the time of use. An adapter at the
 * end lets a connected datagram socket be used where a packet connection is needed.
 */
#include "lib/proxy/finalmask.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

#include "lib/base/base64.h"
#include "lib/base/rand.h"
#include "lib/proxy/address.h"
#include "lib/proxy/hysteria.h"
#include "lib/proxy/protocol_util.h"
#include "lib/proxy/stream.h"

namespace proxy {

using json = nlohmann::json;

namespace {

base::FastRandom& rng() { return base::ThreadRandom(); }

bool parseUint(std::string_view s, int32_t& out) {
  // from_chars would accept a leading minus for a signed type, so digits are checked first. A
  // value too large for 32 bits, such as "2147483648", fails through ec.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A member that may be missing: a range of 0.
base::Result<Int32Range> rangeMember(const json& obj, std::string_view k, std::string_view where,
                                     Int32Range def = {}) {
  auto it = obj.find(k);
  if (it == obj.end() || it->is_null()) return def;
  return Int32Range::Parse(*it, SettingPath(where, k));
}

// A range or a list of ranges (the i-th for the i-th piece).
base::Result<std::vector<Int32Range>> rangeList(const json& obj, std::string_view k,
                                                std::string_view where) {
  std::vector<Int32Range> out;
  auto it = obj.find(k);
  // Missing, null and an empty list all give an empty vector, which callers take as a cue to read
  // the single-range member instead.
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array())
    return base::Fail(SettingError(SettingPath(where, k), "must be a list of ranges"));
  for (size_t i = 0; i < it->size(); i++) {
    ASSIGN_OR_RETURN(Int32Range r,
                     Int32Range::Parse((*it)[i], fmt::format("{}.{}[{}]", where, k, i)));
    out.push_back(r);
  }
  return out;
}

const json& settingsOf(const json& mask) {
  // Static because a reference is returned: it must outlive the call. A value of the wrong type is
  // handed back unchanged for parseList to reject.
  static const json empty = json::object();
  auto it = mask.find("settings");
  return it == mask.end() || it->is_null() ? empty : *it;
}

}  // namespace

// Accepts a number, "N" or "N-M", and guarantees 0 <= from <= to on success. Other code here
// relies on that and does not check the order again.
base::Result<Int32Range> Int32Range::Parse(const json& v, std::string_view where) {
  Int32Range r;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // An unsigned value above the int64 range turns negative in this conversion and so fails the
    // check below as well.
    int64_t n = v.get<int64_t>();
    if (n < 0 || n > INT32_MAX)
      return base::Fail(SettingError(where, fmt::format("{} is out of range 0..{}", n, INT32_MAX)));
    r.from = r.to = static_cast<int32_t>(n);
    return r;
  }
  if (!v.is_string()) return base::Fail(SettingError(where, "must be a number or a range \"N-M\""));
  std::string s = v.get<std::string>();
  auto bad = [&] {
    return base::Fail(SettingError(
        where, fmt::format("{} is not a range (\"N\" or \"N-M\" with 0 <= N <= M)", Quoted(s))));
  };
  // Splits at the first dash. "-5" leaves an empty left side and "1-2-3" leaves "2-3" on the
  // right; parseUint refuses both.
  size_t dash = s.find('-');
  if (dash == std::string::npos) {
    if (!parseUint(s, r.from)) return bad();
    r.to = r.from;
    return r;
  }
  if (!parseUint(std::string_view(s).substr(0, dash), r.from) ||
      !parseUint(std::string_view(s).substr(dash + 1), r.to) || r.from > r.to)
    return bad();
  return r;
}

int32_t Int32Range::Draw() const {
  // The upper end is excluded unless both ends are equal: "10-20" draws 10 to 19, "5-5" draws 5,
  // and "0-1" can only draw 0. The default range draws 0.
  if (to <= from) return to;
  return static_cast<int32_t>(std::uniform_int_distribution<int64_t>(from, to - 1)(rng()));
}

// Reads the bytes to send from "packet", in the encoding that "type" names. No type, or an empty
// one, means "array". The result is a std::string used as a byte buffer, so it may contain zero
// bytes.
base::Result<std::string> ParseMaskBytes(const json& obj, std::string_view where) {
  std::string type;
  if (auto t = obj.find("type"); t != obj.end() && !t->is_null()) {
    if (!t->is_string())
      return base::Fail(SettingError(SettingPath(where, "type"), "must be a string"));
    type = t->get<std::string>();
  }
  std::string pw = SettingPath(where, "packet");
  auto p = obj.find("packet");
  if (p == obj.end() || p->is_null()) return base::Fail(SettingError(pw, "is missing"));
  if (type.empty() || type == "array") {
    if (!p->is_array()) return base::Fail(SettingError(pw, "must be a list of byte values"));
    std::string out;
    for (size_t i = 0; i < p->size(); i++) {
      const json& b = (*p)[i];
      // The type test comes first because get would throw on a string or an object.
      if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255)
        return base::Fail(
            SettingError(fmt::format("{}[{}]", pw, i), "must be a byte value 0..255"));
      out.push_back(static_cast<char>(b.get<int64_t>()));
    }
    return out;
  }
  if (!p->is_string()) return base::Fail(SettingError(pw, "must be a string"));
  std::string s = p->get<std::string>();
  // The string's bytes as they are in the JSON text after unescaping, that is, UTF-8.
  if (type == "str") return s;
  if (type == "hex") {
    auto d = base::HexDecode(s);
    if (!d) return base::Fail(SettingError(pw, fmt::format("{} is not hex", Quoted(s))));
    return *d;
  }
  if (type == "base64") {
    auto d = base::StdEncoding.Decode(s);
    if (!d) return base::Fail(SettingError(pw, fmt::format("{} is not base64", Quoted(s))));
    return *d;
  }
  return base::Fail(SettingError(SettingPath(where, "type"),
                                 fmt::format("unknown packet type {} (\"array\", \"str\", \"hex\", "
                                             "\"base64\")",
                                             Quoted(type))));
}

// Blocks the calling thread until the given clock, not the system's, has advanced by d. A duration
// of zero or less returns at once without a timer.
void SleepOn(base::Clock& clock, base::Duration d) {
  if (d <= base::Duration::zero()) return;
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the callback, which may still be inside notify_all or releasing the lock when the
  // waiter returns and its own reference goes away.
  auto w = std::make_shared<Wake>();
  auto t = clock.AfterFunc(d, [w] {
    std::lock_guard lk(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  // The flag covers a timer that fires before the wait starts; a bare wait would miss that
  // notification and hang.
  w->cv.wait(lk, [&] { return w->done; });
}

// --- fragment ------------------------------------------------------------

namespace {

struct FragmentSettings {
  bool tlsHello = false;
  int64_t firstWrite = 0, lastWrite = 0;  // both 0: every write
  // The i-th entry serves the i-th piece, and the last entry serves those beyond the list. Lengths
  // are in bytes, delays in milliseconds.
  std::vector<Int32Range> lengths, delays;
  // Upper limit on pieces, drawn once per split write; a draw of 0 means no limit.
  Int32Range maxSplit;
};

// Splits writes (or the first TLS record) into pieces written one by one.
class FragmentConn : public ForwardingConn {
 public:
  FragmentConn(netio::ConnPtr inner, std::shared_ptr<const FragmentSettings> s,
               base::Clock& clock)
      : ForwardingConn(std::move(inner)), s_(std::move(s)), clock_(clock) {}

  // Reports the caller's byte count on success, even where split TLS records put extra header
  // bytes on the wire.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(mu_);  // pieces of two writes must not interleave
    // Counts from 1, like the "packets" setting, and includes writes that pass through uncut.
    int64_t n = ++writes_;
    if (s_->tlsHello) {
      // Only the first write is examined for a hello, so the record must arrive whole in that call
      // to be split.
      if (n != 1) return inner_->Write(buf);
      RETURN_IF_ERROR(writeHello(buf));
      return buf.size();
    }
    // With "2-3", write 1 and writes from 4 on go through untouched.
    if (s_->lastWrite != 0 && (n < s_->firstWrite || n > s_->lastWrite))
      return inner_->Write(buf);
    auto pieces = cut(buf.size());
    size_t at = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
      // A zero length sends nothing but still uses up its index and its delay, so it works as an
      // extra pause. The delay after the final piece is slept too, before the write returns.
      if (pieces[i] > 0) RETURN_IF_ERROR(inner_->Write(buf.subspan(at, pieces[i])));
      at += pieces[i];
      SleepOn(clock_, delay(i));
    }
    return buf.size();
  }

 private:
  base::Duration delay(size_t i) const {
    // Guards the index below: size() - 1 would wrap round on an empty list.
    if (s_->delays.empty()) return {};
    return base::milliseconds(s_->delays[std::min(i, s_->delays.size() - 1)].Draw());
  }

  // Piece sizes for n bytes; the last piece takes what remains.
  std::vector<size_t> cut(size_t n) const {
    std::vector<size_t> out;
    // Example with lengths 3 then 5 and n = 12: without a limit the pieces are 3, 5 and 4; with a
    // limit of 2 they are 3 and 9; with a limit of 1 the data stays whole. Zero-length pieces
    // count towards the limit.
    int32_t limit = s_->maxSplit.Draw();
    size_t left = n;
    while (left > 0) {
      if (limit > 0 && out.size() + 1 == static_cast<size_t>(limit)) {
        out.push_back(left);
        break;
      }
      const Int32Range& r = s_->lengths[std::min(out.size(), s_->lengths.size() - 1)];
      // Capped at what is left, so the sizes add up to exactly n. The loop ends because
      // ParseFragmentMask refuses a last range starting at 0, which means later draws are at least
      // 1.
      size_t len = std::min<size_t>(static_cast<size_t>(std::max(r.Draw(), 0)), left);
      out.push_back(len);
      left -= len;
    }
    return out;
  }

  base::Status writeAll(std::span<const uint8_t> buf) {
    RETURN_IF_ERROR(inner_->Write(buf));
    return base::Ok();
  }

  // Splits a TLS record into several smaller valid records, not just into separate writes. TLS
  // lets a handshake message span records, so the peer puts the payload together again.
  base::Status writeHello(std::span<const uint8_t> buf) {
    // A record header is 5 bytes: type (0x16 is handshake), two of version, two of big-endian
    // length. Data that is not a complete handshake record is sent as it is.
    if (buf.size() <= 5 || buf[0] != 0x16) return writeAll(buf);
    size_t recLen = static_cast<size_t>(buf[3]) << 8 | buf[4];
    if (buf.size() < 5 + recLen) return writeAll(buf);
    auto payload = buf.subspan(5, recLen);
    auto pieces = cut(payload.size());
    // With no pause to make, the new records go out in one write. ParseFragmentMask stores a
    // single range of 0 when no delay is set, so this is the default. A list such as [0, 0] does
    // not qualify and keeps separate writes.
    bool merge = s_->delays.empty() ||
                 (s_->delays.size() == 1 && std::max(s_->delays[0].from, s_->delays[0].to) == 0);
    std::vector<uint8_t> records;
    size_t at = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
      if (pieces[i] > 0) {
        // Type and version are copied from the original header; the length is the piece's own. A
        // payload of 500 cut into 100 and 400 becomes records of 105 and 405 bytes, 5 more than
        // the original 505.
        std::vector<uint8_t> rec(buf.begin(), buf.begin() + 3);
        rec.push_back(static_cast<uint8_t>(pieces[i] >> 8));
        rec.push_back(static_cast<uint8_t>(pieces[i]));
        rec.insert(rec.end(), payload.begin() + static_cast<ptrdiff_t>(at),
                   payload.begin() + static_cast<ptrdiff_t>(at + pieces[i]));
        at += pieces[i];
        if (merge) {
          records.insert(records.end(), rec.begin(), rec.end());
          continue;
        }
        RETURN_IF_ERROR(inner_->Write(rec));
      }
      if (!merge) SleepOn(clock_, delay(i));
    }
    if (merge) RETURN_IF_ERROR(inner_->Write(records));
    // Whatever followed the first record in the same buffer is sent afterwards, unsplit.
    if (buf.size() > 5 + recLen) RETURN_IF_ERROR(inner_->Write(buf.subspan(5 + recLen)));
    return base::Ok();
  }

  std::shared_ptr<const FragmentSettings> s_;
  base::Clock& clock_;
  // Also guards writes_. It is held through the pauses, so a second writer waits until the whole
  // sequence is out.
  std::mutex mu_;
  int64_t writes_ = 0;
};

}  // namespace

// Builds the fragment mask from "packets", "length" or "lengths", "delay" or "delays", and
// "maxSplit". Without "packets" every write is cut.
base::Result<TcpMask> ParseFragmentMask(const json& settings, std::string_view where) {
  auto s = std::make_shared<FragmentSettings>();
  std::string packets;
  if (auto p = settings.find("packets"); p != settings.end() && !p->is_null()) {
    if (p->is_number_integer()) {
      // Turned into text so that 3 and "3" take the same path through the range parser below.
      packets = std::to_string(p->get<int64_t>());
    } else if (p->is_string()) {
      packets = p->get<std::string>();
    } else {
      return base::Fail(
          SettingError(SettingPath(where, "packets"), "must be \"tlshello\" or a range"));
    }
  }
  if (packets == "tlshello") {
    s->tlsHello = true;
  } else if (!packets.empty()) {
    ASSIGN_OR_RETURN(Int32Range r, Int32Range::Parse(json(packets), SettingPath(where, "packets")));
    // Refusing 0 also keeps lastWrite == 0 free to mean every write.
    if (r.from == 0)
      return base::Fail(SettingError(SettingPath(where, "packets"), "write calls count from 1"));
    s->firstWrite = r.from;
    s->lastWrite = r.to;
  }
  ASSIGN_OR_RETURN(s->lengths, rangeList(settings, "lengths", where));
  // A non-empty "lengths" wins and "length" is then not read. With neither set, the default range
  // of 0 fails the next check, so a length is in effect required.
  if (s->lengths.empty()) {
    ASSIGN_OR_RETURN(Int32Range l, rangeMember(settings, "length", where));
    s->lengths.push_back(l);
  }
  // Only the last length may not be 0: it carries every further piece.
  if (s->lengths.back().from == 0)
    return base::Fail(SettingError(SettingPath(where, s->lengths.size() > 1 ? "lengths" : "length"),
                                   "the piece length must be at least 1"));
  ASSIGN_OR_RETURN(s->delays, rangeList(settings, "delays", where));
  if (s->delays.empty()) {
    ASSIGN_OR_RETURN(Int32Range d, rangeMember(settings, "delay", where));
    s->delays.push_back(d);
  }
  ASSIGN_OR_RETURN(s->maxSplit, rangeMember(settings, "maxSplit", where));
  // The lambda shares ownership of the settings, so they outlive this call and serve each
  // connection the mask wraps. They are const from there on and need no lock.
  return TcpMask{.wrap = [s](netio::ConnPtr inner, base::Clock& clock) -> netio::ConnPtr {
    return std::make_unique<FragmentConn>(std::move(inner), s, clock);
  }};
}

// --- noise ---------------------------------------------------------------

namespace {

// One junk datagram: either random bytes of a drawn size or a fixed packet, followed by its delay
// in milliseconds.
struct NoiseItem {
  bool random = false;
  Int32Range size;                 // random datagrams
  Int32Range byteValues{0, 255};   // their bytes
  std::string packet;              // fixed datagrams
  Int32Range delay;
};

struct NoiseSettings {
  std::vector<NoiseItem> items;
  Int32Range reset;  // seconds; 0: once per address
};

// Sends the junk datagrams before the first real one to each address.
class NoiseConn : public netio::PacketConn {
 public:
  NoiseConn(netio::PacketConnPtr inner, std::shared_ptr<const NoiseSettings> s,
            base::Clock& clock)
      : inner_(std::move(inner)), s_(std::move(s)), clock_(clock) {}

  // Reading is passed straight on; junk is added in the sending direction alone.
  base::Result<std::pair<size_t, netio::Addr>> ReadFrom(std::span<uint8_t> buf) override {
    return inner_->ReadFrom(buf);
  }
  base::Result<size_t> ReadBatch(std::span<netio::Datagram> msgs) override {
    return inner_->ReadBatch(msgs);
  }

  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const netio::Addr& to) override {
    // If the junk cannot be sent, the real datagram is not sent either and the caller gets the
    // error.
    RETURN_IF_ERROR(noiseBefore(to));
    return inner_->WriteTo(buf, to);
  }
  base::Result<size_t> WriteBatch(std::span<const netio::Datagram> msgs,
                                  const netio::Addr& to) override {
    // A batch gets the junk once, ahead of its first datagram.
    RETURN_IF_ERROR(noiseBefore(to));
    return inner_->WriteBatch(msgs, to);
  }

  base::Status Close() override { return inner_->Close(); }
  base::Status SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  // The junk due to `to` before its next real datagram.
  base::Status noiseBefore(const netio::Addr& to) {
    {
      // Held while the junk is sent and through its delays. A second writer therefore cannot slip
      // a real datagram in between, and writers to other addresses wait as well.
      std::lock_guard lk(mu_);
      base::Time now = clock_.Now();
      auto it = due_.find(to.address);
      // An address not seen before is due at once. Entries are keyed by the full address string.
      if (it == due_.end() || now >= it->second) {
        for (const auto& item : s_->items) {
          std::string junk = item.random ? randomBytes(item) : item.packet;
          // Goes through inner_, so masks listed after this one are applied to the junk as they
          // are to real datagrams.
          auto w = inner_->WriteTo(
              std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()), to);
          // Returns before due_ is updated, so the next write to this address starts again from
          // the first item.
          if (!w) return base::Fail(w.error());
          SleepOn(clock_, base::milliseconds(item.delay.Draw()));
        }
        // The clock is read again because the delays above took time; the interval runs from the
        // end of the junk. A reset of "30-60" makes the next round due 30 to 59 seconds later, and
        // a reset of 0 means no further round for this address.
        due_[to.address] = s_->reset.to > 0 ? clock_.Now() + base::seconds(s_->reset.Draw())
                                             : base::Time::max();
      }
    }
    return base::Ok();
  }

  static std::string randomBytes(const NoiseItem& item) {
    std::string out(static_cast<size_t>(std::max(item.size.Draw(), 0)), '\0');
    // The full range is filled directly. Draw excludes its upper end, so drawing from 0 to 255
    // would leave out the value 255.
    if (item.byteValues.from == 0 && item.byteValues.to >= 255) {
      RAND_bytes(reinterpret_cast<uint8_t*>(out.data()), static_cast<int>(out.size()));
    } else {
      for (char& c : out) c = static_cast<char>(item.byteValues.Draw());
    }
    return out;
  }

  netio::PacketConnPtr inner_;
  std::shared_ptr<const NoiseSettings> s_;
  base::Clock& clock_;
  std::mutex mu_;  // guards due_ and keeps junk and the first datagram in order
  std::map<std::string, base::Time> due_;
};

}  // namespace

// Builds the noise mask from the "noise" list and an optional "reset". Items are sent in list
// order.
base::Result<UdpMask> ParseNoiseMask(const json& settings, std::string_view where) {
  auto s = std::make_shared<NoiseSettings>();
  auto list = settings.find("noise");
  std::string lw = SettingPath(where, "noise");
  if (list == settings.end() || list->is_null() || !list->is_array() || list->empty())
    return base::Fail(SettingError(lw, "must be a non-empty list"));
  for (size_t i = 0; i < list->size(); i++) {
    const json& it = (*list)[i];
    std::string iw = fmt::format("{}[{}]", lw, i);
    if (!it.is_object()) return base::Fail(SettingError(iw, "must be an object"));
    NoiseItem item;
    // The contains test must come first: operator[] on a const object requires the key to exist. A
    // null member counts as absent.
    bool hasRand = it.contains("rand") && !it["rand"].is_null();
    bool hasPacket = it.contains("packet") && !it["packet"].is_null();
    // Equal flags mean that both or neither were given.
    if (hasRand == hasPacket)
      return base::Fail(SettingError(iw, "give exactly one of \"rand\" and \"packet\""));
    if (hasRand) {
      item.random = true;
      ASSIGN_OR_RETURN(item.size, rangeMember(it, "rand", iw));
      if (item.size.to == 0)
        return base::Fail(SettingError(SettingPath(iw, "rand"), "must be above 0"));
      // The default is passed explicitly, as the usual fallback of 0 would fill the junk with zero
      // bytes.
      ASSIGN_OR_RETURN(item.byteValues, rangeMember(it, "randRange", iw, Int32Range{0, 255}));
      if (item.byteValues.to > 255)
        return base::Fail(SettingError(SettingPath(iw, "randRange"), "byte values run 0..255"));
    } else {
      ASSIGN_OR_RETURN(item.packet, ParseMaskBytes(it, iw));
    }
    ASSIGN_OR_RETURN(item.delay, rangeMember(it, "delay", iw));
    s->items.push_back(std::move(item));
  }
  ASSIGN_OR_RETURN(s->reset, rangeMember(settings, "reset", where));
  return UdpMask{.wrap = [s](netio::PacketConnPtr inner,
                             base::Clock& clock) -> netio::PacketConnPtr {
    return std::make_unique<NoiseConn>(std::move(inner), s, clock);
  }};
}

// --- the object ----------------------------------------------------------

std::span<const TcpMaskType> TcpMaskTypes() {
  // The names accepted as "type" in the "tcp" list. The table is static, so the returned span
  // stays valid; a new mask becomes available by adding a row.
  static const TcpMaskType kTypes[] = {{"fragment", ParseFragmentMask}};
  return kTypes;
}

std::span<const UdpMaskType> UdpMaskTypes() {
  static const UdpMaskType kTypes[] = {
      {"noise", ParseNoiseMask},
      {"mkcp-legacy", ParseMkcpLegacyMask},
      {"salamander", ParseSalamanderMask},
  };
  return kTypes;
}

namespace {

// Serves both lists: it needs a Mask with a type member and a table of rows with name and parse.
// List order is kept because it sets the order of wrapping. The first bad entry fails the whole
// list.
template <typename Mask, typename Types>
base::Result<std::vector<Mask>> parseList(const json& v, std::string_view where, Types types) {
  std::vector<Mask> out;
  if (!v.is_array()) return base::Fail(SettingError(where, "must be a list of masks"));
  for (size_t i = 0; i < v.size(); i++) {
    const json& m = v[i];
    std::string mw = fmt::format("{}[{}]", where, i);
    if (!m.is_object()) return base::Fail(SettingError(mw, "must be an object"));
    auto t = m.find("type");
    if (t == m.end() || !t->is_string() || t->get<std::string>().empty())
      return base::Fail(SettingError(SettingPath(mw, "type"), "is missing"));
    std::string type = t->get<std::string>();
    // Missing settings become an empty object, so the mask's own parser decides which members it
    // requires and reports them under their full path.
    const json& settings = settingsOf(m);
    if (!settings.is_object())
      return base::Fail(SettingError(SettingPath(mw, "settings"), "must be an object"));
    auto p = std::find_if(types.begin(), types.end(), [&](const auto& x) { return x.name == type; });
    if (p == types.end())
      return base::Fail(
          SettingError(SettingPath(mw, "type"),
                       fmt::format("{} is not supported (unknown traffic mask)", Quoted(type))));
    ASSIGN_OR_RETURN(Mask mask, p->parse(settings, SettingPath(mw, "settings")));
    mask.type = type;
    out.push_back(std::move(mask));
  }
  return out;
}

}  // namespace

base::Result<FinalMaskConfig> ParseFinalMask(const json& v, std::string_view where) {
  FinalMaskConfig fm;
  if (!v.is_object()) return base::Fail(SettingError(where, "must be an object"));
  for (const auto& [k, val] : v.items()) {
    std::string kw = SettingPath(where, k);
    // A null section counts as not given, whatever its name.
    if (val.is_null()) continue;
    if (k == "tcp") {
      ASSIGN_OR_RETURN(fm.tcp, parseList<TcpMask>(val, kw, TcpMaskTypes()));
    } else if (k == "udp") {
      ASSIGN_OR_RETURN(fm.udp, parseList<UdpMask>(val, kw, UdpMaskTypes()));
    } else if (k == "quicParams") {
      if (!val.is_object()) return base::Fail(SettingError(kw, "must be an object"));
      // Kept as raw JSON, checked no further here than for being an object.
      fm.quicParams = val;
    } else {
      return base::Fail(SettingError(kw, "is not supported (unknown traffic mask section)"));
    }
  }
  return fm;
}

netio::ConnPtr FinalMaskConfig::WrapTcp(netio::ConnPtr raw, base::Clock& clock) const {
  // Goes from last to first: for a list [A, B] the result is A(B(raw)). Written data passes A,
  // then B, then the raw connection, and data read comes back the other way. Each wrapper takes
  // ownership of the one inside it.
  for (auto it = tcp.rbegin(); it != tcp.rend(); ++it) raw = it->wrap(std::move(raw), clock);
  return raw;
}

netio::PacketConnPtr FinalMaskConfig::WrapUdp(netio::PacketConnPtr raw, base::Clock& clock) const {
  // The same order as for TCP: the first listed mask ends up outermost and sees outgoing datagrams
  // first.
  for (auto it = udp.rbegin(); it != udp.rend(); ++it) raw = it->wrap(std::move(raw), clock);
  return raw;
}

// --- a connected datagram socket as a PacketConn -----------------------------

namespace {

class ConnectedPacketConn : public netio::PacketConn {
 public:
  // The initialisers depend on the members' declaration order: c_ comes first, and the others are
  // taken from it. The cast gives null when the connection has no batch interface.
  explicit ConnectedPacketConn(netio::ConnPtr c)
      : c_(std::move(c)), batches_(dynamic_cast<netio::DatagramBatches*>(c_.get())),
        peer_(c_->RemoteAddr()) {}
  base::Result<std::pair<size_t, netio::Addr>> ReadFrom(std::span<uint8_t> buf) override {
    ASSIGN_OR_RETURN(size_t n, c_->Read(buf));
    // The socket is connected, so the sender is reported as the peer noted at construction.
    return std::pair{n, peer_};
  }
  // The address argument is ignored: datagrams go to the connected peer whatever the caller
  // passes.
  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const netio::Addr&) override {
    return c_->Write(buf);
  }
  base::Result<size_t> ReadBatch(std::span<netio::Datagram> msgs) override {
    // Uses the connection's own batch call where there is one, and otherwise the base class
    // version.
    if (batches_) return batches_->ReadBatch(msgs);
    return PacketConn::ReadBatch(msgs);
  }
  base::Result<size_t> WriteBatch(std::span<const netio::Datagram> msgs,
                                  const netio::Addr& to) override {
    if (batches_) return batches_->WriteBatch(msgs);
    return PacketConn::WriteBatch(msgs, to);
  }
  base::Status Close() override { return c_->Close(); }
  base::Status SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return c_->LocalAddr(); }

 private:
  netio::ConnPtr c_;
  // Borrowed: it points into the object c_ owns and must not be used after c_ is gone.
  netio::DatagramBatches* batches_;  // c_'s, when it is an OS socket
  netio::Addr peer_;
};

}  // namespace

// Takes ownership of conn, so closing or destroying the result does the same to the socket.
netio::PacketConnPtr PacketConnOver(netio::ConnPtr conn) {
  return std::make_unique<ConnectedPacketConn>(std::move(conn));
}

}  // namespace proxy
