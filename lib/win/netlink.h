// A small rtnetlink client: requests answered by an acknowledgement, dumps,
// and a socket that hears the kernel's multicast groups. Each socket belongs
// to the network namespace it was opened in.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace win::nl {

// One request being built: the netlink header, a fixed body, attributes.
class Message {
 public:
  Message(uint16_t type, uint16_t flags, const void* body, size_t len);
  void Attr(uint16_t type, const void* data, size_t len);
  void AttrU32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::span<const uint8_t> Bytes() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// The attributes of one message, by type (the last of a type wins).
using Attrs = std::map<uint16_t, std::span<const uint8_t>>;
Attrs ParseAttrs(const void* first, size_t len);
// The attributes that follow a body of bodyLen bytes.
Attrs MessageAttrs(const nlmsghdr* h, size_t bodyLen);
uint32_t AttrU32(const Attrs& a, uint16_t type, uint32_t fallback = 0);
std::string AttrString(const Attrs& a, uint16_t type);

class Socket {
 public:
  // A NETLINK_ROUTE socket (or one of another protocol, NETLINK_NETFILTER)
  // in namespace netns ("" for the calling task's), joined to the groups
  // (RTMGRP_* bits). nullptr with *err (an errno) when it cannot be opened.
  static std::unique_ptr<Socket> Open(const std::string& netns, uint32_t groups, int* err,
                                      int protocol = NETLINK_ROUTE);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends a request with an acknowledgement asked for; 0 or the errno the
  // kernel answered.
  int Request(Message& m);
  // Sends a request for one object; its answer goes to fn. 0 or an errno.
  int Get(Message& m, const std::function<void(const nlmsghdr*)>& fn);
  // Sends a dump request and hands every answer to fn; 0 or an errno.
  int Dump(Message& m, const std::function<void(const nlmsghdr*)>& fn);
  // Sends the messages in one datagram, as nftables takes its changes, with
  // an acknowledgement asked of msgs[acked]; 0, or the errno the kernel
  // answered for that one or for any other of them.
  int Batch(const std::vector<Message*>& msgs, size_t acked);
  // Reads what has arrived (multicast) without waiting and hands every
  // message to fn; 0, or ENOBUFS when the kernel dropped some.
  int Drain(const std::function<void(const nlmsghdr*)>& fn);
  int Fd() const { return fd_; }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int transact(Message& m, const std::function<void(const nlmsghdr*)>* fn);
  // Under mu_: one datagram out; the answers to the requests numbered first
  // to last, up to that of acked (or an error), each handed to fn.
  int sendLocked(std::span<const uint8_t> bytes);
  int receiveLocked(uint32_t first, uint32_t last, uint32_t acked,
                    const std::function<void(const nlmsghdr*)>* fn);
  int fd_;
  uint32_t seq_ = 0;
  std::mutex mu_;  // one exchange at a time; guards buf_
  // The answers' buffer, kept between exchanges: status polls dump the
  // links many times a second.
  std::vector<uint8_t> buf_;
};

}  // namespace win::nl
