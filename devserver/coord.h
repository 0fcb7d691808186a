// The development coordination server's model: machines, auth keys,
// browser sign-ins, per-machine map versions and the settings the control
// API changes. Records are plain JSON documents whose field names follow the
// node's protocol; nothing here links the node's own record types.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "devserver/lock_chain.h"

namespace vintrel::devserver {

using Json = base::json::Value;
using namespace std::chrono_literals;

// Flow reports kept per machine (the oldest go first).
inline constexpr size_t kKeptFlowReports = 200;
// Reports of emergency key use kept per machine (the oldest go first).
inline constexpr size_t kKeptEmergencyReports = 100;

// An answer: HTTP status and JSON body.
struct Reply {
  int status = 200;
  Json body = Json::object();
};

struct Config {
  std::string domain = "vintrel.test";
  // Base URL of this server, for sign-in links.
  std::string baseURL;
  // How long a map request with an up-to-date `since` is held.
  base::Duration mapHold = 25s;
  // How long a sign-in wait is held before an answer without a token.
  base::Duration loginHold = 20s;
  // How long a sign-in link stays valid.
  base::Duration loginTTL = 10min;
  // A machine counts as online while a map request is in flight or one
  // arrived within this window.
  base::Duration onlineWindow = 45s;
  // A machine that hung up on its held map request (it went down, or its
  // service stopped) and sent no new one within this grace is offline at
  // once; the window is for machines that vanish without a word.
  base::Duration hangUpGrace = 5s;
  base::Logger log;
};

class Coordinator {
 public:
  // statePath "" keeps everything in memory.
  Coordinator(Config cfg, std::string statePath, base::Clock& clock = base::systemClock());

  // Reads the state file when there is one.
  base::Status load();

  // ---- node calls ----
  Reply registerMachine(const Json& req);
  Reply loginStart(const Json& req);
  Reply loginWait(const base::Context& ctx, const Json& req);
  Reply logout(const std::string& bearer);
  Reply map(const base::Context& ctx, const std::string& bearer, const Json& req);
  // Device signing (coord_lock.cpp): the workspace's view, a new update,
  // a node signature.
  Reply lockView(const std::string& bearer);
  Reply lockUpdate(const std::string& bearer, const Json& req);
  Reply lockSign(const std::string& bearer, const Json& req);
  // POST /machine/emergency {ip, at}: a use of the machine's emergency key,
  // kept with the time it arrived (in memory only).
  Reply reportEmergency(const std::string& bearer, const Json& req);

  // Whether the bearer token is a signed-in machine's node token.
  bool knowsToken(const std::string& bearer);

  // ---- control API ----
  void setBaseURL(std::string url);
  Json config() const;
  void setConfig(const Json& changes);
  // {key?, user?, reusable?, approved?, expiresInMs?} -> {key, ...}
  Reply addAuthKey(const Json& spec);
  // Sign-ins, with the user and machine of each approved one.
  Json logins() const;
  Reply approveLogin(const std::string& id, const Json& opts);
  Reply expireLogin(const std::string& id);
  Json machines() const;
  // A person's machines and approved sign-ins: {user, machines, logins};
  // the user is matched ignoring case.
  Json person(const std::string& user) const;
  // ref: a machine's id, name or node key.
  Reply machine(const std::string& ref) const;
  Reply approveMachine(const std::string& ref);
  Reply removeMachine(const std::string& ref);
  Reply expireMachine(const std::string& ref);
  // Fields of the machine's own map ("features", "hosting", ...) and of its
  // record as every map shows it ("routes", "remoteId", "lockSig", ...); a
  // null value removes the field.
  Reply setMachineMap(const std::string& ref, const Json& fields);
  // Adds one feature to the machine's own list (once).
  Reply addMachineFeature(const std::string& ref, const std::string& feature);
  Reply removeMachineFeature(const std::string& ref, const std::string& feature);
  // The view of the machine whose node token this is, with its "fqdn";
  // null when the token is nobody's.
  Json machineByToken(const std::string& bearer);
  Reply setMachinePeer(const std::string& ref, const Json& fields);
  // Fields put over the machine's map answers as they stand, `version` and
  // `self` included, to test how a node takes a hostile or broken map; an
  // object for `self` is merged into its record. A null value removes the
  // field; clear=true removes them all. Kept in memory only.
  Reply setMachineHostile(const std::string& ref, const Json& fields, bool clear = false);
  // The workspace's apps: [{id, name, domains, connectors: [machine refs]}].
  // Connector machines get them as `connector`; every machine gets `apps`
  // with the addresses the connectors reported (appAddrs) and their node
  // keys. Kept in memory only.
  Reply setApps(const Json& apps);
  Json apps() const;
  // The workspace's hosted services: [{name, vip?, ports, hosts: [machine
  // refs], approved?}]. Each host gets them in its map's `hosting`, every
  // map names them in `services` with the node keys of their hosts; a
  // service without a vip gets a free one in 100.100.0.0/16. Replaces the
  // list; kept in the state file.
  Reply setServices(const Json& services);
  Json services() const;
  // Fields of every machine's map ("relay", "stun", "dns", "features", ...).
  void setGlobalMap(const Json& fields);
  Json globalMap() const;
  Json state() const;

