#include "daemon/clip_inbox.h"

#include <future>

#include <gtest/gtest.h>

#include "daemon/peer_port.h"

namespace vintrel::daemon {
namespace {

using namespace std::chrono_literals;

TEST(PeerPort, WhoseConnectionTable) {
  struct Case {
    const char* name;
    std::string first;
    portOwner owner;
  } cases[] = {
      {"a drop", "POST /drop/v0 HTTP/1.1\r\nHost: x\r\n", portOwner::service},
      {"a copy", "POST /clip/v0 HTTP/1.1\r\n", portOwner::service},
      {"a copy with a query", "POST /clip/v0?x=1 HTTP/1.1\r\n", portOwner::service},
      {"another method on the service's path", "GET /drop/v0 HTTP/1.1\r\n", portOwner::service},
      {"a bare line end", "POST /drop/v0 HTTP/1.1\n", portOwner::service},
      {"the remote desktop's page", "GET / HTTP/1.1\r\n", portOwner::app},
      {"a path that only begins like the service's", "GET /drop/v0/x HTTP/1.1\r\n", portOwner::app},
      {"a viewer's upgrade", "GET /remote/v0/ws HTTP/1.1\r\nUpgrade: websocket\r\n", portOwner::app},
      {"TLS", std::string("\x16\x03\x01\x02\x00\x01", 6), portOwner::app},
      {"a line without a target", "HELLO\r\n", portOwner::app},
      {"nothing yet", "", portOwner::undecided},
      {"half a line", "POST /dro", portOwner::undecided},
      {"a line that never ends", std::string(kPeerSniffBytes, 'a'), portOwner::app},
  };
  for (const auto& c : cases) EXPECT_EQ(whoseConnection(c.first), c.owner) << c.name;
}

TEST(ClipInbox, CopyTimeOnThisClock) {
  const int64_t now = 1'700'000'000'000;
  const int64_t hour = 3'600'000;
  struct Case {
    const char* name;
    int64_t at, sent, want;
  } cases[] = {
      {"clocks agree, sent 2 s after the copy", now - 2500, now - 500, now - 2000},
      {"sender an hour ahead", now + hour - 2500, now + hour - 500, now - 2000},
      {"sent before it was made", now - 500, now - 2500, now},
      {"no sent", now - 2500, 0, now},
      {"no at", 0, now, now},
  };
  for (const auto& c : cases) EXPECT_EQ(localCopyTime(now, c.at, c.sent), c.want) << c.name;
}

ClipCopy copyOf(std::string text, int64_t at, std::string from = "beta") {
  ClipCopy c;
  c.text = std::move(text);
  c.at = at;
  c.from = std::move(from);
  return c;
}

int64_t msOf(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TEST(ClipInbox, KeepsTheNewestCopyForAnHour) {
  base::FakeClock clock;
  clipStore in;
  auto bg = base::Context::background();
  int64_t now = msOf(clock.now());
  EXPECT_FALSE(in.next(bg, clock, 0, 0s)) << "nothing yet";

  auto a = copyOf("first", now - 10);
  ASSERT_TRUE(in.keep(a, clock));
  auto older = copyOf("older", now - 20);
  EXPECT_FALSE(in.keep(older, clock)) << "an older copy never replaces a newer one";
  auto got = in.next(bg, clock, 0, 0s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "first");
  EXPECT_EQ(got->seq, a.seq);
  EXPECT_FALSE(in.next(bg, clock, a.seq, 0s)) << "nothing after the one seen";
  // The same text copied again is news: the clipboard it goes to may hold
  // another copy since.
  auto same = copyOf("first", now - 5);
  ASSERT_TRUE(in.keep(same, clock)) << "the same text copied again is a new copy";
  EXPECT_GT(same.seq, a.seq);
  got = in.next(bg, clock, a.seq, 0s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "first");
  EXPECT_EQ(got->seq, same.seq);

  clock.advance(kClipKeep);
  EXPECT_FALSE(in.next(bg, clock, 0, 0s)) << "gone after an hour";
}

// A sender's copies are ordered by when it made them: a later one whose
// trip was shorter than the one before still wins, and its time here comes
// after that one's. Across senders, and for a copy its sender says it made
// earlier, the time here decides.
TEST(ClipInbox, OneSendersCopiesKeepTheirOrder) {
  base::FakeClock clock;
  auto bg = base::Context::background();
  int64_t now = msOf(clock.now());
  auto from = [](std::string text, int64_t here, int64_t senderAt, std::string who = "beta") {
    auto c = copyOf(std::move(text), here, std::move(who));
    c.senderAt = senderAt;
    return c;
  };
  struct Case {
    const char* name;
    ClipCopy second;
    bool kept;
    int64_t at;  // the newest copy's time here afterwards
  } cases[] = {
      {"made later, came sooner", from("later", now - 30, 1001), true, now - 19},
      {"made in the same millisecond", from("same", now - 20, 1000), false, now - 20},
      {"made earlier, older here", from("earlier", now - 30, 999), false, now - 20},
      {"its clock set back: newer here wins", from("after the step", now - 5, 10), true, now - 5},
      {"made later, far later here", from("much later", now, 1500), true, now},
      {"another sender, older here", from("gamma's", now - 30, 5000, "gamma"), false, now - 20},
      {"another sender, newer here", from("gamma's", now - 10, 1, "gamma"), true, now - 10},
      {"no time of its sender", from("unsaid", now - 30, 0), false, now - 20},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clipStore in;
    auto first = from("first", now - 20, 1000);
    ASSERT_TRUE(in.keep(first, clock));
    EXPECT_EQ(in.keep(c.second, clock), c.kept);
    auto got = in.next(bg, clock, 0, 0s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, c.kept ? c.second.text : "first");
    EXPECT_EQ(got->at, c.at);
  }
}

TEST(ClipInbox, AWaitEndsWithTheNextCopy) {
  base::FakeClock clock;
  clipStore in;
  auto bg = base::Context::background();
  auto first = copyOf("first", msOf(clock.now()));
  ASSERT_TRUE(in.keep(first, clock));

  auto waiting = std::async(std::launch::async, [&] { return in.next(bg, clock, first.seq, 45s); });
  ASSERT_TRUE(clock.waitForSleepers(1, 10s));
  auto second = copyOf("second", msOf(clock.now()) + 1);
  ASSERT_TRUE(in.keep(second, clock));
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "second");

  // The wait's end: nothing came.
  auto empty = std::async(std::launch::async, [&] { return in.next(bg, clock, second.seq, 45s); });
  ASSERT_TRUE(clock.waitForSleepers(1, 10s));
  clock.advance(45s);
  EXPECT_FALSE(empty.get());

  // A request that goes away ends its wait.
  auto [ctx, cancel] = base::withCancel(bg);
  auto gone = std::async(std::launch::async, [&, ctx = ctx] { return in.next(ctx, clock, second.seq, 45s); });
  ASSERT_TRUE(clock.waitForSleepers(1, 10s));
  cancel();
  EXPECT_FALSE(gone.get());
}

DropNote noteFor(uint32_t uid, std::string name) {
  DropNote n;
  n.uid = uid;
  n.name = name;
  n.from = "beta";
  n.path = "/home/u/Velmora Drops/" + name;
  n.size = 5;
  return n;
}

// The app of the file's user takes it and shows the notification; when no
// app takes it in time the service shows it, and an app that takes it
// later hears so. Either way there is one notification.
TEST(DropFeed, OneNotificationWhoeverShowsIt) {
  base::FakeClock clock;
  dropFeed feed;
  auto bg = base::Context::background();
  EXPECT_EQ(feed.last(), 0u);

  // An app waits for uid 1000's files when one arrives: it takes it.
  auto waiting = std::async(std::launch::async, [&] { return feed.next(bg, clock, 1000, 0, 45s); });
  ASSERT_TRUE(clock.waitForSleepers(1, 10s));
  uint64_t first = feed.add(noteFor(1000, "a.txt"));
  auto [got, last] = waiting.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, first);
  EXPECT_EQ(got[0].path, "/home/u/Velmora Drops/a.txt");
  EXPECT_FALSE(got[0].notified);
  EXPECT_EQ(last, first);
  EXPECT_FALSE(feed.unclaimed(bg, clock, first, kDropAppTakes)) << "the app shows it";

