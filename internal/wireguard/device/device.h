// The WireGuard device: peers, handshakes and the encrypted data path
// between a packet device (TUN) and a datagram transport, configured
// through the text configuration protocol.
//
// Threads. The device starts them and joins them in close():
// - wg-tun-read: two when the TUN can be polled and the machine has at
//   least four cores, else one. They take turns at the TUN (tunMu_): the
//   holder reads a batch, looks up each packet's peer in the allowed
//   addresses, stages the packets on their peers and takes nonces in the
//   TUN's order, then lets go of the TUN before sealing, so the other
//   reader reads the next batch meanwhile. A batch of one peer with nothing
//   of it in flight is sealed and sent on the reader itself; other batches
//   queue on their peers in order for the crypto workers.
// - wg-receive: one per receive function of the transport, each holding its
//   Source::mu while it receives and handles a batch, so a source's batches
//   keep their order. Data packets are opened on the same workers; the
//   replay check and the inner-source check run in order, on whoever
//   drains the peer's inbound queue, before the TUN write.
// - wg-crypto (one per core, Options::workers) seal and open slices of
//   batches; the worker that finishes the batch at the head of a peer's
//   queue sends or writes every finished batch there. wg-handshake (one or
//   two) answer handshake messages; wg-timers runs the peers' timers every
//   100 ms; wg-keepalive sends first keepalives; wg-tun-events follows
//   the TUN's MTU and up/down.
// - Where the TUN and the transport can be polled, a reader or receiver
//   looks at both for a while after its work (kPollSpin) before it sleeps,
//   taking a source or the TUN only with try_lock, and helps seal or open
//   slices of a busy peer's large batch that another thread holds
//   (assist.h).
//
// Lock order (a thread holding one may take those after it, never before):
//   stateMu_ (configuration, up/down, close)
//   > tunMu_ or a Source::mu (one data-path source at a time)
//   > identityMu_, peersMu_, allowedMu (none under another; shared on the
//     data path, exclusive only while the configuration changes)
//   > Peer::handshakeMu > the index table's lock
//   > Peer::stagedMu_, Peer::keypairs.mu, Peer::endpointMu_, the cookie
//     locks, the ordered queues' and the pools' locks (leaves: nothing is
//     taken under them).
//
// Read without locks: the atomics (up_, closed_, mtu_, longLook_, the
// under-load marks; a peer's byte counters, last handshake, keepalive
// interval, timer deadlines and handshake attempts); a keypair's keys,
// index and creation time, written before the keypair is published in the
// index table and never after; its sendNonce, reserved a batch at a time
// with fetch_add; its replay filter, used only by whoever drains the
// peer's inbound queue; a batch and its elements, owned by one thread at a
// time as its pending count says; tunDev and bind, set at construction.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/allowed_ips.h"
#include "wireguard/device/assist.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/keypair.h"
#include "wireguard/device/pools.h"
#include "wireguard/noise/handshake.h"
#include "wireguard/tun/tun.h"
#include "wireguard/uapi/config.h"

namespace vintrel::wireguard::device {

class Peer;
struct OutScratch;
struct InScratch;

// After a batch, a data-path thread keeps looking for more (on the TUN and
// the transport both) before it sleeps: taking the next packet on a running
// thread saves a wake-up, which on a virtual machine costs 80-150 us, more
// than the rest of a round trip. It looks kPollSpin past its last work, or
// twice the quiet time it last woke from, up to kPollSpinMax, so a flow
// with packets up to 1 ms apart (a request and its answer, a stream) never
// waits for a wake-up. Past kPollSpinShared without work only one thread of
// the device looks on.
//
// A slower flow whose packets come at a steady pace (a ping, a call, a
// remote screen's frames: gaps past kPollSpinMax, up to kPaceMax, each
// within a quarter of the one before) is not looked through: the thread
// sleeps until a little before its next packet is due (a 32nd of the gap,
// kPollSpin to kPaceLeadMax) and looks from then until as long after it,
// so the packet still finds a running thread while the core idles through
// the gap. A look ahead that finds nothing is not repeated until the flow's
// next packet wakes the thread.
inline constexpr auto kPollSpin = std::chrono::microseconds(250);
inline constexpr auto kPollSpinMax = std::chrono::milliseconds(2);
inline constexpr auto kPollSpinShared = std::chrono::milliseconds(1);
inline constexpr auto kPaceMax = std::chrono::milliseconds(200);
inline constexpr auto kPaceLeadMax = std::chrono::milliseconds(1);

// One data-path thread's looking window (see kPollSpin).
class LookWindow {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr Time kNever = Time::max();
  LookWindow(std::chrono::microseconds base, std::chrono::microseconds max) : base_(base), max_(max) {}
  // Woken with work at `now`: how long to look past each piece of work.
  std::chrono::microseconds woke(Time now) {
    auto quiet = std::chrono::duration_cast<std::chrono::microseconds>(now - lastWork_);
    lastWork_ = now;
    prevGap_ = gap_;
    gap_ = quiet;
    ahead_ = true;
    return quiet <= max_ ? std::clamp(2 * quiet, base_, max_) : base_;
  }
  void worked(Time now) { lastWork_ = now; }
  Time lastWork() const { return lastWork_; }
  // When to wake ahead of the next packet of a slow steady flow; kNever
  // when the thread's flow is none.
  Time wakeAt() const {
    if (!ahead_ || gap_ <= max_ || gap_ > kPaceMax) return kNever;
    auto drift = gap_ > prevGap_ ? gap_ - prevGap_ : prevGap_ - gap_;
    if (4 * drift > gap_) return kNever;
    return lastWork_ + gap_ - lead();
  }
  // Woken at wakeAt() with nothing yet: how long to look for the packet.
  Time lookUntil() const { return lastWork_ + gap_ + lead(); }
  // The look ahead found nothing: none again before the next wake with work.
  void missed() { ahead_ = false; }

