// The operating-system layer of lockdown, the one interface through which
// the controller and the rescue process touch the machine, and System, the
// Linux layer shipped in this program: the ruleset in nftables, timed
// emergency openings in its sets, a rollback that outlives the service,
// knocks heard below the firewall, ufw, Docker and the host's sockets.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "lockdown/config.h"
#include "netip/netip.h"

namespace vintrel::lockdown {

// Called with each datagram sent to the knock port and its source.
using KnockFunc = std::function<void(std::span<const uint8_t> packet, const netip::Addr& source)>;
// Called once a listener holds the knock port, before its first datagram.
using HeldFunc = std::function<void()>;

class lockdownSystem {
 public:
  virtual ~lockdownSystem() = default;

  // Adds ufw rules that let the mesh interface's traffic through; whether
  // it added any.
  virtual base::Result<bool> AllowUFW(const std::string& iface) = 0;
  // Whether the lockdown table is present (or an earlier version's
  // ruleset, which Apply and Remove take away).
  virtual bool Applied() = 0;
  // Loads the config's ruleset, replacing the table whole; emergency
  // openings in force stay open.
  virtual base::Status Apply(const Config& c) = 0;
  virtual void CancelRollback() = 0;
  // Withdraws every emergency opening.
  virtual void CleanupEmergency() = 0;
  virtual void DeleteUFW(const std::string& iface) = 0;
  // The ports containers publish on the host; none when they can't be read.
  virtual std::optional<std::vector<DockerPort>> DockerPublic() = 0;
  // Receives knocks until ctx ends; an error when it can't listen or
  // stops for another reason. One process listens at a time: a second
  // caller waits for the first to stop, and held (when set) says when it
  // has taken over.
  virtual base::Status Listen(const base::Context& ctx, const KnockFunc& fn, const HeldFunc& held) = 0;
  // Local container and VM bridges, sorted by name.
  virtual std::vector<std::string> LocalBridges() = 0;
  // Admits TCP to the SSH ports from ip for d.
  virtual base::Status Open(const netip::Addr& ip, const std::vector<int>& ports, base::Duration d) = 0;
  // This machine's listening sockets (not those bound to loopback or to
  // the mesh address meshIP).
  virtual std::vector<lockdown::Listen> OpenPorts(const std::string& meshIP) = 0;
  // An error, shown to the user, when lockdown can't be used here.
  virtual base::Status Preflight() = 0;
  // Deletes the table; no error when it is absent.
  virtual base::Status Remove() = 0;
  // The SSH server's TCP ports ([22] when they can't be found).
  virtual std::vector<int> SSHPorts() = 0;
  // After d, and whether or not this process still runs, loads ruleset,
  // or removes the table when it is empty. Replaces an earlier schedule.
  virtual base::Status ScheduleRollback(base::Duration d, const std::string& ruleset, const std::string& stateDir) = 0;
  virtual bool UFWActive() = 0;
};

// The Linux layer.
class System final : public lockdownSystem {
 public:
  // stateDir holds the rollback's files and the knock listener's lock.
  explicit System(std::string stateDir);

  base::Result<bool> AllowUFW(const std::string& iface) override;
  bool Applied() override;
  base::Status Apply(const Config& c) override;
  void CancelRollback() override;
  void CleanupEmergency() override;
  void DeleteUFW(const std::string& iface) override;
  std::optional<std::vector<DockerPort>> DockerPublic() override;
  base::Status Listen(const base::Context& ctx, const KnockFunc& fn, const HeldFunc& held) override;
  std::vector<std::string> LocalBridges() override;
  base::Status Open(const netip::Addr& ip, const std::vector<int>& ports, base::Duration d) override;
  std::vector<lockdown::Listen> OpenPorts(const std::string& meshIP) override;
  base::Status Preflight() override;
  base::Status Remove() override;
  std::vector<int> SSHPorts() override;
  base::Status ScheduleRollback(base::Duration d, const std::string& ruleset, const std::string& stateDir) override;
  bool UFWActive() override;

  // Programs, by absolute path; tests point them elsewhere.
  std::string nft = "/usr/sbin/nft";
  std::string systemdRun = "/usr/bin/systemd-run";
  std::string systemctl = "/usr/bin/systemctl";
  std::string ufw = "/usr/sbin/ufw";
  std::string docker = "/usr/bin/docker";
  std::string sshd = "/usr/sbin/sshd";
  // Runs them; empty: the real runner.
  base::Runner runner;
  // Roots of /proc and /sys.
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  // Whether systemd can run the rollback for us; tests say no.
  std::function<bool()> useSystemd;

 private:
  base::Result<std::string> run(const std::string& program, std::vector<std::string> args,
                                std::optional<std::string> input = std::nullopt);
  base::Status load(const std::string& script);
  // Whether the lockdown table is there.
  bool present();
  // The lines that take an earlier version's ruleset out of the node's
  // table; empty when there is none.
  std::string former();
  // "add element" lines that carry the openings in force into a new table.
  std::string openings();
  // Starts the detached process that rolls back after d.
  base::Status detachRollback(base::Duration d, const std::string& file);

  std::string stateDir_;
  std::atomic<bool> preflighted_{false};
};

// The Linux parts, for tests: the source and payload of a knock datagram
// as an AF_PACKET socket hands it over (from the network header on); none
// unless it is UDP to the knock port.
struct knockFrame {
  netip::Addr source;
  std::span<const uint8_t> payload;
};
std::optional<knockFrame> parseKnockFrame(std::span<const uint8_t> l3, uint16_t ethertype);

// `docker ps --format '{{.Names}}\t{{.Ports}}'` as published ports: those
// bound to an address other than loopback.
std::vector<DockerPort> parseDockerPorts(std::string_view out);

// From `nft -j list table` of the node's table: the script that deletes
// the chains and sets an earlier version's lockdown kept there (empty when
// it holds none), leaving the node's own.
std::string formerRuleset(std::string_view json);

// The elements of an emergency set with the seconds they have left, from
// `nft -j list set`.
struct setElement {
  std::string addr;
  int64_t expires = 0;
};
std::vector<setElement> parseSetElements(std::string_view json);

}  // namespace vintrel::lockdown
