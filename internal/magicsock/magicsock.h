// The magic socket: the datagram transport under the WireGuard engine. One
// IPv4 and one IPv6-only UDP socket on the listen port carry WireGuard, disco
// and STUN; per peer it keeps a direct path found by path discovery, or the
// relay server, and it learns and advertises this node's public endpoints.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/sync.h"
#include "disco/disco.h"
#include "netip/netip.h"
#include "portmapper/portmapper.h"
#include "relay/client.h"
#include "stun/stun.h"
#include "sys/local_addrs_linux.h"
#include "wireguard/conn/conn.h"

namespace vintrel::magicsock {

// A node's WireGuard public key.
struct Key {
  std::array<uint8_t, 32> b{};

  // The short form of log lines: the first 8 of the 64 hex digits.
  std::string String() const;
  std::string hex() const;
  bool isZero() const;
  auto operator<=>(const Key&) const = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const {
    size_t h;
    std::memcpy(&h, k.b.data(), sizeof h);
    return h;
  }
};

struct DiscoKeyHash {
  size_t operator()(const disco::Public& k) const {
    size_t h;
    std::memcpy(&h, k.b.data(), sizeof h);
    return h;
  }
};

struct Options {
  uint16_t Port = 0;
  Key NodeKey;
  disco::Key DiscoKey;
  base::Logger Logf;
  // This machine's default gateway; when present the router port mapper runs.
  std::function<base::Result<netip::Addr>()> Gateway;
  std::vector<Key> SprayPeers;
  std::function<void(const Key&)> OnSprayWorked;

  // For tests: the clock, and replacements for the interface readers.
  base::Clock* clock = nullptr;
  std::function<std::vector<netip::Prefix>()> localNetworks;
  std::function<std::vector<netip::Addr>()> localAddrs6;
};

struct PeerConfig {
  Key key;
  disco::Public DiscoKey;
  std::vector<netip::AddrPort> Endpoints;
};

struct PeerStatus {
  Key key;
  std::string Path;  // "direct", "relay" or "none"
  netip::AddrPort Endpoint;
  base::Duration Latency{};
  base::SysTime LastRecv{};
};

struct RelayStatus {
  std::string URL;
  bool connected = false;
  std::string err;
};

// The router port mapping: protocol ("NAT-PMP", "PCP", "UPnP") and the
// external address; empty without a mapping.
using Mapping = portmapper::Mapping;

struct altSocket;
struct sprayAttempt;

// This machine's LAN networks and global IPv6 addresses.
using sys::LocalNetworks;
using sys::localAddrs6;

class Conn;

// The WireGuard endpoint of a peer: its node key and a made-up fd00::/8
// address.
class peerEndpoint final : public wireguard::conn::Endpoint {
 public:
  explicit peerEndpoint(const Key& k);
  std::string dstToString() const override { return key.hex(); }
  std::string dstToBytes() const override { return std::string(key.b.begin(), key.b.end()); }
  netip::Addr dstIP() const override { return ip; }
  void clearSrc() override {}
  Key key;
  netip::Addr ip;
};

// The WireGuard endpoint of an address that belongs to no known peer.
class addrEndpoint final : public wireguard::conn::Endpoint {
 public:
  explicit addrEndpoint(netip::AddrPort a) : ap(a) {}
  std::string dstToString() const override { return ap.string(); }
  std::string dstToBytes() const override;
  netip::Addr dstIP() const override { return ap.addr; }
  void clearSrc() override {}
  netip::AddrPort ap;
};

class Conn final : public wireguard::conn::Bind {
 public:
  static base::Result<std::unique_ptr<Conn>> New(Options opts);
  ~Conn() override;

  // The WireGuard datagram transport.
  base::Result<wireguard::conn::Opened> open(uint16_t port) override;
  base::Status close() override;
  base::Status setMark(uint32_t) override { return {}; }
  size_t batchSize() const override { return kEngineBatch; }
  base::Result<wireguard::conn::EndpointPtr> parseEndpoint(std::string_view text) override;
  base::Status send(std::span<const std::span<const uint8_t>> bufs, wireguard::conn::Endpoint& ep) override;

