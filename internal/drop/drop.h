// File drops: one file from one of the owner's machines to another over the
// mesh, as one plain "POST /drop/v0" to TCP 41115 of the receiver's mesh
// address. Both ends live here; the command line sends, and whoever listens
// on 41115 (the desktop app) mounts the receiver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/server.h"
#include "http/stream.h"

namespace vintrel::drop {

using namespace std::chrono_literals;

inline constexpr uint16_t kPort = 41115;
inline constexpr std::string_view kPath = "/drop/v0";
inline constexpr std::string_view kNameHeader = "X-Drop-Name";
// On the answer to a saved file: where it went (the full path, escaped as
// a path segment), and for whom when not for a user at the machine.
inline constexpr std::string_view kSavedHeader = "X-Drop-Saved";
inline constexpr std::string_view kForHeader = "X-Drop-For";
inline constexpr char kForAdmins[] = "admins";
// Files up to 64 GiB are sent and taken.
inline constexpr uint64_t kMaxSize = uint64_t(64) << 30;
inline constexpr int kMaxSizeGB = 64;
inline constexpr auto kDialTimeout = 10s;
inline constexpr auto kAnswerTimeout = 120s;
inline constexpr auto kProgressEvery = 200ms;
// A send fails when the receiver takes nothing of the file for this long.
inline constexpr auto kStallLimit = 30s;
// Names longer than this are cut; an extension up to kMaxExtension is kept.
inline constexpr size_t kMaxNameBytes = 200;
inline constexpr size_t kMaxExtension = 20;
inline constexpr int kMaxNumbered = 999;

// Nothing listens on the receiver's port (the connection was refused).
inline const base::Sentinel ErrNotListening{"nothing answers on port 41115 there: the Velmora app isn't running on it"};

// Bytes sent so far and the total.
using Progress = std::function<void(uint64_t sent, uint64_t total)>;
// Connects to address ("host:port") over network ("tcp").
using Dialer = std::function<base::Result<std::unique_ptr<http::Stream>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;
// A source of bytes: up to n into buf, 0 at the end.
using Reader = std::function<base::Result<size_t>(void* buf, size_t n)>;

// What the receiver said of a file it saved.
struct Receipt {
  std::string savedAs;     // its full path there; empty from older receivers
  bool forAdmins = false;  // nobody is signed in there: kept for its admins
};

// Sends the file at path to the receiver at addr (an IP address without
// port) under name (empty: the file's base name).
base::Status SendVia(const base::Context& ctx, const Dialer& dial, const std::string& addr, const std::string& path,
                     const std::string& name, const Progress& progress, Receipt* receipt = nullptr);
// The same for size bytes from r under name.
base::Status SendReaderVia(const base::Context& ctx, const Dialer& dial, const std::string& addr,
                           const std::string& name, const Reader& r, uint64_t size, const Progress& progress,
                           Receipt* receipt = nullptr);

// kStallLimit; tests shorten it.
extern base::Duration stallLimit;

// A safe file name from the sender's, or empty when nothing usable is left.
std::string CleanName(std::string_view name);

struct Owner {
  int UID = -1;
  int GID = -1;
};

// Whom to accept: the sender's label, or the refusal text.
struct Admission {
  std::string label;
  bool ok = false;
  std::string refusal;
};

// The handler of "POST /drop/v0". Its owner fills the hooks; the server it
// is mounted on must stream the route's body (Streams).
struct Receiver {
  std::function<Admission(const std::string& ip)> Allow;
  std::function<base::Result<std::string>()> Dir;
  // After a file is saved: its full path, the sender's label, its size. May be unset.
  std::function<void(const std::string& path, const std::string& from, uint64_t size)> Saved;
  // Who new folders and saved files belong to. May be unset.
  std::function<std::optional<vintrel::drop::Owner>()> Owner;

  void ServeHTTP(http::ServerRequest& req, http::ServerResponse& res) const;
};

// Free bytes on the file system that holds the open folder dirfd, none
// when unknown; tests replace it.
extern std::function<std::optional<uint64_t>(int dirfd)> freeBytes;

// "1.5 GB", "3.0 MB", "12 KB", "100 bytes".
std::string sizeText(int64_t n);

// Removes from dir the part files (".incoming-….part") that receives
// killed midway left, none that a receive of this process is writing; how
// many. Every receive sweeps its folder so; the service also does at start.
size_t SweepParts(const std::string& dir);

// Whether a request is the drop route's (for ServerOptions::streamBody).
bool Streams(const http::ServerRequest& req);

}  // namespace vintrel::drop
