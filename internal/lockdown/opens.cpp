#include "lockdown/opens.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/text.h"
#include "lockdown/constants.h"

namespace vintrel::lockdown {

namespace json = base::json;
namespace fs = std::filesystem;

std::string rescueUnitPath = "/etc/systemd/system/velmora-rescue.service";

std::string joinPath(const std::string& dir, std::string_view name) { return (fs::path(dir) / name).string(); }

namespace {

std::optional<base::SysTime> timeOf(const json::Value& v, std::string_view key) {
  auto s = json::getString(v, key);
  if (!s) return std::nullopt;
  auto t = base::parseRFC3339(*s);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<json::Value> readJSON(const std::string& path) {
  auto data = base::readFile(path);
  if (!data) return std::nullopt;
  auto v = json::parse(*data);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

}  // namespace

json::Value emergencyOpen::toJSON() const {
  json::Value v{{"ip", IP}, {"at", base::formatRFC3339(At, true)}, {"until", base::formatRFC3339(Until, true)}};
  if (Reported) v["reported"] = true;
  return v;
}

std::optional<emergencyOpen> emergencyOpen::fromJSON(const json::Value& v) {
  auto ip = json::getString(v, "ip");
  auto at = timeOf(v, "at");
  auto until = timeOf(v, "until");
  if (!ip || !at || !until) return std::nullopt;
  return emergencyOpen{*ip, *at, *until, json::boolOr(v, "reported"), ""};
}

json::Value rescueStatus::toJSON() const {
  json::Value v{{"pid", PID}, {"updatedAt", base::formatRFC3339(UpdatedAt, true)}, {"listening", Listening}};
  if (Waiting) v["waiting"] = true;
  if (!base::isZeroTime(ReadyAt)) v["readyAt"] = base::formatRFC3339(ReadyAt, true);
  return v;
}

std::optional<rescueStatus> rescueStatus::fromJSON(const json::Value& v) {
  auto updated = timeOf(v, "updatedAt");
  if (!updated) return std::nullopt;
  rescueStatus s;
  s.PID = json::intOr(v, "pid");
  s.UpdatedAt = *updated;
  s.Listening = json::boolOr(v, "listening");
  s.Waiting = json::boolOr(v, "waiting");
  s.ReadyAt = timeOf(v, "readyAt").value_or(base::kZeroTime);
  return s;
}

std::optional<std::vector<int>> openForKnock(lockdownSystem& sys, Verifier& v, const std::string& dir,
                                             std::span<const uint8_t> packet, const netip::Addr& source,
                                             base::SysTime now, const base::Logger& logf) {
  auto ok = v.Check(packet, source, now);
  if (!ok) {
    if (!ok.error().is(ErrNotKnock) && v.ShouldLog(source, now))
      logf("lockdown: refused an emergency knock from {}: {}", source.unmap(), ok.error());
    return std::nullopt;
  }
  // An emergency opening matters more than the hand-over: a nonce that
  // can't be kept is said, and SSH opens all the same.
  if (auto r = saveNonces(dir, v, now); !r)
    logf("lockdown: keeping the knock's nonce for the next listener: {}", r.error());
  std::vector<int> ports = sys.SSHPorts();
  if (auto r = sys.Open(source, ports, periods.opening); !r) {
    logf("lockdown: emergency key from {}, but opening SSH failed: {}", source.unmap(), r.error());
    return std::nullopt;
  }
  return ports;
}

base::Status saveNonces(const std::string& dir, Verifier& v, base::SysTime now) {
  json::Value list = json::Value::array();
  for (const auto& n : v.seen(now))
    list.push_back(json::Value{{"nonce", base::hexEncode(n.nonce)}, {"at", base::formatRFC3339(n.at, true)}});
  return writeJSONFile(joinPath(dir, kNoncesFile), json::Value{{"nonces", list}});
}

void loadNonces(const std::string& dir, Verifier& v) {
  auto doc = readJSON(joinPath(dir, kNoncesFile));
  if (!doc) return;
  const json::Value* list = json::getArray(*doc, "nonces");
  if (!list) return;
  std::vector<Verifier::seenNonce> seen;
  for (const auto& e : *list) {
    auto raw = base::hexDecode(json::stringOr(e, "nonce"));
    auto at = timeOf(e, "at");
    if (!raw || raw->size() != Verifier::Nonce().size() || !at) continue;
    Verifier::seenNonce s;
    std::copy(raw->begin(), raw->end(), s.nonce.begin());
    s.at = *at;
    seen.push_back(s);
  }
  v.remember(seen);
}

std::string openFileName(const emergencyOpen& o) {
  std::string ip = o.IP;
  std::replace(ip.begin(), ip.end(), ':', '_');
  std::replace(ip.begin(), ip.end(), '.', '_');
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(o.At.time_since_epoch()).count();
  return fmt::format("{}-{}.json", ns, ip);
}

base::Status writeJSONFile(const std::string& path, const json::Value& v) {
  return base::writeFileAtomic(path, json::compact(v), 0600);
}

base::Status recordOpen(const std::string& dir, const emergencyOpen& o) {
  std::string folder = joinPath(dir, kOpensDir);
  VTRY(base::makeDirs(folder, 0700));
  return writeJSONFile(joinPath(folder, openFileName(o)), o.toJSON());
}

std::vector<emergencyOpen> readOpens(const std::string& dir, base::SysTime now, bool remove) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(joinPath(dir, kOpensDir), ec)) {
    std::string n = e.path().filename().string();
    if (n.ends_with(".json")) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  std::vector<emergencyOpen> out;
  for (const auto& n : names) {
    std::string path = joinPath(joinPath(dir, kOpensDir), n);
    std::optional<emergencyOpen> o;
    if (auto v = readJSON(path)) o = emergencyOpen::fromJSON(*v);
    if (!o || (now >= o->Until && o->Reported)) {
      if (remove) (void)base::removeFile(path);
      continue;
    }
    o->file = path;
    out.push_back(*o);
  }
  return out;
}

base::SysTime reopen(lockdownSystem& sys, const std::string& dir, base::SysTime now, const base::Logger& logf) {
  base::SysTime latest = base::kZeroTime;
  for (const auto& o : readOpens(dir, now, false)) {
    auto ip = netip::Addr::parse(o.IP);
    if (!ip || !(o.Until > now)) continue;
    if (auto r = sys.Open(*ip, sys.SSHPorts(), o.Until - now); !r) {
      logf("lockdown: opening SSH again for {}: {}", o.IP, r.error());
      continue;
    }
    latest = std::max(latest, o.Until);
  }
  return latest;
}

std::optional<rescueStatus> readRescueStatus(const std::string& dir) {
  auto v = readJSON(joinPath(dir, kRescueFile));
  if (!v) return std::nullopt;
  return rescueStatus::fromJSON(*v);
}

std::string rescueState(const std::string& dir, base::SysTime now) {
  auto s = readRescueStatus(dir);
  if (s && now - s->UpdatedAt < periods.rescueFresh) {
    if (s->Listening && !base::isZeroTime(s->ReadyAt) && now >= s->ReadyAt) return "active";
    return "starting";
  }
  return base::fileExists(rescueUnitPath) ? "not running" : "not installed";
}

bool rescueReady(const std::string& dir, base::SysTime now) {
  auto s = readRescueStatus(dir);
  return s && now - s->UpdatedAt < periods.rescueFresh && (s->Listening || s->Waiting) &&
         !base::isZeroTime(s->ReadyAt) && now >= s->ReadyAt;
}

std::optional<Key> readKeyFile(const std::string& dir) {
  auto v = readJSON(joinPath(dir, kKeyFile));
  if (!v) return std::nullopt;
  auto text = json::getString(*v, "key");
  if (!text) return std::nullopt;
  auto raw = base::base64Decode(*text);
  if (!raw || raw->size() != kKeySize) return std::nullopt;
  Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

bool lockdownOn(const std::string& dir) {
  auto v = readJSON(joinPath(dir, kPrefsFile));
  if (!v) return false;
  const json::Value* ld = json::getObject(*v, "lockdown");
  return ld && json::boolOr(*ld, "on");
}

}  // namespace vintrel::lockdown
