#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/shares.h"
#include "http/socket.h"
#include "http/sorter.h"

namespace vintrel::http {

namespace {

// What a lingering connection may still send before it is closed anyway.
constexpr size_t kLingerBytes = 64 << 10;
// A listener that finds no descriptor left (the process's limit) rests
// this long before it accepts again, rather than spin.
constexpr auto kAcceptRest = 50ms;
constexpr uint64_t kStopID = 0;
constexpr uint64_t kWakeID = 1;
// At close, how long the ends of the connections held may take to reach
// their peers.
constexpr auto kEndsWait = 1s;

using steady = std::chrono::steady_clock;

int msUntil(steady::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - steady::now()).count();
  return int(std::clamp<int64_t>(left, 0, 60'000));
}

}  // namespace

struct Sorter::impl {
  struct conn {
    uint64_t id;
    int fd;
    std::string source;
    bool own;
    bool lingering;
    steady::time_point until;
  };
  struct listener {
    int fd;
    std::function<std::string(const sockaddr_storage&)> sourceOf;
    std::optional<steady::time_point> resting;
  };
  using slot = std::list<conn>::iterator;

  Options o;
  base::Fd ep;
  base::EventFd stop;
  // Set when a connection comes to a list that was empty: the thread then
  // waits for a deadline it didn't know.
  base::EventFd wake;
  std::thread thread;
  std::mutex mu;
  bool closed = false;  // guarded by mu, as is everything below
  uint64_t nextID = kWakeID + 1;
  std::list<conn> waiting, lingering;  // oldest first: their deadlines in order
  std::map<uint64_t, slot> conns;
  std::map<uint64_t, listener> listeners;

  ~impl() {
    for (auto* l : {&waiting, &lingering})
      for (auto& c : *l) ::close(c.fd);
    for (auto& [id, l] : listeners) ::close(l.fd);
  }

  void watchLocked(uint64_t id, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev);
  }

  // Forgets the connection; closes it unless keep.
  void dropLocked(slot c, bool keep = false) {
    ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, c->fd, nullptr);
    if (!keep) {
      detail::takeUnread(c->fd, kLingerBytes);
      ::close(c->fd);
    }
    conns.erase(c->id);
    (c->lingering ? lingering : waiting).erase(c);
  }

  size_t heldLocked(const std::string& source) const {
    return size_t(std::ranges::count_if(waiting, [&](const conn& c) { return c.source == source; }));
  }
  size_t heldByLocked(bool own) const {
    return size_t(std::ranges::count_if(waiting, [&](const conn& c) { return c.own == own; }));
  }

  // Closes, among the waiting connections of class own (either class when
  // unset), the oldest of the source holding the most, when it holds at
  // least two more than source; whether it did.
  bool evictLocked(const std::string& source, std::optional<bool> own) {
    std::map<std::string, size_t> count;
    for (const auto& c : waiting)
      if (!own || c.own == *own) count[c.source]++;
    // The newcomer's own share counts across both classes.
    count[source] = heldLocked(source);
    auto most = base::overShare(count, source);
    if (!most) return false;
    for (auto c = waiting.begin(); c != waiting.end(); ++c) {
      if (c->source != *most || (own && c->own != *own)) continue;
      dropLocked(c);
      return true;
    }
    return false;
  }

  bool placeLocked(const std::string& source, bool own) {
    if (o.perSource && heldLocked(source) >= o.perSource) return false;
    if (o.own && !own && o.othersMost && heldByLocked(false) >= o.othersMost && !evictLocked(source, false))
      return false;
    return waiting.size() < o.most || evictLocked(source, std::nullopt);
  }

  // What came so far, looked at: empty when nothing did (or it failed).
  std::string peekAt(int fd) {
    std::string buf(o.peek, '\0');
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }

