/*
 * Builds netlink requests in a byte buffer, exchanges them with the kernel and splits the answers
 * into attributes. Request, Get and Dump set a flag and go through transact, which numbers the
 * message, sends it and has receiveLocked read until an acknowledgement, an error or a dump's end.
 * Batch does the same for a run of numbers. mu_ is held for the whole exchange, callbacks
 * included, so a callback must not start another exchange on the same Socket. The headers it gets
 * point into buf_ and must not be kept after it returns.
 */
#include "lib/win/netlink.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace win::nl {

Message::Message(uint16_t type, uint16_t flags, const void* body, size_t len) {
  // NLMSG_SPACE counts the padding, nlmsg_len does not: a 5-byte body gives a length of 16 + 5 =
  // 21 in a buffer of 24 bytes. resize zeroes the padding.
  buf_.resize(NLMSG_SPACE(len));
  nlmsghdr* h = Header();
  h->nlmsg_len = uint32_t(NLMSG_LENGTH(len));
  h->nlmsg_type = type;
  h->nlmsg_flags = uint16_t(NLM_F_REQUEST | flags);
  if (len) std::memcpy(NLMSG_DATA(h), body, len);
}

void Message::Attr(uint16_t type, const void* data, size_t len) {
  // Starts at the aligned end of the message. At a length of 28, a 5-byte value gets rta_len 9 and
  // 12 bytes of room, and the message grows to 40.
  size_t at = NLMSG_ALIGN(Header()->nlmsg_len);
  buf_.resize(at + RTA_SPACE(len));
  auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
  a->rta_type = type;
  a->rta_len = uint16_t(RTA_LENGTH(len));
  if (len) std::memcpy(RTA_DATA(a), data, len);
  // resize may have moved the buffer, so the header is fetched again instead of being kept from
  // before.
  Header()->nlmsg_len = uint32_t(at + RTA_ALIGN(a->rta_len));
}

Attrs ParseAttrs(const void* first, size_t len) {
  Attrs out;
  auto* a = static_cast<const rtattr*>(first);
  int left = int(len);
  for (; RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    // The mask drops the nested and byte-order flag bits, so lookups use the bare type. The spans
    // point into the caller's message and hold only as long as it does.
    out[a->rta_type & NLA_TYPE_MASK] = {static_cast<const uint8_t*>(RTA_DATA(a)),
                                        size_t(RTA_PAYLOAD(a))};
  }
  return out;
}

Attrs MessageAttrs(const nlmsghdr* h, size_t bodyLen) {
  size_t off = NLMSG_ALIGN(bodyLen);
  // A message too short for its body has no attributes; without this test the unsigned subtraction
  // below would wrap to a huge length.
  if (h->nlmsg_len < NLMSG_LENGTH(off)) return {};
  const auto* base = static_cast<const uint8_t*>(NLMSG_DATA(h)) + off;
  return ParseAttrs(base, h->nlmsg_len - NLMSG_LENGTH(off));
}

uint32_t AttrU32(const Attrs& a, uint16_t type, uint32_t fallback) {
  auto it = a.find(type);
  if (it == a.end() || it->second.size() < 4) return fallback;
  uint32_t v;
  std::memcpy(&v, it->second.data(), 4);
  return v;
}

std::string AttrString(const Attrs& a, uint16_t type) {
  auto it = a.find(type);
  if (it == a.end()) return {};
  std::string s(reinterpret_cast<const char*>(it->second.data()), it->second.size());
  // A string attribute usually carries its terminator: the five bytes of "eth0" and its NUL come
  // back as four characters.
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

std::unique_ptr<Socket> Socket::Open(const std::string& netns, uint32_t groups, int* err,
                                     int protocol) {
  int fd = -1, e = 0;
  auto open = [&] {
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
      e = errno;
      return;
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    int on = 1;
    // Errors come back without the request echoed; dumps of many rows fit.
    ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
    ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // Saved before close, which may set errno itself.
      e = errno;
      ::close(fd);
      fd = -1;
    }
  };
  if (netns.empty()) {
    open();
  } else {
    // A task of its own joins the namespace, so the caller's stays as it is.
    std::thread([&] {
      int nsfd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) {
        e = errno;
        return;
      }
      // setns moves only the calling thread, and a socket keeps the namespace it was created in,
      // so fd serves the caller after this thread ends. errno is per thread, which is why it
      // travels in e.
      if (::setns(nsfd, CLONE_NEWNET) != 0) {
        e = errno;
        ::close(nsfd);
        return;
      }
      ::close(nsfd);
      open();
    }).join();
  }
  if (fd < 0) {
    if (err) *err = e ? e : EINVAL;
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Socket>(new Socket(fd));
}

