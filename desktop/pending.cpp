// Bound methods and hooks of features that are not built yet: file drops
// and device actions, and the shared clipboard. Each bound method fails
// with "not available yet"; each hook does nothing.
#include "desktop/app.h"

namespace vintrel::desktop {

using base::json::Value;

namespace {
std::unexpected<base::Error> notYet() { return base::fail(ErrNotAvailable); }
}  // namespace

// File drops and device actions.
base::Status App::ShowFile(const std::string&) { return notYet(); }
base::Result<std::vector<std::string>> App::PickFiles(const std::string&) { return notYet(); }
base::Status App::SendFiles(const std::string&, const std::vector<std::string>&) { return notYet(); }
base::Status App::CancelSend(const std::string&) { return notYet(); }
base::Result<std::vector<std::string>> App::Wake(const std::string&) { return notYet(); }
base::Result<std::vector<BootEntry>> App::BootEntries() { return notYet(); }
base::Status App::Restart(const std::string&) { return notYet(); }

// Shared clipboard.
base::Result<Value> App::SetSharedClipboard(bool) { return notYet(); }
base::Result<Value> App::SetClipboardSend(bool) { return notYet(); }
base::Result<Value> App::SetClipboardReceive(bool) { return notYet(); }
base::Result<std::string> App::ClipboardText() { return notYet(); }
void App::watchSharedClipboard(const base::Context&) {}

}  // namespace vintrel::desktop