  // Online/offline changes and key expiry; call about every second.
  void tick();
  // Ends every held request.
  void shutdown();

 private:
  struct AuthKey {
    std::string hash;  // SHA-256 of the key text
    std::string prefix;
    std::string user;
    bool reusable = true;
    bool approved = true;
    std::optional<base::SysTime> expires;
    bool used = false;
  };
  struct Machine {
    std::string id, name, hostname, os, user, clientVersion;
    std::string nodeKey, discoKey, ipv4;
    std::string tokenHash;  // empty: signed out
    Json endpoints;         // as the node last sent them
    Json lastRequest;       // the last map request
    Json flows = Json::array();  // the flow reports received, oldest first
    Json listening;              // the last listening report: {listening, listeningLocal}
    Json appAddrs = Json::object();  // the last app connector report
    Json emergency = Json::array();  // the emergency key's uses it reported, oldest first
    bool pending = false;
    bool expired = false;
    std::optional<base::SysTime> keyExpiry;
    base::SysTime created{}, lastContact{}, lastSeen{};
    bool online = false;  // as published in maps
    int inflight = 0;     // map requests being held
    base::SysTime hungUpAt{};  // its last held map request ended by its hang-up; zero: not
    Json mapFields = Json::object();
    Json peerFields = Json::object();
    Json lockSig;  // its node signature {key, sig}; null while unsigned
    Json hostile = Json::object();
    uint64_t version = 0;
    std::string lastMap;  // the map last answered, without its version
  };
  struct Login {
    std::string id, pollToken;
    Json request;
    base::SysTime created{}, expires{};
    bool expired = false;
    bool approved = false;
    std::string user;
    Json result;  // the register answer once approved
  };

  Machine* find(const std::string& ref);
  const Machine* find(const std::string& ref) const;
  Machine* byToken(const std::string& bearer);
  // Creates or updates the machine for a registration; returns the answer.
  Json admit(const Json& req, const std::string& user, bool approved);
  std::string uniqueName(const std::string& hostname, const std::string& selfId) const;
  std::string nextAddress();
  Json peerRecord(const Machine& m) const;
  Json mapFor(const Machine& m) const;
  // The `apps` and `connector` fields of m's map (either may be empty).
  void appFields(const Machine& m, Json& fields) const;
  // The `services` and `hosting` fields of m's map, when services are set.
  void serviceFields(const Machine& m, Json& fields) const;
  Json machineView(const Machine& m) const;
  bool loginExpired(const Login& l) const;
  void changed();  // wakes held requests and saves
  void save();
  bool onlineNow(const Machine& m) const;

  Config cfg_;
  std::string statePath_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  bool shutdown_ = false;

  std::map<std::string, AuthKey> keys_;       // by hash
  std::map<std::string, Machine> machines_;   // by id
  std::map<std::string, Login> logins_;       // by id
  Json globalMap_ = Json::object();
  Json apps_ = Json::array();
  Json services_ = Json::array();
  uint32_t nextHost_ = 1;
  LockChain lock_;
};

// Hex SHA-256, and random hex text from the system's secure source.
std::string sha256Hex(std::string_view s);
std::string randomHex(size_t bytes);

}  // namespace vintrel::devserver