  void SetPeers(const std::vector<PeerConfig>& peers);
  void SetSTUNServers(const std::vector<std::string>& servers);
  void SetRelay(const std::string& url, const std::string& ticket);
  void SetIPv6(bool on);
  std::vector<netip::AddrPort> Endpoints();
  base::Signal& EndpointsChanged() { return epChanged_; }
  uint16_t Port() const { return port_; }
  Mapping PortMapping();
  std::vector<magicsock::PeerStatus> PeerStatus();
  magicsock::RelayStatus RelayStatus();
  bool RelayUDP();
  base::Status Close();

  // The most datagrams one receive function hands the engine at once.
  static constexpr size_t kEngineBatch = 128;

  // For tests: a WireGuard datagram as the relay path hands it over.
  void deliverForTest(std::span<const uint8_t> d, const netip::AddrPort& from);
  // For tests: one heartbeat and one interface tick at the given time.
  void heartbeatForTest(base::SteadyTime now) { heartbeat(now); }
  // For tests: an alternate socket opened for the peer k; its port.
  base::Result<uint16_t> altSocketForTest(const Key& k);
  // For tests: the NAT kind, the number of open alternate sockets, a spray
  // attempt towards k started at once, and the ports its STUN answers gave.
  std::string natForTest();
  size_t altsForTest();
  void sprayForTest(const Key& k);
  size_t spraySeenForTest();
  // For tests: the peers whose shared disco key is made.
  size_t sharedKeysForTest();
  void interfaceTickForTest(base::SteadyTime now, base::SteadyTime prev) { interfaceTick(now, prev); }

  struct peer;
  struct outPacket {
    std::vector<uint8_t> pkt;
    netip::AddrPort to;  // invalid: through the relay
    Key key;
    std::shared_ptr<altSocket> via;  // an alternate socket to write on
  };

 private:
  explicit Conn(Options opts);

  struct pingInfo {
    netip::AddrPort to;
    base::SteadyTime sent;
  };

  // WireGuard datagrams that arrived other than on the main sockets (relay,
  // alternate sockets, the main sockets while the transport was closed),
  // waiting for the engine: a fixed ring whose slots keep their storage, so
  // a datagram costs no allocation.
  class rxQueue {
   public:
    explicit rxQueue(size_t cap);
    // Queues a copy. While the transport is open and the ring is full it
    // waits up to 1 s for room; while closed it drops at once.
    void push(std::span<const uint8_t> d, const wireguard::conn::EndpointPtr& ep);
    // Queues several under one lock.
    void pushBatch(std::span<const std::span<const uint8_t>> ds, std::span<const wireguard::conn::EndpointPtr> eps);
    // Takes what is queued; with wait, blocks for the first datagram.
    base::Result<size_t> pop(uint64_t gen, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             std::span<wireguard::conn::EndpointPtr> eps, bool wait = true);
    uint64_t openBind();  // returns the new generation
    void closeBind();
    bool isOpen();
    // Whether gen is still the open generation.
    bool current(uint64_t gen) const { return openGen_.load(std::memory_order_relaxed) == gen; }
    // Whether something may be queued (a hint: pop tells).
    bool queued() const { return queued_.load(std::memory_order_relaxed); }
    // Blocks while the transport is open; false once shut down.
    bool waitClosed();
    void shutdown();
    // Readable while something is queued.
    int queuedFd() const { return queuedEv_.fd(); }
    // Readable once the open generation closed (reset by the next open).
    int closedFd() const { return closedEv_.fd(); }