 private:
  std::chrono::microseconds lead() const {
    return std::clamp<std::chrono::microseconds>(gap_ / 32, base_, kPaceLeadMax);
  }
  std::chrono::microseconds base_, max_;
  Time lastWork_{};
  std::chrono::microseconds gap_{}, prevGap_{};  // the quiet times of the last two wakes
  bool ahead_ = false;
};

// True on the device's crypto workers.
bool inCryptoWorker();

// Seals a staged packet in place into a transport message, and opens one.
void encryptElement(const Keypair& kp, Element* e, int mtu);
void decryptElement(const Keypair& kp, Element* e);

// The two levels the device logs at.
struct Logger {
  base::Logger verbosef;
  base::Logger errorf;
};

struct Options {
  base::Clock* clock = nullptr;  // null: the system clock
  int workers = 0;               // crypto workers; 0: one per core
  std::chrono::microseconds pollSpin = kPollSpin;
};

struct KeyHash {
  size_t operator()(const noise::Key& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

class Device {
 public:
  // Starts the device down; up() opens the transport.
  Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger log, Options opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a set operation's lines; the error carries the errno to report.
  base::Status ipcSet(std::string_view text);
  // The same, as read from the lines already: what a program that
  // configures the device in-process hands it.
  base::Status set(const uapi::DeviceConfig& cfg);
  // The lines of a get operation (without "errno=0").
  base::Result<std::string> ipcGet();
  base::Status up();
  base::Status down();
  // Stops everything, closes the transport and the TUN.
  void close();
  bool isUp() const { return up_.load(std::memory_order_acquire); }

  // For tests: treat every handshake as arriving under load.
  void setUnderLoadForTesting(bool on) { forceUnderLoad_ = on; }
  // Completed passes of the timer task (tests wait on it after moving a
  // fake clock).
  uint64_t timerPasses() const { return timerPasses_.load(); }
  size_t pooledElements() const { return elements.allocated(); }
  size_t elementsInUse() const { return elements.inUse(); }
  size_t pooledBatches() { return batches.allocated(); }

  // --- for the peers and the data path ---
  base::Clock& clock;
  Logger log;
  std::shared_ptr<tun::Device> tunDev;
  std::shared_ptr<conn::Bind> bind;
  ElementPool elements;
  BatchPool batches;
  IndexTable indices;
  CookieChecker cookieChecker;
  CryptoAssist assist;

  int64_t nowNanos() const;
  noise::Identity identity() const;
  std::shared_ptr<Peer> lookupPeer(const noise::Key& pub) const;
  int mtu() const { return mtu_.load(std::memory_order_relaxed); }
  // Hands batch slices to the crypto workers.
  void queueCrypto(Batch* b);
  // Seals or opens elements [begin, end) of b, as its kind says.
  void cryptElements(Batch* b, size_t begin, size_t end);
  // Seals or opens all of b on this thread, with looking threads' help.
  void cryptBatch(Batch* b);
  // A part of b is done; the last one sends or writes every finished batch
  // at the head of its peer's queue.
  void partDone(Batch* b);
  void freeBatch(Batch* b);
  bool underLoad();

  // Handshake glue (handshake.cpp).
  void prepareStaticStatic(Peer& p);  // handshakeMu held
  bool createInitiation(Peer& p, noise::Initiation* msg);
  std::shared_ptr<Peer> consumeInitiation(const noise::Initiation& msg);
  // Both finish their handshake and begin its session under one hold of
  // handshakeMu: a message read meanwhile by the other handshake task (the
  // peer's crossed initiation) must not find a handshake that is done but
  // has no session yet, nor take it over.
  bool createResponse(Peer& p, noise::Response* msg);
  // The response may answer the peer's kept crossed initiation.
  std::shared_ptr<Peer> consumeResponse(const noise::Response& msg);
  // Derives the session of a finished handshake and puts its keypair in
  // place (handshakeMu held).
  bool beginSymmetricSession(Peer& p, noise::Handshake& hs);
  void deleteKeypair(const KeypairPtr& kp);

  // Allowed addresses, read once per batch under the shared side.
  mutable std::shared_mutex allowedMu;
  AllowedIPs allowed;

 private:
  // One receiver of the transport. Whoever holds `mu` receives from it and
  // handles what came, so its batches stay in order.
  struct Source {
    conn::ReceiveFunc recv, tryRecv;
    conn::WaitFunc wait;
    std::mutex mu;
  };

  void routineReadFromTUN();
  void routineReceive(std::shared_ptr<Source> src);
  void routineCrypto();
  // Handle n packets just read into the scratch's buffers.
  void handleOut(OutScratch& s, size_t n);
  // handleOut in two steps: the TUN's order is kept by staging under the
  // TUN lock; sealing and sending need no lock of the device.
  size_t stageOut(OutScratch& s, size_t n);  // the peers staged to
  void sendOut(OutScratch& s, size_t ng, size_t n);
  // With `own` set, a batch of a single peer is queued in order and left
  // there for the caller to open.
  void handleIn(InScratch& s, size_t n, Batch** own = nullptr);
  // Seals or opens a batch the caller queued in order, then sends or writes
  // every finished batch at the head of its peer's queue.
  void finishOwn(Batch* b);
  // One read of the TUN or of a source and its handling; `wait` blocks for
  // the lock instead of giving up. True when something came; a failed read
  // of the TUN leaves its error in err.
  bool pollTUN(OutScratch& s, bool wait, std::optional<base::Error>* err = nullptr);
  bool pollSource(Source& src, InScratch& s, bool wait);
  // Looks for more after work, as long as the window says (own: the
  // caller's source, else every source).
  void spinAfterWork(OutScratch& out, InScratch& in, Source* own, LookWindow& look);
  // One look at the TUN and at the source own (null: every source);
  // true when something came.
  bool lookOnce(OutScratch& out, InScratch& in, Source* own);
  // After a timed wake: looks for the packet a steady flow has due, and on
  // after it as spinAfterWork does; false when it found nothing.
  bool lookAhead(OutScratch& out, InScratch& in, Source* own, LookWindow& look);
  void routineHandshakes();
  void routineTimers();
  void routineTUNEvents();
  // The first keepalive of a peer, from a task of its own: a map that
  // brings hundreds of peers would otherwise wait for as many handshakes.
  void queueKeepalive(const std::shared_ptr<Peer>& p);
  void routineKeepalives();
  void handleHandshake(Element* e);
  void queueHandshake(Element* e);

  base::Status openBind(uint16_t port);  // caller holds stateMu_
  void closeBind();                      // caller holds stateMu_
  base::Status setPrivateKey(const noise::Key& k);  // caller holds stateMu_
  base::Status applyPeer(const uapi::PeerConfig& pc);  // caller holds stateMu_
  std::shared_ptr<Peer> newPeer(const noise::Key& pub);  // caller holds stateMu_
  void removePeer(const noise::Key& pub);            // caller holds stateMu_
  void removeAllPeers();                             // caller holds stateMu_

  std::recursive_mutex stateMu_;  // configuration, up/down, close
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> mtu_{1420};

  mutable std::shared_mutex identityMu_;
  noise::Identity identity_;
  bool hasIdentity_ = false;

  mutable std::shared_mutex peersMu_;
  std::unordered_map<noise::Key, std::shared_ptr<Peer>, KeyHash> peers_;

  uint16_t listenPort_ = 0;  // wanted
  uint16_t boundPort_ = 0;
  uint32_t fwmark_ = 0;
  std::vector<std::thread> receivers_;
  const std::chrono::microseconds pollSpin_;
  std::atomic<bool> longLook_{false};  // a thread looks past kPollSpinShared
  std::mutex tunMu_;  // whoever holds it reads the TUN and stages what came
  std::shared_mutex sourcesMu_;
  std::vector<std::shared_ptr<Source>> sources_;

  base::Queue<CryptoJob> cryptoQueue_{4096};
  base::Queue<Element*> handshakeQueue_{kHandshakeQueue};
  std::vector<std::thread> workers_;
  // As long as a map of the most peers: each first keepalive is a
  // handshake, and a full queue would leave them to the applying thread.
  // Keys, not the peers: a peer removed meanwhile is freed at once.
  base::Queue<noise::Key> keepaliveQueue_{2 * kMaxPeers};
  std::vector<std::thread> tunReaders_;
  std::thread timers_, tunEvents_, keepalives_;
  base::Context timersCtx_ = base::Context::background();
  base::CancelFn cancelTimers_;
  std::atomic<uint64_t> timerPasses_{0};
  std::atomic<int64_t> underLoadUntil_{0};
  std::atomic<bool> forceUnderLoad_{false};
};

}  // namespace vintrel::wireguard::device
