#include "lib/netstack/link.h"

#include <algorithm>
#include <bit>

#include "lib/base/task.h"

namespace netstack {

namespace {
// Per task: how deep in WriteBehind it is (for every packet, for control
// packets only), and the links it owes a write.
thread_local int behind_depth = 0;
thread_local int control_depth = 0;
thread_local std::vector<std::shared_ptr<LinkEndpoint>> owed;

// The tasks that read one device in turns.
struct readTurns {
  std::function<bool()> read_once;
  std::mutex mu;
  std::condition_variable turn;  // for the standby
  std::condition_variable done;  // for ServeReads
  int standby = 0;               // tasks waiting for their turn
  bool handed = false;           // a turn given to a standby, not yet taken
  int inside = 0;                // tasks reading or standing by
  bool stopped = false;
};

// Set while this task's read_once runs; the job a delivery left it.
thread_local bool reading_in_turns = false;
thread_local std::function<void()> after_read;

void leaveTurns(readTurns& t) {
  if (--t.inside == 0 && t.stopped) t.done.notify_all();
}

// Reads while this task has the turn; runs what a delivery left it, then
// stands by or leaves. Entered counted in t.inside, with the turn.
void readInTurns(std::shared_ptr<readTurns> t) {
  for (;;) {
    reading_in_turns = true;
    bool more = t->read_once();
    reading_in_turns = false;
    std::function<void()> job = std::move(after_read);
    after_read = nullptr;
    bool spawn = false;
    {
      std::lock_guard lk(t->mu);
      if (!more) {
        t->stopped = true;
        t->turn.notify_all();
      } else if (!job) {
        continue;
      } else if (t->standby > 0) {
        t->standby--;
        t->handed = true;
        t->turn.notify_one();
      } else {
        t->inside++;  // the task started below
        spawn = true;
      }
      leaveTurns(*t);
    }
    if (spawn) base::GoPooled([t] { readInTurns(t); });
    if (job) job();
    if (!more) return;
    std::unique_lock lk(t->mu);
    if (t->stopped || t->standby > 0) return;
    t->standby++;
    t->inside++;
    t->turn.wait(lk, [&] { return t->handed || t->stopped; });
    if (!t->handed) {
      t->standby--;
      leaveTurns(*t);
      return;
    }
    t->handed = false;
  }
}
}  // namespace

void LinkEndpoint::ServeReads(std::function<bool()> read_once) {
  auto t = std::make_shared<readTurns>();
  t->read_once = std::move(read_once);
  t->inside = 1;
  base::GoPooled([t] { readInTurns(t); });
  std::unique_lock lk(t->mu);
  t->done.wait(lk, [&] { return t->stopped && t->inside == 0; });
}

bool LinkEndpoint::RunAfterRead(std::function<void()>& job) {
  if (!reading_in_turns || after_read) return false;
  after_read = std::move(job);
  return true;
}

LinkEndpoint::WriteBehind::WriteBehind(bool control_only) : control_only_(control_only) {
  (control_only ? control_depth : behind_depth)++;
}

LinkEndpoint::WriteBehind::~WriteBehind() {
  (control_only_ ? control_depth : behind_depth)--;
  if (behind_depth > 0 || control_depth > 0) return;
  while (!owed.empty()) {
    auto l = std::move(owed.back());
    owed.pop_back();
    l->Flush();
  }
}

void LinkEndpoint::HandOverWrites() {
  for (auto& l : owed) {
    std::lock_guard lk(l->mu_);
    l->cv_.notify_all();
  }
  owed.clear();
}

LinkEndpoint::LinkEndpoint(size_t queue_len, uint32_t mtu)
    : cap_(queue_len == 0 ? 1 : queue_len), mtu_(mtu) {}

void LinkEndpoint::Inject(std::span<const uint8_t> packet) {
  WriteBehind wb(true);
  std::shared_lock lk(attach_mu_);
  if (dispatcher_ == nullptr) return;
  {
    std::lock_guard q(mu_);
    if (closed_) return;
  }
  dispatcher_->DeliverNetworkPacket(packet);
}

void LinkEndpoint::InjectBatch(std::span<const std::span<const uint8_t>> packets,
                               std::span<const uint8_t> checksummed) {
  if (packets.empty()) return;
  WriteBehind wb(true);
  std::shared_lock lk(attach_mu_);
  if (dispatcher_ == nullptr) return;
  {
    std::lock_guard q(mu_);
    if (closed_) return;
  }
  dispatcher_->DeliverNetworkPackets(packets, checksummed);
}

std::optional<Packet> LinkEndpoint::Read(const base::Context& ctx) {
  auto s = ReadSegment(ctx);
  if (!s) return std::nullopt;
  return std::move(s->data);
}

std::optional<Packet> LinkEndpoint::TryRead() {
  auto s = TryReadSegment();
  if (!s) return std::nullopt;
  return std::move(s->data);
}

std::optional<Segment> LinkEndpoint::ReadSegment(const base::Context& ctx) {
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.Done(); });
  lk.unlock();
  ctx.RemoveOnDone(id);
  lk.lock();
  if (q_.empty() || ctx.Done()) return std::nullopt;
  Segment p = std::move(q_.front());
  q_.pop_front();
  return p;
}

