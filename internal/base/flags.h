// Command-line flags for the program's commands. The rules are the familiar
// ones of Go programs: "-name" or "--name", the value after "=" or as the
// next argument, switches take a value only after "=", parsing stops at the
// first argument that is not a flag or after "--".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vintrel::base {

// One flag's value, set from text and shown as text.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // A failure's text ends the complaint: "invalid value "x" for flag -n: <text>".
  virtual Status set(std::string_view text) = 0;
  virtual std::string str() const = 0;
  // Switches are true when given alone; their value needs "=".
  virtual bool isSwitch() const { return false; }
  // Word shown after the flag's name in the list ("string", "int"; empty for switches).
  virtual std::string_view typeName() const { return "value"; }
  // Text of the type's zero value; a default equal to it is not shown.
  virtual std::string zeroText() const { return ""; }
  // Defaults shown quoted, as for text flags.
  virtual bool quoteDefault() const { return false; }
};

enum class ParseOutcome {
  ok,    // flags taken; args() holds the rest
  help,  // "-h", "-help" or "--help": usage printed; the process ends with status 0
  bad,   // complaint and usage printed; the process ends with status 2
};

// Exit status for a finished parse that was not ok: 0 for help, 2 otherwise.
int flagExitStatus(ParseOutcome o);

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // The name appears in "Usage of <name>:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag and returns its value, owned by this set. Defining
  // a name twice is a programming error and aborts.
  std::string& stringFlag(std::string name, std::string def, std::string usage);
  bool& boolFlag(std::string name, bool def, std::string usage);
  int64_t& intFlag(std::string name, int64_t def, std::string usage);
  uint64_t& uintFlag(std::string name, uint64_t def, std::string usage);
  // Durations as "1h2m3s", "300ms" (parse errors read "parse error").
  Duration& durationFlag(std::string name, Duration def, std::string usage);
  // Repeatable: every use adds one entry; the first use replaces the default.
  std::vector<std::string>& stringListFlag(std::string name, std::vector<std::string> def, std::string usage);
  // A flag of another kind; its current text is the default shown.
  void var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);
  // Still accepted, but left out of the list: a flag that does nothing
  // here and stays only so that old command lines keep working.
  void hide(std::string_view name);

  // Parses args (the arguments after the command word).
  ParseOutcome parse(std::span<const std::string> args);
  // Arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the flag was given on the command line (even with its default).
  bool isSet(std::string_view name) const;
  bool isDefined(std::string_view name) const;

  // The flag list, sorted by name, hidden flags left out:
  // "  -name type\n    \tusage (default x)\n".
  std::string defaults() const;
  // Where complaints and usage go; standard error by default.
  void setOutput(Output out) { out_ = std::move(out); }
  void write(std::string_view text) const;
  // Replaces "Usage of <name>:" and the list, printed for help and after a
  // complaint.
  void setUsage(std::function<void(const FlagSet&)> usage) { usage_ = std::move(usage); }
  void printUsage() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defText;
    std::unique_ptr<FlagValue> value;
    bool hidden = false;
  };
  Flag& define(std::unique_ptr<FlagValue> value, std::string name, std::string usage);
  ParseOutcome complain(std::string msg);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> given_;
  std::vector<std::string> rest_;
  // Storage behind the references handed out (stable addresses).
  std::deque<std::string> strings_;
  std::deque<bool> bools_;
  std::deque<int64_t> ints_;
  std::deque<uint64_t> uints_;
  std::deque<Duration> durations_;
  std::deque<std::vector<std::string>> lists_;
  Output out_;
  std::function<void(const FlagSet&)> usage_;
};

// Go-style integer texts: optional sign (not for unsigned), 0x/0o/0b or a
// leading 0 for octal, "_" between digits. Errors read "parse error" or
// "value out of range".
Result<int64_t> parseFlagInt(std::string_view s);
Result<uint64_t> parseFlagUint(std::string_view s);
Result<bool> parseFlagBool(std::string_view s);

}  // namespace vintrel::base
