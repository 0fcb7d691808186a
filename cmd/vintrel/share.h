// What "drop" and "clipboard" share with each other and their tests:
// finding one of the owner's own devices, size texts, the printable filter
// and the standard streams they test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "daemon/snapshot.h"

namespace vintrel::cli {

// The own peer (same user as this machine) named by device: its name or
// full name in any case (one trailing dot dropped), or its mesh address.
base::Result<daemon::PeerView> findPeer(const std::string& device, const daemon::Snapshot& snap);

// "1023 bytes", "1 KB", "1.0 MB", "1.0 GB".
std::string sizeText(int64_t n);

// The text with every character but line feed, tab and printable ones
// (from 32, except 127, 128 to 159 and the bidirectional controls) made
// "?": remote text can't drive the terminal or reorder what it shows.
std::string printable(std::string_view text);

// Whether standard input is a console (nothing piped in), and whether
// standard output is a terminal; tests replace them.
extern std::function<bool()> inIsConsole;
extern std::function<bool()> outIsTerminal;
// Standard input to its end, at most n bytes.
extern std::function<base::Result<std::string>(size_t n)> readInput;

}  // namespace vintrel::cli