  void add(int fd, const std::string& source) {
    const bool own = !o.own || o.own(source);
    std::string first = peekAt(fd);
    int owner = first.empty() ? -1 : o.decide(first);
    if (owner >= 0) return o.deliver(fd, owner, source);
    {
      std::lock_guard l(mu);
      if (closed) {
        ::close(fd);
        return;
      }
      if (placeLocked(source, own)) {
        uint64_t id = nextID++;
        if (waiting.empty()) wake.set();
        waiting.push_back(conn{id, fd, source, own, false, steady::now() + o.wait});
        conns.emplace(id, std::prev(waiting.end()));
        wakeOnMoreThan(fd, first.size());
        watchLocked(id, fd, EPOLLIN | EPOLLRDHUP);
        return;
      }
    }
    std::string text = o.refusal ? o.refusal(first) : std::string();
    if (text.empty()) {
      ::close(fd);
    } else {
      answer(fd, text);
    }
  }

  // Readiness only once more than n bytes are there.
  static void wakeOnMoreThan(int fd, size_t n) {
    int more = int(n) + 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &more, sizeof more);
  }

  void answer(int fd, std::string_view text) {
    if (!detail::sendLastWords(fd, text)) {
      ::close(fd);
      return;
    }
    std::lock_guard l(mu);
    if (closed) {
      ::close(fd);
      return;
    }
    if (lingering.size() >= o.lingerMost) dropLocked(lingering.begin());
    uint64_t id = nextID++;
    if (lingering.empty()) wake.set();
    lingering.push_back(conn{id, fd, "", true, true, steady::now() + o.linger});
    conns.emplace(id, std::prev(lingering.end()));
    watchLocked(id, fd, EPOLLIN | EPOLLRDHUP);
  }

  // A waiting connection has news: its owner, or its end.
  void ready(uint64_t id, uint32_t events) {
    std::optional<std::pair<int, int>> decided;  // fd, owner
    std::string source;
    {
      std::lock_guard l(mu);
      auto it = conns.find(id);
      if (it == conns.end()) return;
      slot c = it->second;
      if (c->lingering) return drainLocked(c);
      std::string first(o.peek, '\0');
      ssize_t n = ::recv(c->fd, first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && !(events & (EPOLLHUP | EPOLLERR))) return;
      if (n <= 0) return dropLocked(c);
      first.resize(size_t(n));
      int owner = o.decide(first);
      if (owner < 0) {
        // Nothing more will come, or all it may send was looked at.
        if (first.size() >= o.peek || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return dropLocked(c);
        return wakeOnMoreThan(c->fd, first.size());
      }
      wakeOnMoreThan(c->fd, 0);
      decided = {c->fd, owner};
      source = std::move(c->source);
      dropLocked(c, true);
    }
    o.deliver(decided->first, decided->second, source);
  }

  // Takes in what a lingering connection sends; closes it at its end.
  void drainLocked(slot c) {
    char buf[4096];
    size_t got = 0;
    for (;;) {
      ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0 || (got += size_t(n)) > kLingerBytes) return dropLocked(c);
    }
  }

  void acceptFrom(uint64_t id) {
    for (int i = 0; i < 64; i++) {
      int lfd;
      std::function<std::string(const sockaddr_storage&)> sourceOf;
      {
        std::lock_guard l(mu);
        auto it = listeners.find(id);
        if (it == listeners.end() || it->second.resting) return;
        lfd = it->second.fd;
        sourceOf = it->second.sourceOf;
      }
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      int c = ::accept4(lfd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) rest(id);
        return;
      }
      add(c, sourceOf ? sourceOf(from) : std::string());
    }
  }

  void rest(uint64_t id) {
    std::lock_guard l(mu);
    auto it = listeners.find(id);
    if (it == listeners.end()) return;
    it->second.resting = steady::now() + kAcceptRest;
    epoll_event ev{};
    ev.data.u64 = id;
    ::epoll_ctl(ep.get(), EPOLL_CTL_MOD, it->second.fd, &ev);
  }

  // Ends what waited or lingered past its time, wakes rested listeners;
  // how long until the next of these.
  int expire() {
    std::lock_guard l(mu);
    auto now = steady::now();
    for (auto* list : {&waiting, &lingering})
      while (!list->empty() && list->front().until <= now) dropLocked(list->begin());
    std::optional<steady::time_point> next;
    auto sooner = [&](steady::time_point t) {
      if (!next || t < *next) next = t;
    };
    for (auto& [id, li] : listeners) {
      if (!li.resting) continue;
      if (*li.resting <= now) {
        li.resting.reset();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        ::epoll_ctl(ep.get(), EPOLL_CTL_MOD, li.fd, &ev);
      } else {
        sooner(*li.resting);
      }
    }
    for (auto* list : {&waiting, &lingering})
      if (!list->empty()) sooner(list->front().until);
    return next ? msUntil(*next) : -1;
  }

  void run() {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(ep.get(), evs, 64, expire());
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; i++) {
        uint64_t id = evs[i].data.u64;
        if (id == kStopID) return;
        if (id == kWakeID) {
          wake.clear();
          continue;
        }
        bool isListener;
        {
          std::lock_guard l(mu);
          isListener = listeners.contains(id);
        }
        if (isListener) {
          acceptFrom(id);
        } else {
          ready(id, evs[i].events);
        }
      }
    }
  }
};

