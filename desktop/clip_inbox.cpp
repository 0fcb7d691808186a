// The app's clipboard hooks on Linux. The service holds TCP 41115 of the
// mesh address itself: it takes the copies the owner's other machines send
// and fetches the dashboard's, and keeps the newest in its inbox. The app
// has no listener of its own; while the service runs with an owner it
// follows the inbox and puts each new copy on this desktop's clipboard.
// Copies are put on the clipboard under the same rules as the app's own
// (clipboard.cpp): the user's switches, the newest copy wins, no echo.
#include "desktop/clipboard.h"
#include "desktop/inbox_follower.h"

namespace vintrel::desktop {

void ClipboardFeature::sync(const std::optional<Snapshot>& snap) {
  // The service keeps copies only for a machine with an owner.
  bool want = snap && snap->backendState == "Running" && snap->self && !snap->self->ipv4.empty() &&
              !snap->self->user.empty() && !snap->hasFeature("shared-clipboard-off");
  if (!want) return closeClipListener();
  std::lock_guard l(listenMu_);
  if (clipStop_) return;
  auto [c, cancel] = base::withCancel(app_.ctx());
  if (!app_.runTask([this, c = c] { followClipInbox(c); })) return;
  clipStop_ = cancel;
}

void ClipboardFeature::closeClipListener() {
  std::lock_guard l(listenMu_);
  if (!clipStop_) return;
  clipStop_();
  clipStop_ = base::CancelFn();
}

void ClipboardFeature::followClipInbox(const base::Context& c) {
  // What the service held at the first answer is never pasted.
  followInbox(
      c, app_.clock(), kClipInboxWait, kClipInboxRetry, app_.logf(), "shared clipboard",
      // Once following, this app answers for each copy it gets.
      [this](std::optional<uint64_t> after, std::chrono::seconds wait) {
        return inboxLc_.clipInbox(after.value_or(0), wait, after.has_value());
      },
      [this](const std::optional<InboxCopy>& copy, uint64_t after, bool handOn) {
        if (!copy) return after;
        if (!handOn) return copy->seq;
        // The user's switches: sharing off here, or nothing pasted from the
        // others. The sender hears the answer, and the service keeps no
        // copy refused here.
        clipAnswer a{403, "the shared clipboard is off here"};
        if (clipShareOn()) {
          std::string image(copy->image.begin(), copy->image.end());
          a = applyClip(image.empty() ? copy->text : "", image, copy->at);
          if (a.status != 204 && a.status != 403) app_.logf()("shared clipboard: from {}: {}", copy->from, a.text);
        }
        if (auto r = app_.lc().clipPasted(copy->seq, a.status, a.text); !r)
          app_.logf()("shared clipboard: telling the service: {}", r.error());
        return copy->seq;
      });
}

}  // namespace vintrel::desktop
