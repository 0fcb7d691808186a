#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace vintrel::base {
namespace {

const char* const kParseError = "parse error";
const char* const kRangeError = "value out of range";

char lower(char c) { return static_cast<char>(c | 0x20); }

// Where underscores may stand: only between digits, or after a base prefix.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status set(std::string_view t) override {
    *p_ = t;
    return {};
  }
  std::string str() const override { return *p_; }
  std::string_view typeName() const override { return "string"; }
  bool quoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status set(std::string_view t) override {
    VASSIGN(*p_, parseFlagBool(t));
    return {};
  }
  std::string str() const override { return *p_ ? "true" : "false"; }
  bool isSwitch() const override { return true; }
  std::string_view typeName() const override { return ""; }
  std::string zeroText() const override { return "false"; }

 private:
  bool* p_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  Status set(std::string_view t) override {
    VASSIGN(*p_, parseFlagInt(t));
    return {};
  }
  std::string str() const override { return std::to_string(*p_); }
  std::string_view typeName() const override { return "int"; }
  std::string zeroText() const override { return "0"; }

 private:
  int64_t* p_;
};

class UintValue : public FlagValue {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  Status set(std::string_view t) override {
    VASSIGN(*p_, parseFlagUint(t));
    return {};
  }
  std::string str() const override { return std::to_string(*p_); }
  std::string_view typeName() const override { return "uint"; }
  std::string zeroText() const override { return "0"; }

 private:
  uint64_t* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Status set(std::string_view t) override {
    auto d = parseDuration(t);
    if (!d) return fail(Error(kParseError));
    *p_ = *d;
    return {};
  }
  std::string str() const override { return formatDuration(*p_); }
  std::string_view typeName() const override { return "duration"; }
  std::string zeroText() const override { return "0s"; }

 private:
  Duration* p_;
};

class StringListValue : public FlagValue {
 public:
  explicit StringListValue(std::vector<std::string>* p) : p_(p) {}
  Status set(std::string_view t) override {
    if (!touched_) p_->clear();
    touched_ = true;
    p_->emplace_back(t);
    return {};
  }
  std::string str() const override {
    std::string s;
    for (size_t i = 0; i < p_->size(); i++) {
      if (i) s += ',';
      s += (*p_)[i];
    }
    return s;
  }

 private:
  std::vector<std::string>* p_;
  bool touched_ = false;
};

}  // namespace

Result<uint64_t> parseFlagUint(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return fail(Error(kParseError));
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return fail(Error(kParseError));
    }
    if (d >= base) return fail(Error(kParseError));
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return fail(Error(kRangeError));
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !underscoreOK(s0)) return fail(Error(kParseError));
  return n;
}

Result<int64_t> parseFlagInt(std::string_view s) {
  if (s.empty()) return fail(Error(kParseError));
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(Error(kParseError));
  auto u = parseFlagUint(digits);
  if (!u) return fail(u.error());
  // Underscore placement is judged on the whole text, sign included.
  if (digits.find('_') != std::string_view::npos && !underscoreOK(s)) return fail(Error(kParseError));
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *u >= cutoff) return fail(Error(kRangeError));
  if (neg && *u > cutoff) return fail(Error(kRangeError));
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

Result<bool> parseFlagBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return fail(Error(kParseError));
}

int flagExitStatus(ParseOutcome o) { return o == ParseOutcome::bad ? 2 : 0; }

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::define(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  Flag f{name, std::move(usage), value->str(), std::move(value)};
  return flags_.emplace(std::move(name), std::move(f)).first->second;
}

std::string& FlagSet::stringFlag(std::string name, std::string def, std::string usage) {
  auto& v = strings_.emplace_back(std::move(def));
  define(std::make_unique<StringValue>(&v), std::move(name), std::move(usage));
  return v;
}

bool& FlagSet::boolFlag(std::string name, bool def, std::string usage) {
  auto& v = bools_.emplace_back(def);
  define(std::make_unique<BoolValue>(&v), std::move(name), std::move(usage));
  return v;
}

int64_t& FlagSet::intFlag(std::string name, int64_t def, std::string usage) {
  auto& v = ints_.emplace_back(def);
  define(std::make_unique<IntValue>(&v), std::move(name), std::move(usage));
  return v;
}

uint64_t& FlagSet::uintFlag(std::string name, uint64_t def, std::string usage) {
  auto& v = uints_.emplace_back(def);
  define(std::make_unique<UintValue>(&v), std::move(name), std::move(usage));
  return v;
}

Duration& FlagSet::durationFlag(std::string name, Duration def, std::string usage) {
  auto& v = durations_.emplace_back(def);
  define(std::make_unique<DurationValue>(&v), std::move(name), std::move(usage));
  return v;
}

std::vector<std::string>& FlagSet::stringListFlag(std::string name, std::vector<std::string> def,
                                                  std::string usage) {
  auto& v = lists_.emplace_back(std::move(def));
  define(std::make_unique<StringListValue>(&v), std::move(name), std::move(usage));
  return v;
}

void FlagSet::var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  define(std::move(value), std::move(name), std::move(usage));
}

void FlagSet::hide(std::string_view name) {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    std::fprintf(stderr, "%s: no flag %.*s to hide\n", name_.c_str(), int(name.size()), name.data());
    std::abort();
  }
  it->second.hidden = true;
}

bool FlagSet::isSet(std::string_view name) const { return given_.contains(name); }
bool FlagSet::isDefined(std::string_view name) const { return flags_.contains(name); }

void FlagSet::write(std::string_view text) const {
  if (out_)
    out_(text);
  else
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string FlagSet::defaults() const {
  std::string out;
  for (auto& [name, f] : flags_) {
    if (f.hidden) continue;
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value ("path to `file`").
    std::string usage = f.usage;
    std::string type(f.value->typeName());
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto z = usage.find('`', a + 1); z != std::string::npos) {
        type = usage.substr(a + 1, z - a - 1);
        usage = usage.substr(0, a) + type + usage.substr(z + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // A one-letter switch keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    if (f.defText != f.value->zeroText())
      line += fmt::format(" (default {})", f.value->quoteDefault() ? quote(f.defText) : f.defText);
    out += line + "\n";
  }
  return out;
}

void FlagSet::printUsage() const {
  if (usage_) {
    usage_(*this);
    return;
  }
  write(name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_));
  write(defaults());
}

ParseOutcome FlagSet::complain(std::string msg) {
  write(msg + "\n");
  printUsage();
  return ParseOutcome::bad;
}

ParseOutcome FlagSet::parse(std::span<const std::string> args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        i++;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return complain("bad flag syntax: " + s);
    bool hasValue = false;
    std::string_view value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        printUsage();
        return ParseOutcome::help;
      }
      return complain(fmt::format("flag provided but not defined: -{}", name));
    }
    FlagValue& v = *it->second.value;
    if (v.isSwitch()) {
      if (hasValue) {
        if (auto st = v.set(value); !st)
          return complain(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, st.error()));
      } else if (auto st = v.set("true"); !st) {
        return complain(fmt::format("invalid boolean flag {}: {}", name, st.error()));
      }
    } else {
      if (!hasValue && i + 1 < args.size()) {
        value = args[++i];
        hasValue = true;
      }
      if (!hasValue) return complain(fmt::format("flag needs an argument: -{}", name));
      if (auto st = v.set(value); !st)
        return complain(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, st.error()));
    }
    given_.emplace(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::ok;
}

}  // namespace vintrel::base
