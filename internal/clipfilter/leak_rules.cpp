#include "clipfilter/leak_rules.h"

#include <algorithm>
#include <mutex>

#include "base/json.h"
#include "clipfilter/clipfilter.h"
#include "clipfilter/text.h"

namespace vintrel::clipfilter {

namespace json = base::json;

namespace {

// The table's largest patterns (a name list with a thousand alternatives)
// need more than RE2's default budget.
constexpr int64_t kPatternMemory = 64 << 20;

leakAllow readAllow(const json::Value& v) {
  leakAllow a;
  a.target = json::stringOr(v, "target", "secret");
  a.regexes = json::getStrings(v, "regexes").value_or(std::vector<std::string>{});
  a.stopwords = json::getStrings(v, "stopwords").value_or(std::vector<std::string>{});
  return a;
}

std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(kPatternMemory);
  auto re = std::make_unique<RE2>(pattern, o);
  if (!re->ok()) return nullptr;
  return re;
}

compiledAllow compileAllow(const leakAllow& a, const std::string& owner, std::vector<std::string>& dropped) {
  compiledAllow c;
  if (a.target == "match") {
    c.target = allowTarget::match;
  } else if (a.target == "line") {
    c.target = allowTarget::line;
  }
  for (const auto& p : a.regexes) {
    if (auto re = compile(p)) {
      c.res.push_back(std::move(re));
    } else {
      dropped.push_back(owner + " allow " + p);
    }
  }
  c.stopwords = a.stopwords;
  return c;
}

bool allows(const compiledAllow& a, std::string_view secret, std::string_view match, std::string_view line,
            std::string_view lowerSecret) {
  std::string_view target = a.target == allowTarget::match ? match : a.target == allowTarget::line ? line : secret;
  for (const auto& re : a.res)
    if (RE2::PartialMatch(target, *re)) return true;
  for (const auto& w : a.stopwords)
    if (lowerSecret.find(w) != std::string_view::npos) return true;
  return false;
}

// The secret of one match: the named group when it took part, else (group
// 0) the first group that matched something, else the whole match.
std::string_view secretOf(const leakRule& r, const std::vector<re2::StringPiece>& groups) {
  if (r.row.group > 0) {
    if (size_t(r.row.group) < groups.size() && groups[r.row.group].data() != nullptr)
      return {groups[r.row.group].data(), groups[r.row.group].size()};
    return {groups[0].data(), groups[0].size()};
  }
  for (size_t i = 1; i < groups.size(); i++)
    if (groups[i].data() != nullptr && !groups[i].empty()) return {groups[i].data(), groups[i].size()};
  return {groups[0].data(), groups[0].size()};
}

// Whether one rule has a match that counts.
bool ruleFinds(const leakTable& t, const leakRule& r, std::string_view text) {
  const int n = r.re->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  size_t pos = 0;
  size_t lastEnd = std::string_view::npos;
  while (pos <= text.size()) {
    if (!r.re->Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) return false;
    size_t start = groups[0].data() - text.data();
    size_t end = start + groups[0].size();
    // Successive non-overlapping matches; an empty one right after the
    // last match doesn't count, and the search moves one character on.
    bool skip = start == end && start == lastEnd;
    if (start == end) {
      pos = end + std::max(1, utf8Len(text.substr(end)));
    } else {
      pos = end;
    }
    if (skip) continue;
    lastEnd = end;
    std::string_view match = text.substr(start, end - start);
    std::string_view secret = secretOf(r, groups);
    if (r.row.entropy > 0 && entropy(secret) < r.row.entropy) continue;
    size_t ls = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
    ls = ls == std::string_view::npos ? 0 : ls + 1;
    size_t le = text.find('\n', end);
    std::string_view line = text.substr(ls, (le == std::string_view::npos ? text.size() : le) - ls);
    std::string lowerSecret = asciiLower(secret);
    if (allows(t.global, secret, match, line, lowerSecret)) continue;
    bool allowed = false;
    for (const auto& a : r.allow) {
      if (allows(a, secret, match, line, lowerSecret)) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return true;
  }
  return false;
}

}  // namespace

base::Result<leakData> parseLeakData(std::string_view text) {
  VASSIGN(auto v, json::parse(text));
  leakData d;
  if (const auto* g = json::getObject(v, "allow")) d.global = readAllow(*g);
  const auto* rows = json::getArray(v, "rules");
  if (!rows) return base::fail(base::Error("leak rules: no \"rules\" list"));
  for (const auto& r : *rows) {
    leakSpec s;
    s.id = json::stringOr(r, "id");
    s.regex = json::stringOr(r, "regex");
    s.keywords = json::getStrings(r, "keywords").value_or(std::vector<std::string>{});
    s.entropy = json::getDouble(r, "entropy").value_or(0);
    s.group = int(json::intOr(r, "group"));
    if (const auto* al = json::getArray(r, "allow"))
      for (const auto& a : *al) s.allow.push_back(readAllow(a));
    d.rows.push_back(std::move(s));
  }
  return d;
}

leakTable compileLeakTable(const leakData& data) {
  leakTable t;
  t.global = compileAllow(data.global, "global", t.dropped);
  for (const auto& row : data.rows) {
    leakRule r;
    r.re = compile(row.regex);
    if (!r.re) {
      t.dropped.push_back(row.id);
      continue;
    }
    for (const auto& a : row.allow) r.allow.push_back(compileAllow(a, row.id, t.dropped));
    r.row = row;
    t.rules.push_back(std::move(r));
  }
  return t;
}

const leakTable& leakRules() {
  static std::once_flag once;
  static leakTable table;
  std::call_once(once, [] {
    // The data is part of the program; a test makes sure it parses.
    if (auto d = parseLeakData(kLeakRulesJSON)) table = compileLeakTable(*d);
  });
  return table;
}

bool leakRulesFind(const leakTable& t, std::string_view text) {
  std::string lower = asciiLower(text);
  for (const auto& r : t.rules) {
    bool any = std::any_of(r.row.keywords.begin(), r.row.keywords.end(),
                           [&](const std::string& k) { return lower.find(k) != std::string::npos; });
    if (any && ruleFinds(t, r, text)) return true;
  }
  return false;
}

}  // namespace vintrel::clipfilter