Socket::~Socket() { ::close(fd_); }

int Socket::Request(Message& m) {
  m.Header()->nlmsg_flags |= NLM_F_ACK;
  return transact(m, nullptr);
}

int Socket::Get(Message& m, const std::function<void(const nlmsghdr*)>& fn) {
  // The object itself does not end receiveLocked's loop; the acknowledgement that follows it does.
  m.Header()->nlmsg_flags |= NLM_F_ACK;
  return transact(m, &fn);
}

int Socket::Dump(Message& m, const std::function<void(const nlmsghdr*)>& fn) {
  // A dump ends with NLMSG_DONE, so it needs no acknowledgement.
  m.Header()->nlmsg_flags |= NLM_F_DUMP;
  return transact(m, &fn);
}

int Socket::transact(Message& m, const std::function<void(const nlmsghdr*)>* fn) {
  std::lock_guard lock(mu_);
  uint32_t seq = ++seq_;
  m.Header()->nlmsg_seq = seq;
  if (int e = sendLocked(m.Bytes().first(m.Header()->nlmsg_len))) return e;
  return receiveLocked(seq, seq, seq, fn);
}

int Socket::Batch(const std::vector<Message*>& msgs, size_t acked) {
  std::lock_guard lock(mu_);
  msgs[acked]->Header()->nlmsg_flags |= NLM_F_ACK;
  // With seq_ at 10, three messages and acked 1, the numbers are 11 to 13 and the awaited one is
  // 12. acked must be below msgs.size().
  uint32_t first = seq_ + 1;
  std::vector<uint8_t> out;
  for (Message* m : msgs) {
    m->Header()->nlmsg_seq = ++seq_;
    // Takes the padding along, so that the next header in the datagram starts on a 4-byte
    // boundary.
    auto b = m->Bytes().first(NLMSG_ALIGN(m->Header()->nlmsg_len));
    out.insert(out.end(), b.begin(), b.end());
  }
  if (int e = sendLocked(out)) return e;
  return receiveLocked(first, seq_, first + uint32_t(acked), nullptr);
}

int Socket::sendLocked(std::span<const uint8_t> bytes) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

int Socket::receiveLocked(uint32_t first, uint32_t last, uint32_t acked,
                          const std::function<void(const nlmsghdr*)>* fn) {
  std::vector<uint8_t>& buf = buf_;
  if (buf.size() < (1 << 16)) buf.resize(1 << 16);
  int result = 0;
  for (;;) {
    // A dump's chunk may be larger than the buffer; peek at its size first.
    ssize_t n = ::recv(fd_, buf.data(), 0, MSG_PEEK | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // MSG_TRUNC makes the peek return the datagram's full size although no bytes were asked for.
    // The buffer grows to fit and keeps that size for later exchanges.
    if (size_t(n) > buf.size()) buf.resize(size_t(n));
    n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int left = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      // A late answer to an earlier request.
      if (h->nlmsg_seq < first || h->nlmsg_seq > last) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // The kernel sends errors as negative errno values, and an acknowledgement is the same
        // message with error 0: -17 becomes EEXIST, 0 means success.
        int err = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        // A batch's other messages answer only when they fail.
        if (err != 0 || h->nlmsg_seq == acked) return err;
        continue;
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        // A dump's end carries its status.
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
          int status;
          std::memcpy(&status, NLMSG_DATA(h), sizeof status);
          result = status < 0 ? -status : 0;
        }
        return result;
      }
      // Null for Request and Batch, which want only the outcome.
      if (fn) (*fn)(h);
    }
  }
}

int Socket::Drain(const std::function<void(const nlmsghdr*)>& fn) {
  std::lock_guard lock(mu_);
  std::vector<uint8_t>& buf = buf_;
  if (buf.size() < (1 << 16)) buf.resize(1 << 16);
  int result = 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel reports lost messages once and the socket stays usable, so reading goes on; the
      // caller learns of the loss at the end and can read the state anew.
      if (errno == ENOBUFS) {
        result = ENOBUFS;
        continue;
      }
      // An emptied queue (EAGAIN) ends here, which is the normal way out and not an error.
      return result;
    }
    if (n == 0) return result;
    int left = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) continue;
      fn(h);
    }
  }
}

}  // namespace win::nl
