// Pooled packet buffers and the batches that carry them through the
// crypto workers and the per-peer ordered queues. Nothing here allocates
// per packet: elements are recycled, and every lock is taken once per
// batch or chunk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "wireguard/conn/conn.h"
#include "wireguard/device/constants.h"
#include "wireguard/noise/messages.h"

namespace vintrel::wireguard::device {

class Peer;
struct Keypair;

// Head room before a packet read from the TUN: the transport header goes
// there, and on the way out the TUN may put its virtio header there.
inline constexpr size_t kPacketOffset = noise::kTransportHeaderSize;
// One buffer: a whole datagram or packet with header, padding and tag.
inline constexpr size_t kBufferSize = kMaxSegment + kPacketOffset + kPaddingMultiple + noise::kTagSize + 16;

struct Element {
  uint8_t* buf = nullptr;  // kBufferSize bytes
  size_t len = 0;          // outbound: plaintext, then message; inbound: datagram, then plaintext
  uint64_t counter = 0;
  bool ok = false;
  conn::EndpointPtr ep;  // inbound: where it came from
  size_t slot = 0;       // its place in the pool's list of every element
};

// Elements grow with the load (a burst may take thousands) and are
// recycled without allocating. shrink(), called every few seconds, frees
// those the last period did not need, so that memory taken by a burst goes
// back once it is over.
class ElementPool {
 public:
  ElementPool() = default;
  ~ElementPool();
  ElementPool(const ElementPool&) = delete;
  ElementPool& operator=(const ElementPool&) = delete;
  // Fills out with fresh elements.
  void get(std::span<Element*> out);
  Element* getOne();
  // Puts fresh elements into the null slots, under one lock.
  void refill(std::span<Element*> slots);
  void put(std::span<Element* const> elems);
  void putOne(Element* e) { put(std::span<Element* const>(&e, 1)); }
  size_t allocated() const;
  size_t inUse() const;
  // Frees the free elements beyond the most that were in use at once since
  // the last call; returns how many it freed.
  size_t shrink();

 private:
  Element* takeLocked();  // a free element, or a new one

  mutable std::mutex mu_;
  std::vector<Element*> free_;
  std::vector<Element*> all_;
  size_t peak_ = 0;  // most in use at once since the last shrink
};

// Packets of one peer, one keypair and one direction, in order.
struct Batch {
  enum Kind : uint8_t { kEncrypt, kDecrypt };
  Kind kind = kEncrypt;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  Element* elems[kMaxBatch];
  size_t n = 0;
  std::atomic<uint32_t> pending{0};  // crypto chunks still running

  // True for the chunk that finished the batch.
  bool chunkDone() { return pending.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  bool done() const { return pending.load(std::memory_order_acquire) == 0; }
};

class BatchPool {
 public:
  ~BatchPool();
  Batch* get();
  void put(Batch* b);
  size_t allocated();

 private:
  std::mutex mu_;
  std::vector<Batch*> free_;
  std::vector<Batch*> all_;
};

// A fixed-capacity FIFO. Its storage comes with the first push, so that a
// peer that never carries traffic holds none (a map may bring thousands);
// it never allocates after that.
template <class T>
class Ring {
 public:
  explicit Ring(size_t cap) : cap_(cap ? cap : 1) {}
  bool empty() const { return n_ == 0; }
  bool full() const { return n_ == cap_; }
  size_t size() const { return n_; }
  size_t capacity() const { return cap_; }
  bool holdsStorage() const { return buf_ != nullptr; }
  T& front() { return buf_[head_]; }
  void push_back(T v) {
    if (!buf_) buf_ = std::make_unique<T[]>(cap_);
    buf_[(head_ + n_) % cap_] = std::move(v);
    n_++;
  }
  void push_front(T v) {
    if (!buf_) buf_ = std::make_unique<T[]>(cap_);
    head_ = (head_ + cap_ - 1) % cap_;
    buf_[head_] = std::move(v);
    n_++;
  }
  void pop_front() {
    head_ = (head_ + 1) % cap_;
    n_--;
  }

 private:
  size_t cap_;
  std::unique_ptr<T[]> buf_;
  size_t head_ = 0, n_ = 0;
};

// One peer's batches of one direction in the order they must leave. No
// task of its own: whichever thread finishes the batch at the head (a
// crypto worker, or the caller of an inline batch) drains every finished
// batch from the head, one drainer at a time, so order holds and no thread
// is woken just to pass a batch on.
class OrderedQueue {
 public:
  explicit OrderedQueue(size_t cap) : cap_(cap), q_(cap) {}

  // Appends b, waiting while the queue is full; false once closed.
  bool push(Batch* b) {
    std::unique_lock l(mu_);
    notFull_.wait(l, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(b);
    return true;
  }

  // Appends b only if there is room; false when full or closed.
  bool tryPush(Batch* b) {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(b);
    return true;
  }

  // Runs fn on finished batches from the head, in order, unless another
  // thread is draining already (it will see them).
  template <class F>
  void drain(F&& fn) {
    std::unique_lock l(mu_);
    if (draining_) return;
    draining_ = true;
    while (!q_.empty() && q_.front()->done()) {
      Batch* b = q_.front();
      q_.pop_front();
      notFull_.notify_one();
      l.unlock();
      fn(b);
      l.lock();
    }
    draining_ = false;
  }

  // Claims the queue for a batch handled on the caller's thread: only when
  // nothing is queued and nobody drains. endInline releases it.
  bool tryInline() {
    std::lock_guard l(mu_);
    if (draining_ || !q_.empty()) return false;
    draining_ = true;
    return true;
  }
  template <class F>
  void endInline(F&& fn) {
    {
      std::lock_guard l(mu_);
      draining_ = false;
    }
    drain(fn);  // batches that finished meanwhile
  }

  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    notFull_.notify_all();
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable notFull_;
  Ring<Batch*> q_;
  bool draining_ = false;
  bool closed_ = false;
};

// A peer's ordered queue, made on first use: most peers of a large map
// never carry traffic. One closed before it is made is made closed.
class LazyOrderedQueue {
 public:
  explicit LazyOrderedQueue(size_t cap) : cap_(cap) {}
  ~LazyOrderedQueue() { delete q_.load(std::memory_order_acquire); }
  LazyOrderedQueue(const LazyOrderedQueue&) = delete;
  LazyOrderedQueue& operator=(const LazyOrderedQueue&) = delete;

  OrderedQueue* operator->() {
    OrderedQueue* q = q_.load(std::memory_order_acquire);
    return q ? q : make();
  }
  bool made() const { return q_.load(std::memory_order_acquire) != nullptr; }
  // Closes it without making it.
  void close() {
    closed_.store(true);
    if (OrderedQueue* q = q_.load()) q->close();
  }

 private:
  OrderedQueue* make() {
    auto* q = new OrderedQueue(cap_);
    OrderedQueue* had = nullptr;
    if (!q_.compare_exchange_strong(had, q)) {
      delete q;
      return had;
    }
    // Sequentially consistent with close(): either it sees q or we see closed_.
    if (closed_.load()) q->close();
    return q;
  }

  const size_t cap_;
  std::atomic<OrderedQueue*> q_{nullptr};
  std::atomic<bool> closed_{false};
};

// A slice of a batch for one crypto worker.
struct CryptoJob {
  Batch* batch = nullptr;
  uint32_t begin = 0, end = 0;
};

}  // namespace vintrel::wireguard::device
