// The coordination-server calls the service's features make beside the map
// poll: one-shot and stateless. Each reads "state.json" afresh, sends one
// request with the node token (60 s at most, never retried) and returns the
// decoded answer; without a node token it fails with ErrNotLoggedIn and
// sends nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agentjob/job.h"
#include "approver/approver.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/api.h"

namespace vintrel::client {

inline const base::Sentinel ErrNotLoggedIn{"not logged in"};

// Records of the answers and bodies. Keys in the order written here;
// "omitted" keys are left out when empty, false or zero.

// The approver key the coordination server holds for this machine.
struct ApproverKeyInfo {
  std::string format;
  std::string fingerprint;
  bool confirmed = false;
  base::SysTime addedAt{};
  std::optional<base::SysTime> activeAt;  // omitted when absent
  std::string vouchedBy;                  // omitted

  base::json::Value toJSON() const;
  static ApproverKeyInfo fromJSON(const base::json::Value& v);
  bool operator==(const ApproverKeyInfo&) const = default;
};

struct ApproverStatus {
  std::optional<ApproverKeyInfo> key;  // null when none
  bool eligible = false;
  std::string why;  // omitted
  bool deviceOnly = false;

  base::json::Value toJSON() const;
  static ApproverStatus fromJSON(const base::json::Value& v);
  bool operator==(const ApproverStatus&) const = default;
};

// Another machine whose approver key waits for a vouch.
struct PendingApprover {
  std::string id;
  std::string name;
  std::string os;  // omitted
  std::string format;
  std::string fingerprint;
  base::SysTime addedAt{};
  std::string addedBy;  // omitted

  base::json::Value toJSON() const;
  static PendingApprover fromJSON(const base::json::Value& v);
  bool operator==(const PendingApprover&) const = default;
};

// An agent job this machine asks another machine to run.
struct NewLocalRequest {
  agentjob::Job job;
  std::string machineId;
  std::string reason;  // omitted
  std::string agent;   // omitted
  // The local user the service traced the asking program to; omitted when
  // it could not.
  std::optional<uint32_t> uid;

  base::json::Value toJSON() const;
  static NewLocalRequest fromJSON(const base::json::Value& v);
  bool operator==(const NewLocalRequest&) const = default;
};

struct LocalRequest {
  agentjob::Job job;
  std::string machineId;
  std::string machine;
  std::string via;
  std::string reason;  // omitted
  std::string agent;   // omitted
  std::string requester;
  std::string state;
  std::string decidedBy;  // omitted
  std::string decidedOn;  // omitted
  base::SysTime createdAt{};
  bool local = false;     // omitted
  std::string challenge;  // omitted

  base::json::Value toJSON() const;
  static LocalRequest fromJSON(const base::json::Value& v);
  bool operator==(const LocalRequest&) const = default;
};

// A wake or restart the coordination server asks of this machine; all but
// kind omitted when empty.
struct PowerTask {
  std::string kind;
  std::string machine;
  std::vector<std::string> macs;
  std::vector<std::string> networks;
  std::string entry;      // a boot entry id, for a restart into it
  std::string entryName;  // its description

  base::json::Value toJSON() const;
  static PowerTask fromJSON(const base::json::Value& v);
  bool operator==(const PowerTask&) const = default;
};

struct WakeVia {
  std::string machine;
  std::string state;

  bool operator==(const WakeVia&) const = default;
};

// Who the coordination server asked to wake a machine.
struct WakeResult {
  std::string id;
  std::string machine;
  std::vector<WakeVia> via;

  base::json::Value toJSON() const;
  static WakeResult fromJSON(const base::json::Value& v);
  bool operator==(const WakeResult&) const = default;
};

// The machine behind a remote-desktop id.
struct RemoteHost {
  std::string name;
  std::string ipv4;
  std::string os;
  bool online = false;

  base::json::Value toJSON() const;
  static RemoteHost fromJSON(const base::json::Value& v);
  bool operator==(const RemoteHost&) const = default;
};

// A copy waiting on the dashboard's web clipboard.
struct WebClip {
  std::string text;
  base::Bytes image;  // omitted
  int64_t at = 0;     // Unix milliseconds, as the server gave it