   private:
    struct slot {
      std::vector<uint8_t> buf;
      wireguard::conn::EndpointPtr ep;
    };
    std::mutex mu_;
    std::condition_variable notEmpty_, notFull_, closed_;
    std::vector<slot> slots_;
    size_t head_ = 0, count_ = 0;
    uint64_t gen_ = 0;
    bool open_ = false, shut_ = false;
    base::EventFd queuedEv_, closedEv_;
    std::atomic<uint64_t> openGen_{0};  // 0 while closed
    std::atomic<bool> queued_{false};
  };

  // One main socket read in batches with receive offload, by the engine's
  // receive function while the transport is open and by readLoop while it
  // is closed. Its buffers are made on the first read.
  struct sockRx {
    static constexpr size_t kSlots = 8;
    static constexpr size_t kMaxSegs = kSlots * 64;
    explicit sockRx(int f) : fd(f) {}
    int fd;
    std::unique_ptr<uint8_t[]> store;
    struct seg {
      const uint8_t* p;
      size_t len;
      size_t msg;
    };
    // The WireGuard datagrams of the last read, and the next one to hand on.
    seg wg[kMaxSegs];
    size_t nwg = 0, next = 0;
    wireguard::conn::EndpointPtr msgEp[kSlots];
    wireguard::conn::EndpointPtr stranger;  // reused while one stranger keeps sending
    std::vector<outPacket> repeats;
    std::chrono::milliseconds backoff{0};
    // Datagrams of the last read wait in wg: the socket may show nothing
    // while there is more to take.
    std::atomic<bool> left{false};
  };

