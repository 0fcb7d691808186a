// Helper threads that share the crypto of one large batch with the thread
// that holds it. A single busy peer's batch is sealed or opened on several
// cores while the holding thread keeps the batch (and so the peer's order)
// and sends or writes it itself once every slice is done.
//
// The holder takes slices too, so a batch never waits for a helper to wake:
// helpers that are asleep simply take nothing. Helpers spin for a short
// while after work before they sleep, since waking a sleeping thread costs
// more than a batch's share of crypto (most of all on virtual machines,
// where a halted virtual CPU takes tens of microseconds to run again); an
// idle device has no batches, so its helpers sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace vintrel::wireguard::device {

inline constexpr size_t kAssistSlice = 8;      // packets per slice
inline constexpr size_t kAssistMinBatch = 16;  // smaller batches stay on the holder
inline constexpr auto kAssistSpin = std::chrono::microseconds(200);

class CryptoAssist {
 public:
  // helpers <= 0: none, run() does everything on the caller.
  explicit CryptoAssist(int helpers);
  ~CryptoAssist();
  CryptoAssist(const CryptoAssist&) = delete;
  CryptoAssist& operator=(const CryptoAssist&) = delete;

  // Calls fn(ctx, begin, end) over [0, n) in slices and returns when every
  // slice is done. Slices may run on other threads at the same time.
  using SliceFn = void (*)(void* ctx, size_t begin, size_t end);
  void run(size_t n, SliceFn fn, void* ctx);

  template <class F>
  void run(size_t n, F& f) {
    run(n, [](void* c, size_t b, size_t e) { (*static_cast<F*>(c))(b, e); }, &f);
  }

  // Stops the helpers; run() goes on, alone.
  void stop();
  int helpers() const { return static_cast<int>(threads_.size()); }

 private:
  // One posted batch. A slot is owned by one holder at a time; helpers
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
  static constexpr int kSlots = 4;

  static void work(Slot& s);
  bool helpOnce(uint64_t seen[]);  // seen: the batch per slot already worked on
  void helper();

  Slot slots_[kSlots];
  std::atomic<uint32_t> posted_{0};  // bumped on each post; helpers sleep on it
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vintrel::wireguard::device
