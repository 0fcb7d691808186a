// The OS ways without systemd-resolved: a resolvconf record, or
// /etc/resolv.conf kept aside and replaced; both written down in the state
// folder first, so that a crash is mended at the next start.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "dns/os_dns.h"
#include "dns/os_dns_impl.h"

namespace vintrel::dns {

namespace json = base::json;

namespace {

constexpr auto kResolvconfTimeout = std::chrono::seconds(20);

// What a record says.
struct osRecord {
  std::string how;     // "resolvconf" or "resolv.conf"
  std::string name;    // resolvconf: the record's name
  std::string was;     // resolv.conf: "file", "link" or "missing"
  std::string target;  // the link's target
  uint32_t mode = 0644;
  uint32_t uid = 0, gid = 0;
  std::string wrote;  // what we put there
};

base::Result<std::optional<osRecord>> readRecord(const osPaths& p) {
  auto text = base::readFile(p.record());
  if (!text) {
    if (text.error().is(base::ErrNotFound)) return std::nullopt;
    return base::fail(text.error());
  }
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return base::failf("read {}: not a record of ours", p.record());
  osRecord r;
  r.how = json::stringOr(*v, "how");
  r.name = json::stringOr(*v, "name");
  r.was = json::stringOr(*v, "was");
  r.target = json::stringOr(*v, "target");
  r.mode = static_cast<uint32_t>(json::getUint(*v, "mode").value_or(0644) & 07777);
  r.uid = static_cast<uint32_t>(json::getUint(*v, "uid").value_or(0));
  r.gid = static_cast<uint32_t>(json::getUint(*v, "gid").value_or(0));
  r.wrote = json::stringOr(*v, "wrote");
  return r;
}

base::Status writeRecord(const osPaths& p, const osRecord& r) {
  json::Value v = json::Value::object();
  v["how"] = r.how;
  if (r.how == "resolvconf") {
    v["name"] = r.name;
  } else {
    v["file"] = p.resolvConf;
    v["was"] = r.was;
    if (!r.target.empty()) v["target"] = r.target;
    v["mode"] = r.mode;
    v["uid"] = r.uid;
    v["gid"] = r.gid;
    v["wrote"] = r.wrote;
  }
  return base::writeFileAtomic(p.record(), json::encode(v, {.indent = 2, .trailingNewline = true}));
}

// A file's whole content in place (same inode, owner and mode): for a file
// that can't be replaced, such as one bind-mounted over.
base::Status writeInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("open " + path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = base::sysError("write " + path, errno);
      ::close(fd);
      return base::fail(e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) < 0 || ::close(fd) < 0) return base::fail(base::sysError("write " + path, errno));
  return {};
}

// Replaces path with data, readers seeing the old or the new file; where
// the file is a mount point (bind-mounted into a container or namespace)
// it is written in place.
base::Status install(const std::string& path, std::string_view data, mode_t mode) {
  auto r = base::writeFileAtomic(path, data, mode);
  if (r) return {};
  auto* e = r.error().as<base::SysErrno>();
  if (!e || e->err != EBUSY) return r;
  return writeInPlace(path, data);
}

bool printable(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

struct parsedConf {
  std::vector<std::string> servers, search, options;
};

// The blank-separated words of a line.
std::vector<std::string> wordsOf(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') j++;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

parsedConf parseConf(std::string_view text) {
  parsedConf out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto words = wordsOf(line);
    if (words.empty() || words[0].starts_with('#') || words[0].starts_with(';')) continue;
    auto rest = std::vector<std::string>(words.begin() + 1, words.end());
    if (words[0] == "nameserver" && words.size() >= 2) {
      if (netip::Addr::parse(words[1])) out.servers.push_back(words[1]);
    } else if (words[0] == "search" || words[0] == "domain") {
      // The last of them counts. resolved writes "search ." for none.
      out.search.clear();
      for (const auto& w : rest)
        if (printable(w) && !w.starts_with('#') && w != ".") out.search.push_back(w);
    } else if (words[0] == "options") {
      for (const auto& w : rest)
        if (printable(w)) out.options.push_back(w);
    }
  }
  return out;
}

// A text of ours: the one the record says we wrote, or an earlier one (a
// crash between writing the record and the file).
bool oursText(std::string_view now, const osRecord& rec) {
  return now == rec.wrote || now.starts_with(kResolvConfMark);
}

// Where a link's target is, read from the link's folder.
std::string linkTarget(const std::string& link, const std::string& target) {
  if (!target.empty() && target[0] == '/') return target;
  auto slash = link.rfind('/');
  return (slash == std::string::npos ? std::string() : link.substr(0, slash + 1)) + target;
}

std::string resolvconfRecordText(const osDNS& plan) {
  std::vector<std::string> search = {plan.domain};
  for (const auto& d : plan.searchDomains)
    if (std::find(search.begin(), search.end(), d) == search.end()) search.push_back(d);
  return fmt::format("nameserver {}\nsearch {}\n", plan.resolver.string(), fmt::join(search, " "));
}

}  // namespace

std::vector<std::string> nameserversIn(std::string_view resolvConf) { return parseConf(resolvConf).servers; }

resolvConfFile readResolvConfFile(const std::string& path) {
  resolvConfFile f;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return f;
  if (S_ISLNK(st.st_mode)) {
    f.kind = resolvConfFile::link;
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) f.target.assign(buf, static_cast<size_t>(n));
  } else {
    f.kind = S_ISREG(st.st_mode) ? resolvConfFile::file : resolvConfFile::other;
  }
  if (f.kind != resolvConfFile::other) f.text = base::readFile(path).value_or("");
  return f;
}

