// Connections that wait for their first bytes, held without a thread each.
//
// One thread watches them all (epoll). As soon as a connection's first
// bytes tell whose it is (looked at, never taken from the socket), it goes
// to its owner; one that tells nothing within the wait, or hangs up first,
// is closed. The places are bounded, so whatever any number of sources
// send, the sorter holds a fixed number of descriptors and one thread, and
// they are shared among the sources:
// - past perSource, a source's new connection is refused;
// - sources outside the first class (own) hold othersMost places together;
// - at the bound, a new connection takes the place of the oldest of the
//   source holding the most, when that one holds at least two more than
//   the newcomer's (base::overShare), else it is refused.
// A connection whose deciding bytes are already there when it comes needs
// no place at all.
//
// Refused connections, and those an owner answers in words, are answered
// and then linger, also without a thread: what the client still sends is
// taken in for a moment, so that closing with it unread doesn't reset the
// connection and cost the client the answer. At most lingerMost linger;
// past that the oldest is closed at once.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vintrel::http {

using namespace std::chrono_literals;

class Sorter {
 public:
  struct Options {
    // Connections waiting for their deciding bytes, at most.
    size_t most = 32;
    // Of those, from one source; 0: no limit of its own.
    size_t perSource = 0;
    // The first class of sources; unset: every source is in it.
    std::function<bool(const std::string& source)> own;
    // With own: the places the other sources hold together; 0: no part of
    // their own.
    size_t othersMost = 0;
    // For the deciding bytes, from the connection's coming.
    base::Duration wait = 10s;
    // The most bytes looked at.
    size_t peek = 4096;
    // Whose the connection is, from what came so far (never empty): an
    // owner (0 or more), or -1 while more must come.
    std::function<int(std::string_view first)> decide;
    // Gives a decided connection to its owner, which owns the descriptor
    // from then on. Runs on the sorter's thread, or on add()'s caller's;
    // must not block.
    std::function<void(int fd, int owner, const std::string& source)> deliver;
    // The answer to a connection refused for want of a place (a whole
    // HTTP response), given what came; empty: closed without one.
    std::function<std::string(std::string_view first)> refusal;
    // Answered connections lingering, at most, and for how long.
    size_t lingerMost = 256;
    base::Duration linger = 500ms;
  };

  // Starts the sorter's thread; an error when it can't.
  static base::Result<std::unique_ptr<Sorter>> start(Options o);
  // Closes everything it holds (close()).
  ~Sorter();
  Sorter(const Sorter&) = delete;
  Sorter& operator=(const Sorter&) = delete;

  // A connection from source, the sorter's from now on.
  void add(int fd, const std::string& source);
  // Takes every connection the listening socket fd accepts, from the
  // source sourceOf names. fd is the sorter's from now on.
  void listen(int fd, std::function<std::string(const sockaddr_storage& peer)> sourceOf);
  // Answers fd with text (a TLS connection, which can't read words, is
  // only shut down), stops writing, lingers, and closes it. The descriptor
  // is the sorter's from now on.
  void answer(int fd, std::string_view text);
  // Stops listening and closes every connection still waiting or
  // lingering; waits for the sorter's thread. Idempotent.
  void close();

  size_t waiting();
  size_t lingering();

 private:
  struct impl;
  explicit Sorter(std::shared_ptr<impl> i) : impl_(std::move(i)) {}
  std::shared_ptr<impl> impl_;
};

}  // namespace vintrel::http
