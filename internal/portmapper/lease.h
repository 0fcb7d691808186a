// Inside the port mapper: the lease kinds, the NAT-PMP and PCP messages,
// and the readers of SSDP answers, device descriptions and SOAP answers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "portmapper/portmapper.h"

namespace vintrel::portmapper {

inline constexpr uint32_t kAskLifetime = 7200;  // seconds, NAT-PMP and PCP
inline constexpr auto kPmpReleaseLimit = 1s;
inline constexpr auto kPmpReleaseWait = 250ms;
inline constexpr size_t kPmpReadBuffer = 1100;
inline constexpr auto kUPnPLifetime = 3600s;
inline constexpr auto kUPnPReleaseLimit = 2s;
inline constexpr int kUPnPAddTries = 4;
inline constexpr size_t kDescriptionMax = 1 << 20;
inline constexpr size_t kSOAPMax = 64 << 10;
inline constexpr size_t kSSDPReadBuffer = 2048;
inline constexpr auto kSSDPAfterGateway = 150ms;
inline constexpr int kSSDPTTL = 2;
// The description's device tree is walked this deep and no further.
inline constexpr int kMaxDeviceDepth = 16;

// The reason published while a Refresh waits for the renewal; never logged.
inline constexpr char kNetworkChanged[] = "the network changed";

// One held mapping.
class lease {
 public:
  virtual ~lease() = default;
  virtual netip::AddrPort external() const = 0;
  virtual base::Duration lifetime() const = 0;
  virtual std::string protocol() const = 0;
  // Gives the mapping back; never fails and reports nothing.
  virtual void release() = 0;
  virtual base::Status renew(const base::Context& ctx) = 0;
};

base::Error notPublicError(const netip::Addr& a);
base::Error pmpError(uint16_t code);
base::Error pcpError(uint8_t code);

// ---- NAT-PMP and PCP messages ----

using Nonce = std::array<uint8_t, 12>;

std::array<uint8_t, 2> pmpExternalRequest();
std::array<uint8_t, 12> pmpMapRequest(uint16_t internal, uint16_t suggested, uint32_t lifetime);
std::array<uint8_t, 60> pcpMapRequest(uint32_t lifetime, const netip::Addr& client, const Nonce& nonce,
                                      uint16_t internal, const netip::AddrPort& suggested);

// Whether an exchange takes a datagram as the answer to its request.
bool acceptExternal(std::span<const uint8_t> b);
bool acceptPmpMap(std::span<const uint8_t> b, uint16_t internal);
bool acceptPcpMap(std::span<const uint8_t> b, const Nonce& nonce);

struct externalAnswer {
  uint8_t version = 0;  // not 0: the router speaks another version (PCP)
  netip::Addr addr;
};
// Reads an answer acceptExternal took.
base::Result<externalAnswer> parseExternal(std::span<const uint8_t> b);

struct grant {
  netip::AddrPort ext;  // the address is left invalid by NAT-PMP mapping answers
  uint32_t lifetime = 0;
};
// Reads an answer acceptPmpMap took; asked tells whether a lifetime was
// asked for (not a delete).
base::Result<grant> parsePmpMap(std::span<const uint8_t> b, bool asked);
base::Result<grant> parsePcpMap(std::span<const uint8_t> b, bool asked);

// ---- the NAT-PMP / PCP lease ----

class pmpLease final : public lease {
 public:
  pmpLease(Mapper* m, netip::AddrPort gw);
  netip::AddrPort external() const override { return ext_; }
  base::Duration lifetime() const override { return life_; }
  std::string protocol() const override { return pcp_ ? "PCP" : "NAT-PMP"; }
  void release() override;
  base::Status renew(const base::Context& ctx) override;

 private:
  base::Result<externalAnswer> pmpExternal(const base::Context& ctx);
  base::Result<grant> pmpMap(const base::Context& ctx, uint16_t suggested, uint32_t life,
                             const std::vector<base::Duration>& waits);
  base::Result<grant> pcpMap(const base::Context& ctx, uint32_t life, const netip::AddrPort& suggested,
                             const std::vector<base::Duration>& waits);

