// Pointing the operating system at the resolver, in the way that reaches
// the machine's lookups, chosen from what /etc/resolv.conf is (glibc asks
// the nameservers it names, whoever else runs):
// - systemd-resolved's stub: per-link DNS server and domains on the tunnel
//   interface, set through resolvectl by absolute path and taken back with
//   `resolvectl revert`;
// - a file resolvconf manages: a record of its own, added with
//   `resolvconf -a` and deleted with `resolvconf -d`;
// - anything else (a hand-written file, one NetworkManager writes, none):
//   /etc/resolv.conf is kept aside in the state folder and replaced, and
//   put back exactly (a link as the same link) when the resolver stops, or
//   at the next start after a crash.
// A record in the state folder says what was changed, so that a crash
// leaves nothing behind for good. The file may change while the node runs
// (NetworkManager rewrites it, resolved starts); recheck follows it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "netip/netip.h"

namespace vintrel::dns {

inline constexpr char kResolvectl[] = "/usr/bin/resolvectl";
// Where systemd-resolved keeps its sockets while it runs.
inline constexpr char kResolvedRunDir[] = "/run/systemd/resolve";
// The nameservers systemd-resolved itself asks (every link's and the
// global ones).
inline constexpr char kResolvedUpstreams[] = "/run/systemd/resolve/resolv.conf";
// The stub file that names only resolved's own listener.
inline constexpr char kResolvedStub[] = "/run/systemd/resolve/stub-resolv.conf";
inline constexpr char kResolvedStubAddr[] = "127.0.0.53";
// Its second listener, which passes questions on as they are.
inline constexpr char kResolvedProxyAddr[] = "127.0.0.54";
inline constexpr auto kResolvectlTimeout = std::chrono::seconds(20);
inline constexpr char kResolvconf[] = "/sbin/resolvconf";
// The record's name puts it among the tunnels, which Debian's interface
// order lists before the physical interfaces, so that the resolver comes
// first.
inline constexpr char kResolvconfPrefix[] = "tun.";
inline constexpr char kResolvConf[] = "/etc/resolv.conf";
// Where Debian's resolvconf writes the file it links /etc/resolv.conf to.
inline constexpr char kResolvconfFile[] = "/run/resolvconf/resolv.conf";
// In the state folder: what was changed, and the file kept aside.
inline constexpr char kOSDNSRecord[] = "dns-os.json";
inline constexpr char kKeptResolvConf[] = "resolv.conf.kept";
// The first line of every resolv.conf we write.
inline constexpr char kResolvConfMark[] = "# Written by vintrel";
// glibc reads no more nameservers than this.
inline constexpr size_t kMaxResolvConfServers = 3;

// What the OS should look like for one map; only its key is kept.
struct osDNS {
  std::string domain;                      // the map's domain, lower case, checked
  std::vector<std::string> aliases;        // in map order
  netip::Addr resolver;                    // the node's own mesh address
  std::vector<std::string> apps;           // sorted
  std::vector<std::string> forwards;       // sorted
  std::vector<std::string> routeDomains;   // sorted
  std::vector<std::string> searchDomains;  // in map order
  bool allQueries = false;                 // the map has global nameservers

  // The change key: the fields as text joined by "|".
  std::string key() const;
};

// The name check of the plan: validName, and labels that don't start or
// end with "-", so no name can pass for an option of a command.
bool osName(std::string_view name);

// The resolvectl argument lists that apply a plan to the interface, in
// order.
std::vector<std::vector<std::string>> resolvedCommands(const std::string& iface, const osDNS& plan);

// How the machine's own lookups reach the resolver.
enum class osUse { none, resolved, resolvconf, resolvConf };
// The status's word for it: "systemd-resolved", "resolvconf", "resolv.conf";
// empty for none.
std::string_view useName(osUse u);

// Applies plans to the OS and takes them back.
class osConfigurator {
 public:
  virtual ~osConfigurator() = default;
  virtual base::Status setDNS(const std::string& iface, const osDNS& plan) = 0;
  // Takes back what setDNS did; failures are logged, never returned.
  virtual void clearDNS(const std::string& iface) = 0;
  // How the machine's lookups reach the resolver since the last successful
  // setDNS; none before it and after clearDNS.
  virtual osUse use() const { return osUse::none; }
  // The machine's own nameservers beside the node's resolver, where names
  // go that the map leaves to the machine (addresses, maybe with a port).
  virtual std::vector<std::string> machineNameservers() const { return {}; }
  // Applies the last plan again when the machine changed since (its
  // resolv.conf rewritten, resolved started or stopped): nullopt when
  // nothing changed, else how it went. Safe beside the other calls.
  virtual std::optional<base::Status> recheck() { return std::nullopt; }
};

// The nameserver addresses a resolv.conf names, in order.
std::vector<std::string> nameserversIn(std::string_view resolvConf);

// The resolv.conf that sends the machine's lookups to the plan's resolver:
// the resolver first, the previous file's nameservers after it (while it
// answers they are never asked), the plan's domain and search domains in
// front of the previous search list, the previous options but rotate.
std::string resolvConfText(const osDNS& plan, std::string_view previous, const std::string& keptAt);

// Where the file way and its record live; tests point them elsewhere.
struct osPaths {
  std::string stateDir;  // empty: nothing can be kept aside
  std::string resolvConf = kResolvConf;
  std::string resolvconf = kResolvconf;
  std::string resolvedUpstreams = kResolvedUpstreams;
  // A link to one of these sends lookups to resolved (its stub, the
  // static stub of its package), or is resolvconf's.
  std::vector<std::string> resolvedStubs = {kResolvedStub, "/usr/lib/systemd/resolv.conf", "/lib/systemd/resolv.conf"};
  std::vector<std::string> resolvconfFiles = {kResolvconfFile, "/etc/resolvconf/run/resolv.conf"};