  base::json::Value toJSON() const;
  static WebClip fromJSON(const base::json::Value& v);
  bool operator==(const WebClip&) const = default;
};

// What VouchApprover proves.
struct VouchProof {
  std::string challenge;
  approver::Signature signature;
};

// The transport and node token of the node in stateDir: the state's
// read or decode error, or ErrNotLoggedIn without a node token.
struct NodeAPI {
  api transport;
  std::string token;
};
base::Result<NodeAPI> nodeAPI(const std::string& stateDir);

// Ids go into paths as one escaped segment; empty, "." and ".." are refused.
base::Result<std::string> idSegment(std::string_view id);

// The calls. Every one takes a context and the state folder first.
base::Result<ApproverStatus> GetApprover(const base::Context& ctx, const std::string& stateDir);
base::Status SetApprover(const base::Context& ctx, const std::string& stateDir, const base::Bytes& publicKey,
                         const std::string& format);
base::Status RemoveApprover(const base::Context& ctx, const std::string& stateDir);
base::Result<std::string> ApproverChallenge(const base::Context& ctx, const std::string& stateDir);
base::Status DeviceOnlyOff(const base::Context& ctx, const std::string& stateDir, const std::string& challenge,
                           const approver::Signature& sig);
base::Result<std::vector<PendingApprover>> PendingApprovers(const base::Context& ctx, const std::string& stateDir);
base::Status VouchApprover(const base::Context& ctx, const std::string& stateDir, const std::string& machineId,
                           const std::string& fingerprint, const VouchProof& proof);

base::Result<agentjob::Job> FetchLocalJob(const base::Context& ctx, const std::string& stateDir,
                                          const std::string& jobId, const std::string& from);
base::Status ReportJob(const base::Context& ctx, const std::string& stateDir, const std::string& jobId,
                       const agentjob::Result& result);
base::Result<LocalRequest> RequestLocalJob(const base::Context& ctx, const std::string& stateDir,
                                           const NewLocalRequest& req);
base::Result<LocalRequest> GetLocalRequest(const base::Context& ctx, const std::string& stateDir,
                                           const std::string& requestId);
base::Status DecideLocalRequest(const base::Context& ctx, const std::string& stateDir, const std::string& requestId,
                                bool allow, const std::optional<approver::Signature>& sig);
base::Status CancelLocalRequest(const base::Context& ctx, const std::string& stateDir, const std::string& requestId,
                                const std::string& errorText);

base::Result<PowerTask> FetchPowerTask(const base::Context& ctx, const std::string& stateDir,
                                       const std::string& taskId);
// errorText empty: the task succeeded.
base::Status ReportPowerTask(const base::Context& ctx, const std::string& stateDir, const std::string& taskId,
                             const std::string& errorText);
base::Result<WakeResult> RequestWake(const base::Context& ctx, const std::string& stateDir,
                                     const std::string& machine);

base::Status ReportDrop(const base::Context& ctx, const std::string& stateDir, const std::string& from,
                        const std::string& name, int64_t size);
base::Status ReportEmergency(const base::Context& ctx, const std::string& stateDir, const std::string& ip,
                             base::SysTime at);
// Without a node token: "not logged in: run `vintrel up` first".
base::Result<RemoteHost> LinkRemote(const base::Context& ctx, const std::string& stateDir,
                                    const std::string& remoteId);
// Sends the image alone when there is one, else the text.
base::Status ReportClip(const base::Context& ctx, const std::string& stateDir, const std::string& text,
                        const base::Bytes& image);
base::Result<WebClip> FetchWebClip(const base::Context& ctx, const std::string& stateDir, const std::string& clipId);
// The reason to end the session ("admin" when the server ends it without
// one); empty: the session may go on.
base::Result<std::string> ReportRemoteSession(const base::Context& ctx, const std::string& stateDir,
                                              const std::string& sessionId, const std::string& viewer,
                                              const std::string& state);

}  // namespace vintrel::client
