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
  EXPECT_FALSE(t.answer(f, t0));
  t.note(f, t0);
  EXPECT_TRUE(t.answer(f, t0 + 4min));            // and refreshed
  EXPECT_TRUE(t.answer(f, t0 + 8min + 59s));      // 4m59s after the answer
  EXPECT_FALSE(t.answer(f, t0 + 13min + 59s));    // 5 minutes after it
  // Another connection of the same hosts is another entry.
  t.note(f, t0 + 20min);
  EXPECT_FALSE(t.answer(flow{kProtoUDP, 1, 5001, 2, 53}, t0 + 20min));
  EXPECT_FALSE(t.answer(flow{kProtoTCP, 1, 5000, 2, 53}, t0 + 20min));
  // An outbound packet refreshes too.
  t.note(f, t0 + 24min);
  EXPECT_TRUE(t.answer(f, t0 + 28min));
}

TEST(ReplyTable, AFloodOfConnectionsStaysInItsSlots) {
  replyTable t(1024);
  for (uint32_t i = 0; i < 100000; i++) t.note(flow{kProtoTCP, 1, uint16_t(i), 2 + (i >> 16), 80}, t0 + i * 1us);
  EXPECT_LE(t.live(t0 + 1s), 1024u);
  // The newest ones are there.
  EXPECT_TRUE(t.answer(flow{kProtoTCP, 1, uint16_t(99999), 2 + (99999 >> 16), 80}, t0 + 1s));
  // Expired entries are not counted and their slots are taken again.
  EXPECT_EQ(t.live(t0 + 10min), 0u);
  t.note(flow{kProtoUDP, 9, 9, 9, 9}, t0 + 10min);
  EXPECT_TRUE(t.answer(flow{kProtoUDP, 9, 9, 9, 9}, t0 + 10min));
}

// Both directions use the table at once (run under the thread sanitizer).
TEST(ReplyTable, NotesAndAnswersConcurrently) {
  replyTable t(256);
  std::atomic<bool> stop{false};
  std::jthread out([&] {
    for (uint32_t i = 0; !stop; i++) t.note(flow{kProtoTCP, 1, uint16_t(i % 4096), 2, 80}, t0);
  });
  size_t hits = 0;
  for (int i = 0; i < 200000; i++) hits += t.answer(flow{kProtoTCP, 1, uint16_t(i % 4096), 2, 80}, t0);
  stop = true;
  EXPECT_LE(t.live(t0), 256u);
  (void)hits;
}

}  // namespace
}  // namespace vintrel::filter