std::optional<resolvConfFile> keptResolvConf(const osPaths& p) {
  if (p.stateDir.empty()) return std::nullopt;
  auto rec = readRecord(p);
  if (!rec || !*rec || (*rec)->how != "resolv.conf") return std::nullopt;
  resolvConfFile f;
  auto kept = base::readFile(p.kept()).value_or("");
  if ((*rec)->was == "link") {
    f.kind = resolvConfFile::link;
    f.target = (*rec)->target;
    // What the link would give now: its target follows the machine's
    // networks (NetworkManager's or resolved's file) while ours is in place.
    auto now = base::readFile(linkTarget(p.resolvConf, f.target));
    f.text = now ? std::move(*now) : std::move(kept);
  } else if ((*rec)->was == "file") {
    f.kind = resolvConfFile::file;
    f.text = std::move(kept);
  }
  return f;
}

bool ourResolvConfInPlace(const osPaths& p) {
  if (p.stateDir.empty()) return false;
  auto rec = readRecord(p);
  if (!rec || !*rec || (*rec)->how != "resolv.conf") return false;
  auto now = readResolvConfFile(p.resolvConf);
  return now.kind == resolvConfFile::file && oursText(now.text, **rec);
}

std::string resolvConfText(const osDNS& plan, std::string_view previous, const std::string& keptAt) {
  auto prev = parseConf(previous);
  std::string out = fmt::format(
      "{} while it runs: its resolver (the first nameserver) answers the\n"
      "# network's names and passes other names on to the nameservers that\n"
      "# follow it. The previous file is kept in {} and comes\n"
      "# back when vintrel stops.\n",
      kResolvConfMark, keptAt);
  std::string self = plan.resolver.string();
  out += "nameserver " + self + "\n";
  size_t servers = 1;
  for (const auto& s : prev.servers) {
    if (servers >= kMaxResolvConfServers) break;
    if (netip::Addr::parse(s)->unmap() == plan.resolver.unmap()) continue;
    out += "nameserver " + s + "\n";
    servers++;
  }
  std::vector<std::string> search = {plan.domain};
  for (const auto* list : {&plan.searchDomains, static_cast<const std::vector<std::string>*>(&prev.search)})
    for (const auto& d : *list)
      if (std::find(search.begin(), search.end(), d) == search.end()) search.push_back(d);
  out += fmt::format("search {}\n", fmt::join(search, " "));
  // Rotating would send the network's names to the others too.
  std::erase(prev.options, "rotate");
  if (!prev.options.empty()) out += fmt::format("options {}\n", fmt::join(prev.options, " "));
  return out;
}

base::Status deleteResolvconf(const osPaths& p, const std::string& name, const base::Runner& runner) {
  if (::access(p.resolvconf.c_str(), X_OK) != 0) return {};  // uninstalled meanwhile: its records went with it
  base::Command c{.program = p.resolvconf, .args = {"-d", name}, .timeout = kResolvconfTimeout};
  VTRY(base::run(base::Context::background(), c, runner));
  return {};
}

base::Result<std::string> putBackLocked(const osPaths& p, const base::Logger& logf, const base::Runner& runner) {
  if (p.stateDir.empty()) return std::string();
  VASSIGN(auto rec, readRecord(p));
  if (!rec) return std::string();
  std::string what;
  if (rec->how == "resolvconf") {
    VTRY(deleteResolvconf(p, rec->name, runner));
    what = "the resolvconf record " + rec->name;
  } else {
    const std::string& file = p.resolvConf;
    struct stat st {};
    bool present = ::lstat(file.c_str(), &st) == 0;
    std::string now;
    if (present && S_ISREG(st.st_mode)) {
      auto text = base::readFile(file);
      if (!text) return base::fail(text.error().wrap("put back " + file));
      now = std::move(*text);
    }
    bool ours = present && S_ISREG(st.st_mode) && oursText(now, *rec);
    auto kept = base::readFile(p.kept());
    if (!ours) {
      // Never replaced (a crash right after the record was written), or
      // replaced again by someone else: theirs stays.
      bool untouched = (rec->was == "missing" && !present) ||
                       (rec->was == "file" && present && S_ISREG(st.st_mode) && kept && now == *kept);
      if (!untouched) {
        logf("DNS: {} was changed by another program while vintrel's was in place; leaving it as it is (the one "
             "from before vintrel is in {})",
             file, p.kept());
        VTRY(base::removeFile(p.record()));
        return std::string();
      }
    } else if (rec->was == "file") {
      if (!kept) return base::fail(kept.error().wrap("put back " + file));
      VTRY_WRAP(install(file, *kept, rec->mode), "put back " + file);
      // Its owner and mode as they were (the in-place way never changed
      // them).
      (void)::lchown(file.c_str(), rec->uid, rec->gid);
      (void)::chmod(file.c_str(), rec->mode);
    } else if (rec->was == "link") {
      std::string tmp = file + ".vintrel-link";
      ::unlink(tmp.c_str());
      if (::symlink(rec->target.c_str(), tmp.c_str()) != 0)
        return base::fail(base::sysError("put back " + file + ": symlink " + tmp, errno));
      if (::rename(tmp.c_str(), file.c_str()) != 0) {
        auto e = base::sysError("put back " + file + ": rename " + tmp, errno);
        ::unlink(tmp.c_str());
        return base::fail(e);
      }
    } else if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::sysError("put back " + file + ": remove", errno));
    }
    what = file;
  }
  VTRY(base::removeFile(p.record()));
  VTRY(base::removeFile(p.kept()));
  return what;
}