  std::string record() const { return stateDir + "/" + kOSDNSRecord; }
  std::string kept() const { return stateDir + "/" + kKeptResolvConf; }
};

// What /etc/resolv.conf is, as far as the choice of the way goes.
struct resolvConfFile {
  enum Kind { missing, file, link, other };
  Kind kind = missing;
  std::string target;  // a link's target as written
  std::string text;    // what reading it gives (through a link); empty when unreadable
  bool operator==(const resolvConfFile&) const = default;
};

// What the choice depends on: the machine's own resolv.conf (what was
// there before ours while ours is in place) and who runs.
struct machineDNS {
  resolvConfFile conf;
  bool resolvedRunning = false;
  // A resolvconf of its own is installed (not resolved's stand-in).
  bool resolvconf = false;
  bool operator==(const machineDNS&) const = default;
};

// The way that reaches glibc's lookups: resolved when it runs and the file
// is its stub (a link to it, or a file naming only 127.0.0.53); resolvconf
// when it is installed and the file is its; else the file itself. resolved's
// own file (its "uplink" mode) is no stub: glibc asks the nameservers it
// lists, the network's before ours, so it is replaced like any other.
osUse chooseUse(const machineDNS& m, const osPaths& p = {});
// Why, in words for the log: "systemd-resolved runs, but /etc/resolv.conf
// doesn't send lookups to it".
std::string useReason(osUse u, const machineDNS& m, const osPaths& p = {});

// Puts back what a record in the state folder says was changed (the
// resolv.conf kept aside, or the resolvconf record) and removes the
// record; nothing without one. A resolv.conf that someone else replaced
// meanwhile is left as it is. Failures keep the record for the next try.
base::Status putBack(const osPaths& p, const base::Logger& logf, const base::Runner& runner = {});

// The machine's own way, chosen by chooseUse at every setDNS and again by
// recheck when the machine changed.
class systemConfigurator final : public osConfigurator {
 public:
  systemConfigurator(base::Logger logf, osPaths paths) : logf(std::move(logf)), paths(std::move(paths)) {}

  base::Status setDNS(const std::string& iface, const osDNS& plan) override;
  void clearDNS(const std::string& iface) override;
  std::optional<base::Status> recheck() override;
  osUse use() const override;
  std::vector<std::string> machineNameservers() const override;

  base::Logger logf;
  osPaths paths;
  // Tests replace these.
  std::string resolvectl = kResolvectl;
  base::Runner runner;  // empty: the real one
  std::function<bool()> resolvedPresent = [] { return resolvedRunning(); };

  static bool resolvedRunning();

 private:
  // What recheck compares: the way the machine calls for, and for the file
  // way the files it is written from and over.
  struct sight {
    osUse want = osUse::none;
    resolvConfFile live, own;
    bool operator==(const sight&) const = default;
  };

  base::Status applyLocked(const std::string& iface, const osDNS& plan);
  base::Status setResolved(const std::string& iface, const osDNS& plan);
  base::Status setResolvconf(const std::string& iface, const osDNS& plan);
  base::Status setFile(const osDNS& plan);
  void undo(const std::string& iface);
  // The file way's: whether the file is still the one we wrote; if not,
  // someone rewrote it and it is theirs.
  bool fileStillOurs() const;
  // Forgets the file way's record, leaving the file as it is.
  base::Status dropFileRecord();
  machineDNS lookLocked() const;
  sight sightLocked() const;

  osUse used_ = osUse::none;
  std::string record_;  // the resolvconf record while one is in place
  // The last plan asked for and its interface, while one is in force.
  std::optional<osDNS> plan_;
  std::string iface_;
  sight seen_;
};

}  // namespace vintrel::dns