base::Result<std::unique_ptr<Sorter>> Sorter::start(Options o) {
  auto i = std::make_shared<impl>();
  i->o = std::move(o);
  i->ep.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!i->ep.open()) return base::fail(base::sysError("epoll", errno));
  if (!i->stop.open() || !i->wake.open()) return base::fail(base::sysError("eventfd", errno));
  i->watchLocked(kStopID, i->stop.fd(), EPOLLIN);
  i->watchLocked(kWakeID, i->wake.fd(), EPOLLIN);
  try {
    i->thread = std::thread([p = i.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return base::failf("no thread to sort connections: {}", e.what());
  }
  return std::unique_ptr<Sorter>(new Sorter(std::move(i)));
}

Sorter::~Sorter() { close(); }

void Sorter::add(int fd, const std::string& source) { impl_->add(fd, source); }

void Sorter::listen(int fd, std::function<std::string(const sockaddr_storage& peer)> sourceOf) {
  std::lock_guard l(impl_->mu);
  if (impl_->closed) {
    ::close(fd);
    return;
  }
  // Accepting goes on until none is left, and never waits for the next.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  uint64_t id = impl_->nextID++;
  impl_->listeners.emplace(id, impl::listener{fd, std::move(sourceOf), std::nullopt});
  impl_->watchLocked(id, fd, EPOLLIN);
}

void Sorter::answer(int fd, std::string_view text) { impl_->answer(fd, text); }

void Sorter::close() {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  impl_->stop.set();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard l(impl_->mu);
  for (auto& [id, li] : impl_->listeners) ::close(li.fd);
  impl_->listeners.clear();
  // Their ends go out before close() returns (the way to the peers may go
  // next), and only then are they closed.
  std::vector<int> ending;
  for (auto& c : impl_->waiting) {
    ::shutdown(c.fd, SHUT_WR);
    ending.push_back(c.fd);
  }
  for (auto& c : impl_->lingering) ending.push_back(c.fd);
  detail::awaitSent(ending, kEndsWait);
  while (!impl_->waiting.empty()) impl_->dropLocked(impl_->waiting.begin());
  while (!impl_->lingering.empty()) impl_->dropLocked(impl_->lingering.begin());
}

size_t Sorter::waiting() {
  std::lock_guard l(impl_->mu);
  return impl_->waiting.size();
}

size_t Sorter::lingering() {
  std::lock_guard l(impl_->mu);
  return impl_->lingering.size();
}

}  // namespace vintrel::http
