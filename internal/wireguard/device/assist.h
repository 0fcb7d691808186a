// Sharing the crypto of one large batch with the device's other data-path
// threads while they look for work anyway. A single busy peer's batch is
// sealed or opened on several cores while the holding thread keeps the
// batch (and so the peer's order) and sends or writes it itself once every
// slice is done.
//
// No thread exists for this: after its own work a data-path thread keeps
// looking at the TUN and the transport for a while (see kPollSpin),
// and meanwhile it takes slices of posted batches. A holder posts only
// while some other thread looks, takes slices itself too, and so never
// waits for a thread to wake; an idle device posts nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vintrel::wireguard::device {

inline constexpr size_t kAssistSlice = 8;      // packets per slice
inline constexpr size_t kAssistMinBatch = 16;  // smaller batches stay on the holder

class CryptoAssist {
 public:
  static constexpr int kSlots = 4;

  // Calls fn(ctx, begin, end) over [0, n) in slices and returns when every
  // slice is done. Slices may run on looking threads at the same time.
  using SliceFn = void (*)(void* ctx, size_t begin, size_t end);
  void run(size_t n, SliceFn fn, void* ctx);

  template <class F>
  void run(size_t n, F& f) {
    run(n, [](void* c, size_t b, size_t e) { (*static_cast<F*>(c))(b, e); }, &f);
  }

  // Batches whose slices a looker took part in (for tests).
  uint64_t shared() const { return shared_.load(std::memory_order_relaxed); }

  // A looking thread: counted while it looks, so holders post for it.
  class Looker {
   public:
    explicit Looker(CryptoAssist& a);
    ~Looker();
    Looker(const Looker&) = delete;
    Looker& operator=(const Looker&) = delete;
    // Takes the slices left of posted batches; true when it did any.
    bool help();

   private:
    CryptoAssist& a_;
    uint64_t seen_[kSlots] = {};  // the batch per slot already worked on
  };

 private:
  // One posted batch. A slot is owned by one holder at a time; lookers
  // count themselves in `users` so the holder never reuses it under them.
  struct alignas(64) Slot {
    std::atomic<bool> owned{false};
    std::atomic<uint64_t> seq{0};  // odd while a batch is posted
    std::atomic<int> users{0};
    std::atomic<size_t> next{0}, done{0};
    size_t slices = 0, n = 0;
    SliceFn fn = nullptr;
    void* ctx = nullptr;
  };

  static size_t work(Slot& s);  // the slices done
  bool helpOnce(uint64_t seen[]);

  Slot slots_[kSlots];
  std::atomic<int> lookers_{0};
  std::atomic<uint64_t> shared_{0};
};

}  // namespace vintrel::wireguard::device
