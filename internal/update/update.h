// Release updates: the manifest the maker publishes under the coordination
// server's "/download" path, signed with the release key; the verified
// download of the installer it names; version comparison; and the start of
// the installer with "--update", detached from the service.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vintrel::update {

using namespace std::chrono_literals;

inline constexpr size_t kManifestLimit = 1 << 20;
inline constexpr size_t kSignatureLimit = 4096;
inline constexpr uint64_t kFileLimit = uint64_t{512} << 20;
// Each whole exchange, body included.
inline constexpr auto kExchangeTimeout = 600s;

// This build's key in the manifest's files.
#if defined(__x86_64__)
inline constexpr char kPlatform[] = "linux-amd64";
#elif defined(__aarch64__)
inline constexpr char kPlatform[] = "linux-arm64";
#else
inline constexpr char kPlatform[] = "linux-unknown";
#endif

inline constexpr char kNoReleaseKeyText[] = "this build can't update itself (no release key)";
inline constexpr char kNotSignedText[] = "the release isn't signed by the release key";

using PublicKey = std::array<uint8_t, 32>;

// The release key: 44 characters of standard base64 given to the build as a
// setting, decoded once when the program starts. Text that is missing or
// isn't 32 bytes leaves the program without a key.
void setReleaseKey(std::string_view base64);
std::optional<PublicKey> releaseKey();

struct File {
  std::string name;    // a plain file name
  std::string sha256;  // hexadecimal, either case
  int64_t size = 0;    // read, not used
};

struct Manifest {
  std::string version;   // "0.8.24" or "v0.8.24"
  std::string released;  // RFC 3339; read, not used
  std::map<std::string, File> files;  // platform key: file
};

// The manifest's JSON: "release manifest: " and the decoder's error.
base::Result<Manifest> parseManifest(std::string_view text);

// The signature (base64, blanks around it ignored) must be the key's over
// the exact manifest bytes; then the manifest must decode and name a version.
base::Result<Manifest> Verify(std::string_view manifest, std::string_view signature, const PublicKey& key);

// The release location under a coordination server's URL: its trailing "/"
// removed, then "/download". https only, or http on this machine.
base::Result<std::string> releaseBase(std::string_view serverURL);

// Downloads the latest manifest and its signature from where and verifies
// them with the release key.
base::Result<Manifest> Fetch(const base::Context& ctx, const std::string& where);

// One GET of at most limit bytes (more is cut silently): the transport's
// error, or "%s: %s" with the URL and the status line for anything but 200.
base::Result<std::string> get(const base::Context& ctx, const std::string& url, size_t limit);

// A downloaded release file whose digest matched, and a descriptor of it
// that stays open: the installer is started from this descriptor, never by
// opening the path again.
struct Verified {
  std::string path;
  std::shared_ptr<const int> fd;  // read-only; closed with the last copy
};

// Downloads this platform's file of the manifest into folder (created 0700)
// under a temporary name, checks its SHA-256 on the way and renames it to
// its name. A failure leaves no file of its own behind.
base::Result<Verified> Download(const base::Context& ctx, const std::string& where, const std::string& folder,
                                const Manifest& m);

// Versions: three numbers after an optional "v" (parts), compared in order.
std::array<int64_t, 3> parts(std::string_view version);
bool Newer(std::string_view a, std::string_view b);

// None when this install may update itself. An install the Debian
// package made is apt's to update: its setup record (kSetupRecord) names
// the package (installable, which tests replace). A build without a
// release key can't check a release, so it never offers one.
inline constexpr char kSetupRecord[] = "/var/lib/VintrelSetup/uninstall.json";
inline constexpr char kPackageText[] = "installed from the Debian package vintrel: update it with apt";
extern std::function<base::Status()> installable;
base::Status Installable();
// The check against the setup record at this path.
base::Status installableBy(const std::string& record);

// A release whose installer isn't the version its manifest announces
// would install something else than it says (the same build under a
// higher number, say): it is refused before it runs.
inline const base::Sentinel ErrNotTheRelease{"the installer isn't the release's"};
// How long the installer gets to tell its version, and how much of its
// answer is read.
inline constexpr auto kVersionQueryLimit = 30s;
inline constexpr size_t kVersionAnswerLimit = 4096;

// The version the verified file says it installs: run with the single
// argument "--version", an installer answers "VelmoraSetup 0.8.24" and
// exits 0. Any other answer, exit or a hang is an error marked
// ErrNotTheRelease; one of this machine (no process could start) isn't.
base::Result<std::string> InstallerVersion(const base::Context& ctx, const Verified& file);
// The version in the installer's answer to "--version".
base::Result<std::string> versionAnswer(std::string_view output);
// None when the installer (its answer, from InstallerVersion) is the
// version the release announces; else why not, marked ErrNotTheRelease
// unless the installer couldn't be asked.
base::Status installerIsRelease(std::string_view announced, const base::Result<std::string>& installer);

// A started installer: outside the service's process tree and cgroup.
struct Installer {
  pid_t pid = -1;
  std::shared_ptr<const int> pidfd;  // readable once it has ended; may be empty
};

// Starts the verified file with the single argument "--update" and doesn't
// wait for it: as a transient scope of its own (systemd-run --scope
// --collect) when systemd runs the machine, else in a session of its own
// after a double fork, so stopping the service never stops it.
base::Result<Installer> Install(const Verified& file);

// The update status the local API and the status view show. latest, state,
// error and unsupported are left out when empty, auto when false.
struct UpdateStatus {
  std::string current;
  std::string latest;
  bool available = false;
  std::string state;  // "", "checking", "downloading", "installing", "error"
  std::string error;
  bool autoUpdate = false;  // JSON "auto"
  std::string unsupported;

  base::json::Value toJSON() const;
  static UpdateStatus fromJSON(const base::json::Value& v);
  bool operator==(const UpdateStatus&) const = default;
};

}  // namespace vintrel::update
