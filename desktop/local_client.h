// The app's client of the node service's local API: the token read anew for
// every call, one time limit per client, and four kinds of failure that
// reach the user as they are: "service not running", how to get access to
// the service, the service's own text, or the HTTP status line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "daemon/access_text.h"
#include "desktop/snapshot.h"
#include "localapi/routes.h"
#include "localapi/wire.h"

namespace vintrel::http {
class Client;
}

namespace vintrel::desktop {

using namespace std::chrono_literals;

// No token file, or no answer at all.
inline const base::Sentinel ErrServiceNotRunning{"service not running"};
// The token file is there, but this account may not read it.
inline const base::Sentinel ErrNoTokenAccess{daemon::kNoTokenAccessText};

inline constexpr auto kCallTimeout = 30s;
// The certificate refresher's client: the service may fetch a new one first.
inline constexpr auto kCertTimeout = 6min;

struct BootEntry {
  std::string id;
  std::string name;
  bool current = false;

  static BootEntry fromJSON(const base::json::Value& v);
  base::json::Value toJSON() const;
};

struct CertPair {
  std::string cert;
  std::string key;
};

struct HelperAddr {
  std::string addr;
  std::string token;
};

struct LinkedMachine {
  std::string name;
  std::string ipv4;
};

struct WebClip {
  std::string text;
  std::vector<uint8_t> image;
  int64_t at = 0;
  int64_t sent = 0;
};

// A copy the service took from one of the owner's other machines or from
// the dashboard, numbered in the order it came.
struct InboxCopy {
  uint64_t seq = 0;
  std::string text;
  std::vector<uint8_t> image;
  std::string from;
  int64_t at = 0;  // Unix ms on this machine's clock
};

// A file the service saved for this user, numbered in the order it came.
struct ReceivedDrop {
  uint64_t seq = 0;
  std::string name;  // as saved, after any renaming
  std::string from;
  std::string path;
  uint64_t size = 0;
  bool notified = false;  // the service showed the notification itself
};

// The service's answer about the files received: those after the seq asked
// for, and the newest seq of all.
struct DropInbox {
  std::vector<ReceivedDrop> drops;
  uint64_t last = 0;
};

class localClient {
 public:
  // life ends every call in flight when the app quits; the time limit is
  // the only deadline of a call.
  explicit localClient(std::chrono::seconds timeout = kCallTimeout, base::Context life = base::Context::background(),
                       std::string base = localapi::kBaseURL, std::string tokenPath = localapi::kTokenPath);
  ~localClient();
  localClient(const localClient&) = delete;
  localClient& operator=(const localClient&) = delete;

  // One call: body (none for no body) sent as JSON, a successful answer's
  // JSON into answer when given.
  base::Status doRequest(const std::string& method, const std::string& path,
                         const std::optional<base::json::Value>& body, base::json::Value* answer) const;
  base::Status doRequest(const localapi::Route& r, const std::optional<base::json::Value>& body,
                         base::json::Value* answer) const {
    return doRequest(r.method, r.path, body, answer);
  }

  base::Result<std::string> login() const;
  base::Status logout() const;
  base::Status up() const;
  base::Status down() const;
  // The status read, also when the call failed.
  std::pair<UpdateStatus, base::Status> checkUpdate() const;
  base::Status installUpdate() const;
  base::Result<std::vector<BootEntry>> bootEntries() const;
  base::Status restart(const std::string& entry) const;
  base::Result<CertPair> cert() const;
  base::Result<HelperAddr> inputHelper() const;
  base::Result<LinkedMachine> remoteLink(const std::string& remoteId) const;
  // The end reason, empty while the session may go on.
  base::Result<std::string> remoteSession(const std::string& id, const std::string& viewer,
                                          const std::string& state) const;
  base::Status reportClip(const std::string& text) const;
  base::Status reportClipImage(const std::vector<uint8_t>& png) const;
  base::Result<WebClip> fetchWebClip(const std::string& id) const;
  // The newest copy in the service's inbox after seq after, the service
  // waiting up to wait for one (the client's time limit must exceed it).
  // With pastes, this app pastes what it gets and answers with clipPasted.
  base::Result<std::optional<InboxCopy>> clipInbox(uint64_t after, std::chrono::seconds wait,
                                                   bool pastes = false) const;
  // How pasting copy seq went (status 204, or a refusal and its sentence);
  // the service tells the copy's sender.
  base::Status clipPasted(uint64_t seq, int status, const std::string& text) const;
  // The files the service saved for this user after seq after, the service
  // waiting up to wait for one; without after only the newest seq.
  base::Result<DropInbox> dropInbox(std::optional<uint64_t> after, std::chrono::seconds wait) const;

  const std::string& tokenPath() const { return tokenPath_; }

 private:
  std::unique_ptr<http::Client> http_;
  base::Context life_;
  std::string base_;
  std::string tokenPath_;
};

// For the routes an older service lacks: a "404 ..." becomes a sentence
// that asks the user to update; anything else is returned unchanged.
base::Status oldService(base::Status err);

// "404 Not Found": the status code and its reason phrase.
std::string statusLine(int status);

// One path segment, percent-escaped so a "/" in it stays inside it.
std::string pathEscape(std::string_view s);

}  // namespace vintrel::desktop