base::Status putBack(const osPaths& p, const base::Logger& logf, const base::Runner& runner) {
  std::lock_guard l(osDNSMu);
  auto back = putBackLocked(p, logf, runner);
  if (!back) return base::fail(back.error());
  if (!back->empty()) logf("DNS: put back {}, which an earlier run had left changed", *back);
  return {};
}

base::Status systemConfigurator::setResolvconf(const std::string& iface, const osDNS& plan) {
  std::string name = kResolvconfPrefix + iface;
  // Written down before the record goes in, so that a crash can't leave
  // it behind.
  if (!paths.stateDir.empty()) {
    VASSIGN(auto rec, readRecord(paths));
    if (!rec) VTRY(writeRecord(paths, osRecord{.how = "resolvconf", .name = name}));
  }
  base::Command c{.program = paths.resolvconf,
                  .args = {"-a", name},
                  .input = resolvconfRecordText(plan),
                  .timeout = kResolvconfTimeout};
  VTRY(base::run(base::Context::background(), c, runner));
  record_ = name;
  return {};
}

bool systemConfigurator::fileStillOurs() const { return ourResolvConfInPlace(paths); }

base::Status systemConfigurator::dropFileRecord() {
  // The record goes first: a crash in between leaves a kept file nobody
  // reads, never a record that would put the old file back over theirs.
  VTRY(base::removeFile(paths.record()));
  (void)base::removeFile(paths.kept());
  return {};
}

base::Status systemConfigurator::setFile(const osDNS& plan) {
  const std::string& file = paths.resolvConf;
  if (paths.stateDir.empty()) return base::failf("no state folder to keep {} in", file);
  VASSIGN(auto rec, readRecord(paths));
  if (!rec) {
    osRecord r{.how = "resolv.conf"};
    struct stat st {};
    std::string previous;
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::fail(base::sysError("stat " + file, errno));
      r.was = "missing";
    } else if (S_ISLNK(st.st_mode)) {
      r.was = "link";
      char buf[4096];
      ssize_t n = ::readlink(file.c_str(), buf, sizeof buf);
      if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return base::fail(base::sysError("readlink " + file, errno));
      r.target.assign(buf, static_cast<size_t>(n));
      // Its nameservers, for the names the resolver passes on; a link to
      // nowhere has none.
      previous = base::readFile(file).value_or("");
    } else if (S_ISREG(st.st_mode)) {
      r.was = "file";
      r.mode = st.st_mode & 07777;
      r.uid = st.st_uid;
      r.gid = st.st_gid;
      VASSIGN(previous, base::readFile(file));
    } else {
      return base::failf("{} is neither a file nor a link; it is left alone", file);
    }
    // Ours without a record: another vintrel on this machine (sharing the
    // file) or a lost state folder. Keeping it aside would put back a file
    // that sends every lookup to a resolver that is gone.
    if (previous.starts_with(kResolvConfMark))
      return base::failf("{} was written by another vintrel (its record is not in {}); it is left alone", file,
                         paths.stateDir);
    r.wrote = resolvConfText(plan, previous, paths.kept());
    VTRY(base::writeFileAtomic(paths.kept(), previous));
    VTRY(writeRecord(paths, r));
    return install(file, r.wrote, 0644);
  }
  if (rec->how != "resolv.conf") return base::failf("{} holds a record of another kind", paths.record());
  auto own = keptResolvConf(paths);
  std::string text = resolvConfText(plan, own ? own->text : std::string(), paths.kept());
  if (text == rec->wrote) return {};
  // The record first: a crash in between leaves a file that putBack
  // leaves alone, never the reverse.
  auto next = *rec;
  next.wrote = text;
  VTRY(writeRecord(paths, next));
  return install(file, text, 0644);
}

}  // namespace vintrel::dns
