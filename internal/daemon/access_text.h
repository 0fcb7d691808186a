// What every client of the local API (the command line, the desktop app,
// the tray) tells a user whose account may not read the token file: the
// service writes it for root and the members of one group only.
#pragma once

namespace vintrel::daemon {

// Members of this group may read the token file (and so use the local API).
inline constexpr char kTokenGroup[] = "vintrel";

// The token file is there, but this account may not read it.
inline constexpr char kNoTokenAccessText[] =
    "this account isn't allowed to use the Velmora service: join the group vintrel (sudo usermod -aG vintrel "
    "$USER, then log out and back in), or use sudo";

}  // namespace vintrel::daemon
