// The device-signing operations the local API performs for an
// administrator: the workspace's view as this device sees it, turning
// signing on, changing the trusted keys, signing machines and turning it
// off. Each checks what it sends against the chain's own rules first; none
// writes the node's chain, which takes every change from the next map.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "lock/lock.h"

namespace vintrel::client {

inline constexpr char kLockPath[] = "/machine/lock";
inline constexpr char kLockUpdatePath[] = "/machine/lock/update";
inline constexpr char kLockSignPath[] = "/machine/lock/sign";

struct LockKeyInfo {
  std::string key;
  std::string machineId;  // left out when empty
  std::string machine;    // left out when empty

  base::json::Value toJSON() const;
  static LockKeyInfo fromJSON(const base::json::Value& v);
  bool operator==(const LockKeyInfo&) const = default;
};

struct LockMachine {
  std::string id, name, os, clientVersion, nodeKey;
  std::string signedBy;  // left out when empty
  bool shared = false;   // left out when false
  bool enforces = false;

  base::json::Value toJSON() const;
  static LockMachine fromJSON(const base::json::Value& v);
  bool operator==(const LockMachine&) const = default;
};

// The coordination server's answer to GET /machine/lock.
struct LockView {
  bool enabled = false;
  bool disabled = false;
  std::string head;
  std::vector<base::json::Value> updates;  // read into updates when needed
  std::optional<std::vector<LockKeyInfo>> trusted;
  std::vector<LockMachine> machines;
  std::vector<std::string> waiting;
  std::string minVersion;

  static LockView fromJSON(const base::json::Value& v);
};

// What GetLock returns: the view without its updates, then this device.
struct LockStatus {
  bool enabled = false;
  bool disabled = false;
  std::string head;
  std::optional<std::vector<LockKeyInfo>> trusted;
  std::vector<LockMachine> machines;
  std::vector<std::string> waiting;
  std::string minVersion;
  std::string key;
  bool keyTrusted = false;
  std::string selfId;
  std::string selfName;
  bool selfSigned = false;
  bool behind = false;

  base::json::Value toJSON() const;
  static LockStatus fromJSON(const base::json::Value& v);
  bool operator==(const LockStatus&) const = default;
};

// "1a2b3c4d": the first 8 hex digits of a node key given in base64; the
// text itself when it isn't one.
std::string shortNodeKey(const std::string& nodeKey);

// Whether the text is a node key as maps carry it (base64 of 32 bytes).
bool isNodeKeyText(const std::string& text);

// The machine a text names: a node key names the machine that holds it and
// nothing else; any other text names the first machine with that exact id
// or that name in any letter case.
const LockMachine* findLockMachine(const std::vector<LockMachine>& ms, const std::string& text);

base::Result<LockStatus> GetLock(const base::Context& ctx, const std::string& stateDir);

struct LockInitResult {
  // Set once the genesis was sent, unless the server plainly refused it.
  std::vector<std::string> secrets;
  std::vector<std::string> signedNames;
  std::optional<base::Error> err;
  // The genesis went out but its answer was lost (a timeout, a reset, a
  // gateway's error): signing may or may not be on, and err says so.
  bool uncertain = false;
};
// Turns signing on with this device's key and the other keys. It signs this
// device and the machines named (by id, name or node key) and no other, so
// nothing the server adds between what the admin saw and this call is
// signed.
LockInitResult LockInit(const base::Context& ctx, const std::string& stateDir, const std::vector<std::string>& keys,
                        const std::vector<std::string>& machines);

// For a removal: the machines whose signer went.
base::Result<std::vector<std::string>> LockChangeKeys(const base::Context& ctx, const std::string& stateDir,
                                                      const std::vector<std::string>& keys, bool remove);

struct LockSignResult {
  std::vector<std::string> signedNames;
  std::optional<base::Error> err;
};
LockSignResult LockSign(const base::Context& ctx, const std::string& stateDir, const std::vector<std::string>& names);

base::Status LockDisable(const base::Context& ctx, const std::string& stateDir, const std::string& secret);

}  // namespace vintrel::client
