// The development server's copy of a workspace's device-signing chain. It
// checks every posted update and node signature with the same rules the
// nodes apply, written here on their own (from the update's JSON, with
// OpenSSL) so that a slip on either side shows in the tests.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace vintrel::devserver {

using Json = base::json::Value;

class LockChain {
 public:
  // Checks the update against the chain and appends it; the refusal's
  // text otherwise (the chain unchanged).
  std::optional<std::string> append(const Json& update);
  // Rebuilds the chain from saved updates; those that no longer fit are
  // dropped.
  void load(const Json& updates);

  bool empty() const { return updates_.empty(); }
  bool enabled() const { return !keys_.empty() && !disabled_; }
  bool disabled() const { return disabled_; }
  const std::string& head() const { return head_; }
  const std::vector<Json>& updates() const { return updates_; }
  const std::set<std::string>& trusted() const { return keys_; }

  // The map's lock record for a node that holds `nodeHead`: the updates
  // after it, or the whole chain when the server doesn't know it.
  Json news(const std::string& nodeHead) const;

  // Refusal text for a node signature (JSON {key, sig}) over the machine's
  // node key and id, or none when a trusted key made it.
  std::optional<std::string> checkNodeSig(const Json& sig, const std::string& nodeKey, const std::string& id) const;

  // The update's identifier as the nodes compute it.
  static std::string idOf(const Json& update);

 private:
  std::vector<Json> updates_;
  std::vector<std::string> ids_;
  std::set<std::string> keys_;
  std::set<std::string> hashes_;
  std::set<std::string> spent_;  // hashes whose secrets a disable published
  std::string head_;
  bool disabled_ = false;
};

// "0.8.23" against "0.8.0", number by number.
bool versionAtLeast(const std::string& v, const std::string& min);

}  // namespace vintrel::devserver
