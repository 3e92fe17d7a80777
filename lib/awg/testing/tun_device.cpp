/*
 * Opens a Linux TUN interface and serves it as a PacketDevice. OpenTun creates a non-blocking TUN
 * descriptor and an eventfd and hands both to the device, which owns them until its destructor.
 * Read sleeps in poll on the two together, then moves queued packets into the caller's buffers.
 * Close only signals the eventfd and closes the event channel, so a blocked Read returns while the
 * descriptors stay open.
 */
#include "lib/awg/testing/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace awg::testing {
namespace {

class TunDevice final : public PacketDevice {
 public:
  TunDevice(int fd, int wake, std::string name, int mtu)
      : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu) {}
  // The descriptors close here, after the device's reader has stopped.
  ~TunDevice() override {
    close(fd_);
    close(wake_);
  }

  std::string Name() override { return name_; }
  int MTU() override { return mtu_; }
  size_t BatchSize() override { return 64; }
  base::Chan<Event>& Events() override { return events_; }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::FromErrno(errno, "poll"));
      }
      // Read never drains the eventfd, so after one Close each later Read fails here too, even
      // with packets still queued.
      if (fds[1].revents != 0) return base::Fail(base::FromErrno(EBADF, "read"));
      // What the kernel has queued, up to the batch.
      size_t got = 0;
      for (; got < bufs.size() && got < sizes.size(); got++) {
        ssize_t n = read(fd_, bufs[got].data() + offset, bufs[got].size() - offset);
        if (n < 0) {
          // EAGAIN is the usual end of a batch on a non-blocking descriptor. If nothing was read
          // yet, the outer loop polls again instead of returning an empty batch.
          if (errno == EAGAIN || errno == EINTR) break;
          if (got > 0) break;  // the error shows on the next call
          return base::Fail(base::FromErrno(errno, "read"));
        }
        sizes[got] = size_t(n);
      }
      if (got > 0) return got;
    }
  }

  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    for (auto b : bufs) {
      // A buffer with no bytes past offset is skipped but still counted in the result.
      if (b.size() <= offset) continue;
      if (write(fd_, b.data() + offset, b.size() - offset) < 0)
        return base::Fail(base::FromErrno(errno, "write"));
    }
    return bufs.size();
  }

  void Close() override {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    events_.Close();
  }

 private:
  int fd_, wake_;
  std::string name_;
  int mtu_;
  base::Chan<Event> events_{10};
};

}  // namespace

base::Result<std::unique_ptr<PacketDevice>> OpenTun(const std::string& name, int mtu) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    close(fd);
    return base::Fail(base::FromErrno(e, "TUNSETIFF"));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return base::Fail(base::FromErrno(e, "eventfd"));
  }
  return std::unique_ptr<PacketDevice>(std::make_unique<TunDevice>(fd, wake, name, mtu));
}

}  // namespace awg::testing