std::optional<Segment> LinkEndpoint::TryReadSegment() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  Segment p = std::move(q_.front());
  q_.pop_front();
  return p;
}

namespace {
// The size class of a kept buffer: its capacity is the power of two at or
// above the packet's size, so that any spare of a class takes any packet of
// it, and no buffer is more than twice the packet it holds.
constexpr int kFirstClass = std::bit_width(LinkEndpoint::kSpareMin);  // above kSpareMin
int spareClass(size_t n) { return std::bit_width(n - 1) - kFirstClass; }
static_assert(std::bit_width(LinkEndpoint::kSpareMax - 1) - kFirstClass ==
              LinkEndpoint::kSpareClasses - 1);
}  // namespace

Packet LinkEndpoint::NewPacket(size_t n) {
  if (n <= kSpareMin || n > kSpareMax) return Packet(n);
  int c = spareClass(n);
  {
    std::lock_guard lk(spare_mu_);
    if (auto& list = spares_[c]; !list.empty()) {
      Packet p = std::move(list.back());
      list.pop_back();
      spare_bytes_ -= p.capacity();
      // Within the size it had, this fills nothing.
      p.resize(n);
      return p;
    }
  }
  Packet p;
  p.reserve(size_t{1} << (c + kFirstClass));
  p.resize(n);
  return p;
}

void LinkEndpoint::Recycle(Packet p) {
  size_t cap = p.capacity();
  // Only buffers made by NewPacket have a class's exact capacity.
  if (cap <= kSpareMin || cap > kSpareMax || !std::has_single_bit(cap)) return;
  std::lock_guard lk(spare_mu_);
  if (spare_bytes_ + cap > kSpareBytes) return;
  spare_bytes_ += cap;
  spares_[spareClass(cap)].push_back(std::move(p));
}

size_t LinkEndpoint::SpareBytes() {
  std::lock_guard lk(spare_mu_);
  return spare_bytes_;
}

uint64_t LinkEndpoint::Dropped() {
  std::lock_guard lk(mu_);
  return dropped_;
}

void LinkEndpoint::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  cv_.notify_all();
  // The owner may free its device once this returns: no write is left
  // running on another task.
  cv_.wait(lk, [&] { return !writing_; });
}

void LinkEndpoint::WriteQueued(std::unique_lock<std::mutex>& lk, bool all) {
  writing_ = true;
  std::deque<Segment> batch;
  do {
    batch.swap(q_);
    lk.unlock();
    for (auto& s : batch) writer_(s);
    for (auto& s : batch) Recycle(std::move(s.data));
    batch.clear();
    lk.lock();
  } while (all && !q_.empty() && !closed_);
  writing_ = false;
  // The pump takes what came meanwhile; Close may be waiting. Nobody else
  // is: a pump woken for nothing costs a task switch per packet written.
  if (!q_.empty() || closed_) cv_.notify_all();
}

void LinkEndpoint::Flush() {
  std::unique_lock lk(mu_);
  if (writing_ || closed_ || q_.empty()) return;
  // One batch: a task of the stack is not held up writing what others
  // keep queuing.
  WriteQueued(lk, false);
}

bool LinkEndpoint::PumpWrites(const base::Context& ctx) {
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return (!q_.empty() && !writing_) || closed_ || ctx.Done(); });
  lk.unlock();
  ctx.RemoveOnDone(id);
  lk.lock();
  if (closed_ || ctx.Done()) return false;
  if (!q_.empty() && !writing_) WriteQueued(lk, true);
  return true;
}

bool LinkEndpoint::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

void LinkEndpoint::Attach(NetworkDispatcher* d) {
  std::unique_lock lk(attach_mu_);
  dispatcher_ = d;
}

bool LinkEndpoint::WriteSegment(Segment p) {
  std::lock_guard lk(mu_);
  if (closed_ || q_.size() >= cap_) {
    dropped_++;
    return false;
  }
  bool mine = behind_depth > 0 || (control_depth > 0 && p.control);
  q_.push_back(std::move(p));
  if (writer_ && mine) {
    if (auto self = weak_from_this().lock()) {
      if (std::find(owed.begin(), owed.end(), self) == owed.end()) owed.push_back(std::move(self));
      return true;
    }
  }
  cv_.notify_one();
  return true;
}

}  // namespace netstack
