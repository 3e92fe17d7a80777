#include "tests/e2e/host_forward.h"

#include <algorithm>

#include <fmt/format.h>

#include "tests/e2e/bed.h"

namespace jux::e2e {

namespace {

// Copies from one side to the other until the first ends; its end goes on
// as a half-close, a failure closes both so that the other direction ends
// too.
void pump(netio::Conn& from, netio::Conn& to) {
  std::vector<uint8_t> buf(32 << 10);
  for (;;) {
    auto n = from.Read(buf);
    if (!n || *n == 0) {
      if (n) {
        (void)to.CloseWrite();
      } else {
        (void)from.Close();
        (void)to.Close();
      }
      return;
    }
    if (!to.Write(std::span<const uint8_t>(buf.data(), *n))) {
      (void)from.Close();
      (void)to.Close();
      return;
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<HostForward>> HostForward::Start(Bed& bed, int port, std::string to) {
  std::unique_ptr<HostForward> f(new HostForward(bed, std::move(to)));
  base::Result<std::unique_ptr<netio::Listener>> l =
      base::Fail(base::Error::New("нет сетевого пространства хоста"));
  bed.InHost([&] { l = netio::Listen("tcp", fmt::format("127.0.0.1:{}", port)); });
  if (!l) return base::Fail(l.error());
  f->listener_ = std::move(*l);
  auto hostPort = netio::SplitHostPort(f->listener_->Addr().address);
  if (!hostPort) return base::Fail(hostPort.error());
  f->port_ = std::stoi(hostPort->second);
  f->acceptor_ = std::thread([p = f.get()] { p->RunAccept(); });
  return f;
}

HostForward::~HostForward() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& c : conns_) (void)c->Close();
  }
  if (listener_) (void)listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended: nothing adds to tasks_ any more.
  for (Task& t : tasks_) t.thread.join();
}

void HostForward::RunAccept() {
  for (;;) {
    auto c = listener_->Accept(base::Context());
    if (!c) return;
    std::shared_ptr<netio::Conn> in(std::move(*c));
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)in->Close();
      return;
    }
    // A page left open makes a connection now and then for as long as the
    // demo runs: the tasks of ended ones go.
    std::erase_if(tasks_, [](Task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    conns_.push_back(in);
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([this, in, done] {
                        RunConn(in);
                        done->store(true);
                      }),
                      done});
  }
}

void HostForward::RunConn(std::shared_ptr<netio::Conn> in) {
  base::Result<netio::ConnPtr> dialled = base::Fail(base::Error::New("не соединиться"));
  bed_.InClient([&] { dialled = netio::Dial(base::Context::Background(), "tcp", to_); });
  std::shared_ptr<netio::Conn> out;
  if (dialled) out = std::move(*dialled);
  bool carry = false;
  {
    std::lock_guard lk(mu_);
    carry = out && !closed_;
    if (carry) conns_.push_back(out);
  }
  if (carry) {
    std::thread back([&] { pump(*out, *in); });
    pump(*in, *out);
    back.join();
  }
  (void)in->Close();
  if (out) (void)out->Close();
  std::lock_guard lk(mu_);
  std::erase_if(conns_, [&](const auto& c) { return c == in || c == out; });
}

}  // namespace jux::e2e
