#include "filter/reply_table.h"

#include <thread>

#include <gtest/gtest.h>

namespace vintrel::filter {
namespace {

using namespace std::chrono_literals;

const replyTable::time t0{std::chrono::hours(1000)};

TEST(ReplyTable, AnswersLiveUntilFiveMinutesAfterTheLastPacket) {
  replyTable t(64);
  flow f{kProtoUDP, 1, 5000, 2, 53};
  EXPECT_EQ(t.answer(f, t0), origin::none);
  t.note(f, t0);
  EXPECT_EQ(t.answer(f, t0 + 4min), origin::own);          // and refreshed
  EXPECT_EQ(t.answer(f, t0 + 8min + 59s), origin::own);    // 4m59s after the answer
  EXPECT_EQ(t.answer(f, t0 + 13min + 59s), origin::none);  // 5 minutes after it
  // Another connection of the same hosts is another entry.
  t.note(f, t0 + 20min);
  EXPECT_EQ(t.answer(flow{kProtoUDP, 1, 5001, 2, 53}, t0 + 20min), origin::none);
  EXPECT_EQ(t.answer(flow{kProtoTCP, 1, 5000, 2, 53}, t0 + 20min), origin::none);
  // An outbound packet refreshes too.
  t.note(f, t0 + 24min);
  EXPECT_EQ(t.answer(f, t0 + 28min), origin::own);
}

TEST(ReplyTable, AFloodOfConnectionsStaysInItsSlots) {
  replyTable t(1024);
  for (uint32_t i = 0; i < 100000; i++) t.note(flow{kProtoTCP, 1, uint16_t(i), 2 + (i >> 16), 80}, t0 + i * 1us);
  EXPECT_LE(t.live(t0 + 1s), 1024u);
  // The newest ones are there.
  EXPECT_EQ(t.answer(flow{kProtoTCP, 1, uint16_t(99999), 2 + (99999 >> 16), 80}, t0 + 1s), origin::own);
  // Expired entries are not counted and their slots are taken again.
  EXPECT_EQ(t.live(t0 + 10min), 0u);
  t.note(flow{kProtoUDP, 9, 9, 9, 9}, t0 + 10min);
  EXPECT_EQ(t.answer(flow{kProtoUDP, 9, 9, 9, 9}, t0 + 10min), origin::own);
}

// Connections this side answers (a peer's flood of new ones, all from one
// address) take free slots and each other's, never those of connections this
// side opened; those go only when they expire or to another of this side's.
TEST(ReplyTable, AnswersNeverPushOutConnectionsThisSideOpened) {
  replyTable t(kTrackBucket);  // one bucket
  auto own = [](uint16_t port) { return flow{kProtoTCP, 1, port, 2, 443}; };
  auto answer = [](uint16_t port) { return flow{kProtoTCP, 1, 22, 9, port}; };
  t.note(own(1), t0);
  for (uint32_t i = 0; i < 100000; i++) t.note(answer(uint16_t(i)), t0 + 1s + i * 1ms, origin::ruled);
  auto t1 = t0 + 4min;
  EXPECT_EQ(t.answer(own(1), t1), origin::own);
  EXPECT_EQ(t.answer(answer(uint16_t(99999)), t1), origin::ruled);  // the newest answers hold the rest
  EXPECT_EQ(t.answer(answer(uint16_t(99992)), t1), origin::none);
  EXPECT_EQ(t.live(t1), kTrackBucket);

  // This side's new connections push out answers first, the longest idle
  // first, though own(1) was seen before any of them.
  for (uint16_t p = 2; p <= kTrackBucket; p++) t.note(own(p), t1 + p * 1s);
  auto t2 = t1 + 1min;
  for (uint16_t p = 1; p <= kTrackBucket; p++) EXPECT_EQ(t.answer(own(p), t2), origin::own) << p;
  // With every slot held by this side, an answer gets none; another
  // connection of this side's takes the slot idle longest.
  t.note(answer(1), t2 + 1s, origin::ruled);
  EXPECT_EQ(t.answer(answer(1), t2 + 1s), origin::none);
  t.note(own(2), t2 + 2s);  // own(2) is now the most recent
  t.note(own(100), t2 + 3s);
  EXPECT_EQ(t.answer(own(100), t2 + 3s), origin::own);
  EXPECT_EQ(t.live(t2 + 3s), kTrackBucket);
  EXPECT_EQ(t.answer(own(2), t2 + 3s), origin::own);

  // An expired entry of this side's is free for anyone.
  auto t3 = t2 + 3s + kReplyIdle;
  t.note(answer(2), t3, origin::ruled);
  EXPECT_EQ(t.answer(answer(2), t3), origin::ruled);
}

// Both directions use the table at once (run under the thread sanitizer).
TEST(ReplyTable, NotesAndAnswersConcurrently) {
  replyTable t(256);
  std::atomic<bool> stop{false};
  std::jthread out([&] {
    for (uint32_t i = 0; !stop; i++) t.note(flow{kProtoTCP, 1, uint16_t(i % 4096), 2, 80}, t0);
  });
  size_t hits = 0;
  for (int i = 0; i < 200000; i++) hits += t.answer(flow{kProtoTCP, 1, uint16_t(i % 4096), 2, 80}, t0) != origin::none;
  stop = true;
  EXPECT_LE(t.live(t0), 256u);
  (void)hits;
}

}  // namespace
}  // namespace vintrel::filter