  Mapper* m_;
  netip::AddrPort gw_;
  bool pcp_ = false;
  Nonce nonce_{};
  netip::AddrPort ext_;
  base::Duration life_{};
};

// An IPv4 UDP socket, closed with its owner.
struct udpSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  udpSocket() = default;
  udpSocket(const udpSocket&) = delete;
  udpSocket& operator=(const udpSocket&) = delete;
  ~udpSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// An eventfd that becomes readable when ctx is cancelled, so that a poll
// on a socket ends at once. The cancel callback may still be running on
// another thread when the exchange ends, so it shares the waker, which never
// writes to a descriptor once closed (the number may already be reused).
class cancelWake {
 public:
  explicit cancelWake(const base::Context& ctx);
  ~cancelWake();
  cancelWake(const cancelWake&) = delete;
  cancelWake& operator=(const cancelWake&) = delete;
  int fd() const { return w_->fd; }

 private:
  std::shared_ptr<base::Waker> w_ = std::make_shared<base::Waker>();
  base::CancelRegistration reg_;
};

// Waits until fd is readable (true), or until `until` passes or the wake
// fires (false).
bool waitReadable(int fd, const cancelWake& wake, std::chrono::steady_clock::time_point until);

// One request and its answer with the router: the request again for each
// wait, datagrams that accept does not take ignored.
base::Result<std::vector<uint8_t>> exchange(const base::Context& ctx, const netip::AddrPort& gw,
                                            std::span<const uint8_t> req,
                                            const std::function<bool(std::span<const uint8_t>)>& accept,
                                            const std::vector<base::Duration>& waits);

// ---- UPnP ----

inline constexpr std::string_view kMappingServices[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
bool isMappingService(std::string_view type);

struct upnpService {
  std::string kind;
  std::string control;
  bool operator==(const upnpService&) const = default;
};

// The location an SSDP answer from src names, when it is a usable one.
std::optional<std::string> ssdpLocation(std::string_view answer, const netip::Addr& src);
// The M-SEARCH request for one service type.
std::string ssdpRequest(std::string_view serviceType);
// The mapping services of a device description read from location.
base::Result<std::vector<upnpService>> parseDescription(std::string_view body, std::string_view location);
// Element local names to their trimmed text, read leniently.
std::map<std::string, std::string> xmlValues(std::string_view body);
// The SOAP request body of an action.
std::string soapBody(std::string_view service, std::string_view action,
                     const std::vector<std::pair<std::string, std::string>>& args);
// A reference resolved against a base URL (RFC 3986 section 5.2).
std::string resolveReference(std::string_view base, std::string_view ref);
// The URL's host is an IP address equal to a.
bool sameHost(std::string_view url, const netip::Addr& a);
// The index of the first interface holding a; 0 when none does.
int interfaceOf(const netip::Addr& a);

class upnpLease final : public lease {
 public:
  // fromGateway false: the device is another host of the LAN, and its
  // outside address must be one STUN reported.
  upnpLease(Mapper* m, upnpService svc, bool fromGateway);
  netip::AddrPort external() const override { return ext_; }
  base::Duration lifetime() const override { return kUPnPLifetime; }
  std::string protocol() const override { return "UPnP"; }
  void release() override;
  base::Status renew(const base::Context& ctx) override;

  bool permanent() const { return permanent_; }

 private:
  base::Result<uint16_t> add(const base::Context& ctx, const netip::Addr& client);
  base::Result<std::map<std::string, std::string>> call(
      const base::Context& ctx, std::string_view action, const std::vector<std::pair<std::string, std::string>>& args);

  Mapper* m_;
  upnpService svc_;
  bool fromGateway_;
  bool permanent_ = false;
  netip::AddrPort ext_;
};

}  // namespace vintrel::portmapper