  // Sockets and the receive path.
  base::Status openSockets();
  void readLoop(int fd);
  // Reads one batch from the socket: STUN and disco are handled here, the
  // WireGuard datagrams wait in st. False when nothing was read.
  bool readSocket(sockRx& st);
  // The engine's receive function of a main socket; the first one also
  // hands on the queue.
  base::Result<size_t> receive(sockRx& st, uint64_t gen, bool queue, std::span<const std::span<uint8_t>> bufs,
                               std::span<size_t> sizes, std::span<wireguard::conn::EndpointPtr> eps, bool wait = true);
  // Waits until receive would find something or `until` passed; false
  // once closed.
  bool waitReceive(sockRx& st, uint64_t gen, bool queue, std::chrono::steady_clock::time_point until);
  // Sleeps until the socket, a close or (with queue) the queue is ready, or
  // `until`; poll's result, and in readable whether the socket itself is.
  int sleepReceive(const sockRx& st, bool queue, bool* readable,
                   std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  void startPortMapper();
  void writeUDP(std::span<const uint8_t> d, const netip::AddrPort& to);
  // On the socket of to's family, or on the given socket (an alternate one).
  void writeUDPBatch(std::span<const std::span<const uint8_t>> bufs, const netip::AddrPort& to, int via = -1);
  void deliver(std::span<const uint8_t> d, const wireguard::conn::EndpointPtr& ep);

  // Peers and paths.
  std::shared_ptr<peer> newPeerLocked(const Key& k);
  // Whether p's disco messages can be sealed and opened; makes the shared
  // key if it is due.
  bool sharedLocked(peer& p);
  // Makes the due shared keys a few at a time without holding mu_.
  void makeSharedKeys();
  void sendToPeer(const Key& k, std::span<const std::span<const uint8_t>> bufs);
  // The path of a datagram to p: fills dst for a direct one (or a guess),
  // and tells whether it also goes through the relay.
  bool pathLocked(const peer& p, base::SteadyTime now, netip::AddrPort* dst) const;
  // A handshake initiation arrived from p; may add a repeat of our response.
  void initArrivedLocked(peer& p, std::span<const uint8_t> init, base::SteadyTime now, std::vector<outPacket>& out);
  // A handshake initiation from an address that belongs to no peer, and
  // the engine's response sent back to such an address.
  void strangerInitLocked(const netip::AddrPort& from, std::span<const uint8_t> init, base::SteadyTime now);
  void strangerRespLocked(const netip::AddrPort& to, std::span<const uint8_t> resp, base::SteadyTime now);
  bool freshLocked(const peer& p, base::SteadyTime now) const;
  netip::AddrPort guessLocked(const peer& p) const;
  std::vector<netip::AddrPort> addrsLocked(const peer& p) const;
  outPacket pingLocked(peer& p, netip::AddrPort to, base::SteadyTime now);
  void sendAll(std::vector<outPacket>& pkts);
  void heartbeat(base::SteadyTime now);
  outPacket startPunchLocked(peer& p, base::SteadyTime now);
  void probe(const Key& k, const std::vector<netip::AddrPort>& addrs);
  const std::vector<uint8_t>* pendingInitLocked(const peer& p, base::SteadyTime now) const;
  // A disco packet from src (invalid: through the relay, from relaySrc),
  // arrived on the main sockets or on the alternate socket via.
  void handleDisco(std::span<const uint8_t> pkt, netip::AddrPort src, const Key* relaySrc,
                   const std::shared_ptr<altSocket>& via = nullptr);
  void learnLocked(peer& p, const netip::AddrPort& a, base::SteadyTime now);
  void forgetLearnedLocked(peer& p, const netip::AddrPort& a);
  void resetPathsLocked();
  // A packet of p came through the relay.
  void backOnRelayLocked(peer& p);
  bool seenNonceLocked(std::span<const uint8_t> pkt, base::SteadyTime now);

  // Hard-NAT traversal (spray.cpp).
  std::string natLocked() const;
  bool outsideLocked(const netip::Addr& a) const;
  std::vector<netip::AddrPort> sprayTargetsLocked(const peer& p) const;
  std::vector<netip::AddrPort> guessesLocked(const peer& p) const;
  bool maySprayLocked(const peer& p, base::SteadyTime now) const;
  // Step one of an attempt, under the lock: the spacing, and the attempt
  // taking the one place; the sockets are opened by startSpray after it.
  std::shared_ptr<sprayAttempt> reserveSprayLocked(peer& p, base::SteadyTime now);
  void startSpray(const std::shared_ptr<sprayAttempt>& a);
  // The life of an attempt: the spray request after 500 ms, the pings from
  // the alternate sockets once the spray go came, the end after 32 s.
  void sprayRun(std::shared_ptr<sprayAttempt> a, base::SteadyTime start);
  void tellSpray(const std::shared_ptr<sprayAttempt>& a);
  bool sprayPings(const std::shared_ptr<sprayAttempt>& a);
  void endSpray(const std::shared_ptr<sprayAttempt>& a);
  void altLoop();
  void altRead(const std::shared_ptr<altSocket>& s, std::vector<uint8_t>& store);
  std::shared_ptr<altSocket> registerAltLocked(int fd, const Key& k);
  void forgetAltLocked(const std::shared_ptr<altSocket>& s);
  bool viaAltLocked(peer& p, const std::shared_ptr<altSocket>& s, const netip::AddrPort& src);
  struct sprayOutArgs {
    std::vector<netip::Addr> addrs;
    std::vector<disco::PortRange> ranges;
    Key key;
  };
  // Answering a spray request; fills out when a spray-out is to start.
  void handleSprayLocked(peer& p, base::SteadyTime now, const std::vector<disco::PortRange>& ranges,
                         std::optional<sprayOutArgs>& out);
  void handleSprayGoLocked(peer& p, const std::vector<netip::AddrPort>& eps);
  void startSprayOut(sprayOutArgs args);
  void sprayOut(sprayOutArgs args);
  void dropAltLocked(peer& p);

  // STUN, endpoints and the network watch.
  void sendSTUN();
  void handleSTUN(std::span<const uint8_t> d);
  void updateEndpointsLocked();
  void netLoop();
  void interfaceTick(base::SteadyTime t, base::SteadyTime prev);

  // The relay path.
  void relayLoop();
  base::Status readRelay(const std::shared_ptr<relay::Conn>& rc);
  void relayFailed(const std::shared_ptr<relay::Conn>& rc, const base::Error& e);
  void relaySend(const Key& k, std::span<const uint8_t> pkt);

  // One-shot timers (the punch probes).
  void timerLoop();
  void after(base::Duration d, std::function<void()> fn);

  std::vector<netip::Prefix> readLocalNetworks() const;
  std::vector<netip::Addr> readLocalAddrs6() const;

  Options opts_;
  base::Logger logf_;
  base::Clock* clock_;
  int pc_ = -1, pc6_ = -1;
  uint16_t port_ = 0, port6_ = 0;
  disco::Public discoPub_;
  base::EventFd closeWaker_;
  base::Context closedCtx_ = base::Context::background();
  base::CancelFn closeFn_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> v6Off_{false};
  std::atomic<bool> gso4_{false}, gso6_{false};  // send segmentation offload works

  std::mutex mu_;
  std::unordered_map<Key, std::shared_ptr<peer>, KeyHash> peers_;
  uint64_t setPeersCalls_ = 0;
  bool sharedDue_ = false;  // a peer's shared key may be due
  std::unordered_map<disco::Public, std::shared_ptr<peer>, DiscoKeyHash> byDisco_;
  std::unordered_map<netip::AddrPort, std::shared_ptr<peer>> byAddr_;
  std::vector<netip::Prefix> localNets_;
  std::vector<netip::Addr> local6_;
  std::vector<std::string> stunServers_;
  std::map<stun::TxID, std::string> stunPending_;
  std::map<std::string, netip::AddrPort> stunSeen_, stunAddrs_;
  std::vector<netip::AddrPort> endpoints_;
  base::Signal epChanged_;
  std::unique_ptr<portmapper::Mapper> pm_;
  // Alternate sockets by id, the running spray attempt, and whether this
  // node is answering a spray request.
  std::unordered_map<uint64_t, std::shared_ptr<altSocket>> alts_;
  uint64_t altIds_ = 0;
  std::shared_ptr<sprayAttempt> spray_;
  bool sprayingOut_ = false;
  int altEpoll_ = -1;  // the alternate sockets' reader waits on it
  std::string relayURL_, relayTicket_, relayErr_;
  std::shared_ptr<relay::Conn> relayConn_;
  base::CancelFn relayDialCancel_;  // ends the dial under way
  uint64_t relayEpoch_ = 0;         // counts network and relay changes
  base::Signal relayWake_;
  // The last few handshake initiations from addresses that belonged to no
  // peer, with the engine's responses sent straight back there. A copy of
  // one that later arrives from a peer (through the relay) tells whose the
  // address is, and where the response should have gone.
  struct strangerInit {
    std::array<uint8_t, 148> init{};  // a handshake initiation
    netip::AddrPort from;
    base::SteadyTime at{};
    std::array<uint8_t, 92> resp{};  // the engine's response to it
    bool hasResp = false;
    base::SteadyTime respAt{};
  };
  static constexpr size_t kStrangerInits = 8;
  std::array<strangerInit, kStrangerInits> strangers_;
  size_t nextStranger_ = 0;
  // Recently seen disco nonces, oldest first: replays are dropped.
  std::unordered_map<std::string, base::SteadyTime> nonces_;
  std::deque<std::pair<base::SteadyTime, std::string>> nonceOrder_;

  rxQueue recv_;
  // Held by readLoop over a read of a main socket and its queueing.
  std::mutex closedReadMu_;

  std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::multimap<base::SteadyTime, std::function<void()>> timers_;

  std::once_flag closeOnce_;
  std::mutex joinMu_;
  std::vector<std::jthread> tasks_;
  // The running attempt's task and the running spray-out: at most one each.
  std::mutex sprayTaskMu_;
  std::jthread sprayTask_, sprayOutTask_;
};

}  // namespace vintrel::magicsock