  // No app takes the next: the service shows it after its wait.
  uint64_t second = feed.add(noteFor(1000, "b.txt"));
  auto service = std::async(std::launch::async, [&] { return feed.unclaimed(bg, clock, second, kDropAppTakes); });
  ASSERT_TRUE(clock.waitForSleepers(1, 10s));
  clock.advance(kDropAppTakes);
  EXPECT_TRUE(service.get());
  auto [later, last2] = feed.next(bg, clock, 1000, first, 0s);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].name, "b.txt");
  EXPECT_TRUE(later[0].notified) << "the app only tells its page";
  EXPECT_EQ(last2, second);

  // Another user's file is never handed to this user's app, and leaves
  // nothing for it to wait for.
  uint64_t other = feed.add(noteFor(0, "root.txt"));
  auto [none, last3] = feed.next(bg, clock, 1000, second, 0s);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(last3, other) << "the newest seq of all, so the app moves past it";
  auto [roots, _] = feed.next(bg, clock, 0, second, 0s);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].name, "root.txt");

  // Only the newest files are remembered.
  for (size_t i = 0; i < kDropNotesKept + 5; i++) feed.add(noteFor(1000, "many.txt"));
  auto [kept, __] = feed.next(bg, clock, 1000, 0, 0s);
  EXPECT_EQ(kept.size(), kDropNotesKept);
}

}  // namespace
}  // namespace vintrel::daemon
