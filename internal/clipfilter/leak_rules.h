// The leak rule table: a published set of secret-scanner rules kept beside
// this code as data (leak_rules.json), compiled into the program and turned
// into RE2 patterns once, on first use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"

namespace vintrel::clipfilter {

// What a match is tested against by an allow list.
enum class allowTarget { secret, match, line };

struct leakAllow {
  std::string target;  // "secret", "match" or "line"; others count as "secret"
  std::vector<std::string> regexes;
  std::vector<std::string> stopwords;  // lower case
};

// One row of the table as the data file gives it.
struct leakSpec {
  std::string id;
  std::string regex;
  std::vector<std::string> keywords;  // lower case; the rule runs only if one occurs
  double entropy = 0;                 // 0: no minimum
  int group = 0;                      // 0: the first non-empty group
  std::vector<leakAllow> allow;
};

struct compiledAllow {
  allowTarget target = allowTarget::secret;
  std::vector<std::unique_ptr<RE2>> res;
  std::vector<std::string> stopwords;
};

struct leakRule {
  leakSpec row;
  std::unique_ptr<RE2> re;
  std::vector<compiledAllow> allow;
};

struct leakTable {
  compiledAllow global;
  std::vector<leakRule> rules;
  // Rows and allow patterns left out because they didn't compile.
  std::vector<std::string> dropped;
};

// The rows and the global allow list of the data file.
struct leakData {
  leakAllow global;
  std::vector<leakSpec> rows;
};
base::Result<leakData> parseLeakData(std::string_view json);

// Compiles rows; a row whose pattern doesn't compile is left out, and so
// is an allow pattern that doesn't.
leakTable compileLeakTable(const leakData& data);

// The program's table, compiled on first use by whichever caller comes
// first while others wait.
const leakTable& leakRules();

// Whether the leak rules find a secret in text.
bool leakRulesFind(const leakTable& t, std::string_view text);

// The data file's text, built into the program.
extern const char kLeakRulesJSON[];

}  // namespace vintrel::clipfilter
