// The input helper's side of a session: the record lines it takes (Windows
// input records as text) and the connection that carries them. Each
// session owns its own connection, so one session's end never closes
// another's.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "x11desk/input.h"
#include "x11desk/screens.h"

namespace vintrel::x11desk {

// Dialled this many times, this far apart, each try bounded by the wait.
inline constexpr int kHelperDials = 20;
inline constexpr base::Duration kHelperDialPause = 100ms;

// The helper lines of one event, p being where its position lands:
// {"m":[dx,dy,mouseData,flags]} or {"k":[scan,flags]}; none for what
// injects nothing.
std::vector<std::string> helperLines(const desktopPoint& p, const inputEvent& e);

// The helper line that sets controller slot's seven values, or removes it
// when values is empty: {"p":[slot,...]}.
std::string padLine(int slot, std::span<const int32_t> values);

class HelperLink {
 public:
  // Connects to the helper's socket ("@name" for an abstract one), sends
  // the token line. Tries kHelperDials times while ctx lasts.
  static base::Result<std::unique_ptr<HelperLink>> dial(const base::Context& ctx, const std::string& addr,
                                                        const std::string& token);
  ~HelperLink();
  // Writes the line and its newline; false (and broken for good) when the
  // helper is gone, so the caller injects itself.
  bool send(std::string_view line);
  void close();
  // Why the helper couldn't make a controller, as it answered, goes to fn
  // (on the link's reader thread; an answer that came before is handed on
  // at once) until fn is replaced by an empty one, which returns once no
  // call to the old one runs.
  void onPadRefusal(std::function<void(const std::string& why)> fn);

 private:
  explicit HelperLink(int fd);
  void readAnswers();

  std::mutex mu_;  // guards broken_ and each write
  const int fd_;
  bool broken_ = false;
  std::once_flag closed_;
  std::mutex answerMu_;  // guards refused_, early_; held while refused_ runs
  std::function<void(const std::string&)> refused_;
  std::optional<std::string> early_;
  std::thread reader_;
};

}  // namespace vintrel::x11desk
