// DNS messages (RFC 1035, section 4): the one reader and writer that every
// package uses. The reader decodes the header, the questions and the answer
// records; the authority and additional sections are never read, so damage
// there cannot hide good answers. The writer makes a standard query. Over TCP
// (RFC 1035, section 4.2.2) a message travels behind its two-byte length, and
// one exchange checks that the reply answers the query that was sent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/netio/conn.h"

namespace dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassIN = 1;

inline constexpr int kRcodeSuccess = 0;
inline constexpr int kRcodeNameError = 3;

// The longest name on the wire, its final zero byte included.
inline constexpr size_t kMaxNameWire = 255;

// The mnemonic of a type ("A", "AAAA", ...), or "TYPE" and its number
// (RFC 3597) for the types without one here.
std::string TypeString(uint16_t type);

// A domain name as its labels, without the root's empty one. Labels hold
// bytes as sent: case and any byte value are kept.
struct Name {
  std::vector<std::string> labels;

  // The presentation form (RFC 1035, section 5.1): each label followed by
  // ".", "." alone for the root; a dot or backslash inside a label is
  // escaped with a backslash, and bytes outside printable ASCII as \DDD.
  std::string String() const;
  // Each label's bytes as they are, followed by "."; "." for the root. A dot
  // inside a label cannot be told from a separator here: this is the form
  // for matching against host names, not for showing.
  std::string Text() const;

  bool operator==(const Name&) const = default;
};

// Equal labels without regard to ASCII case, as DNS compares names.
bool EqualFold(const Name& a, const Name& b);

// A host name as text: labels separated by ".", one final "." allowed, ""
// and "." being the root. No escapes are read: every byte is part of its
// label. Empty labels, labels over 63 bytes and names over 255 bytes on the
// wire fail.
base::Result<Name> ParseName(std::string_view text);

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;

  bool Response() const { return (flags & 0x8000) != 0; }
  int Opcode() const { return (flags >> 11) & 0xF; }
  bool Authoritative() const { return (flags & 0x0400) != 0; }
  bool Truncated() const { return (flags & 0x0200) != 0; }
  bool RecursionDesired() const { return (flags & 0x0100) != 0; }
  int Rcode() const { return flags & 0xF; }
};

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t cls = 0;
};

struct Record {
  Name name;  // the owner
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;                // seconds
  std::vector<uint8_t> data;       // the record data as sent (names in it may be compressed)
  base::IPAddr addr;               // A and AAAA
  Name target;                     // CNAME
  std::vector<std::string> texts;  // TXT: its character-strings, in order
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;  // every type, in order
};

// Decodes the header, every question and every answer record. A, AAAA, CNAME
// and TXT records must hold well-formed data; other types are kept as bytes.
// Any damage in these three parts fails the whole message; what follows
// them is not looked at.
base::Result<Message> Parse(std::span<const uint8_t> msg);

// The header and the questions only: what a server reads of a query.
base::Result<Message> ParseQuestions(std::span<const uint8_t> msg);

// A standard query with recursion desired and one question of class IN.
base::Result<std::vector<uint8_t>> NewQuery(std::string_view name, uint16_t type, uint16_t id);

// Whether reply answers a query with this id and question: it is a response,
// it carries the id, and its one question has the same name (without regard
// to ASCII case), type and class.
base::Status CheckReply(const Message& reply, uint16_t id, const Question& question);

// One message behind its two-byte length, in one write.
base::Status WriteTCP(netio::Conn& c, std::span<const uint8_t> msg);
// One message behind its two-byte length; a length of 0 gives an empty one.
base::Result<std::vector<uint8_t>> ReadTCP(netio::Conn& c);

// The detail (base::As) of an exchange's failure that lies in the reply
// itself, not in the stream: it did not decode or did not answer the query.
struct BadReply {};

// One exchange over an open stream: writes query (one question), reads one
// reply, decodes it and checks it with CheckReply. The end of ctx closes c
// and the exchange fails with ctx's error. The caller still closes c.
base::Result<Message> ExchangeTCP(const base::Context& ctx, std::shared_ptr<netio::Conn> c,
                                  std::span<const uint8_t> query);

}  // namespace dns
