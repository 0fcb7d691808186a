#include "dns/message.h"

#include <gtest/gtest.h>

#include "dns/testutil_test.h"

namespace vintrel::dns {
namespace {

using namespace testing;

std::vector<uint8_t> bytes(std::initializer_list<int> l) {
  std::vector<uint8_t> m;
  for (int b : l) m.push_back(static_cast<uint8_t>(b));
  return m;
}

// A header with one question, then the given question bytes.
std::vector<uint8_t> withQuestion(std::vector<uint8_t> q) {
  auto m = bytes({0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
  m.insert(m.end(), q.begin(), q.end());
  return m;
}

TEST(ParseQuery, Cases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    bool ok;
    std::string text;  // lower-cased name when ok
  };
  auto tail = bytes({0, 1, 0, 1});
  auto q = [&](std::vector<uint8_t> name) {
    name.insert(name.end(), tail.begin(), tail.end());
    return withQuestion(name);
  };
  std::vector<uint8_t> longName;
  for (int i = 0; i < 5; i++) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.push_back(0);
  Case cases[] = {
      {"plain name", query("Laptop.Example.NET"), true, "laptop.example.net."},
      {"root", query("."), true, "."},
      {"dot and backslash inside a label are escaped", q(bytes({3, 'a', '.', '\\', 3, 'n', 'e', 't', 0})), true,
       "a\\.\\\\.net."},
      {"bytes outside printable ASCII as \\DDD", q(bytes({2, 0, ' ', 0})), true, "\\000\\032."},
      {"shorter than a header", bytes({1, 2, 3}), false, ""},
      {"no question", bytes({0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false, ""},
      {"question cut short", withQuestion(bytes({3, 'n', 'e', 't', 0, 0, 1})), false, ""},
      {"label runs past the end", withQuestion(bytes({9, 'n', 'e', 't'})), false, ""},
      {"pointer to itself", q(bytes({0xc0, 12})), false, ""},
      {"pointer forward", q(bytes({3, 'n', 'e', 't', 0xc0, 20, 0})), false, ""},
      {"pointer into the header", q(bytes({0xc0, 2})), false, ""},
      {"pointer loop through a label", q(bytes({3, 'n', 'e', 't', 0xc0, 12})), false, ""},
      {"reserved label type", q(bytes({0x40, 'a', 0})), false, ""},
      {"name over 255 bytes", q(longName), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseQuery(c.msg);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    char buf[kMaxNameText];
    auto n = nameText(c.msg, kHeaderLen, buf, true);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), c.text);
  }
}

TEST(ParseQuery, EDNSPayloadSize) {
  EXPECT_EQ(parseQuery(query("a.example"))->udpLimit, 512u);
  EXPECT_EQ(parseQuery(ednsQuery("a.example", 1232))->udpLimit, 1232u);
  // Below 512 counts as 512.
  EXPECT_EQ(parseQuery(ednsQuery("a.example", 100))->udpLimit, 512u);
}

TEST(ARecords, CompressedAnswersAndBrokenMessages) {
  auto q = query("www.example.com");
  auto r = upstreamReply(q, {"192.0.2.1", "192.0.2.2"});
  EXPECT_EQ(addrTexts(r), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));

  // A CNAME first: its data is skipped, the A record after it counts.
  std::vector<uint8_t> c(q.begin(), q.end());
  c[2] |= 0x80;
  c[7] = 2;
  put16(c, 0xc00c);
  put16(c, 5);
  put16(c, kClassIN);
  put16(c, 0);
  put16(c, 60);
  put16(c, 4);
  c.insert(c.end(), {2, 'x', 'y', 0});
  put16(c, 0xc00c);
  put16(c, kTypeA);
  put16(c, kClassIN);
  put16(c, 0);
  put16(c, 60);
  put16(c, 4);
  c.insert(c.end(), {198, 51, 100, 7});
  EXPECT_EQ(addrTexts(c), (std::vector<std::string>{"198.51.100.7"}));

  // Record data running past the end: nothing at all.
  auto cut = r;
  cut.pop_back();
  EXPECT_TRUE(aRecords(cut).empty());
  // More records announced than present.
  auto more = r;
  more[7] = 3;
  EXPECT_TRUE(aRecords(more).empty());
}

TEST(Answers, MatchesIDAndQuestion) {
  auto q = query("www.example.com");
  auto good = upstreamReply(q, {"192.0.2.1"});
  EXPECT_TRUE(answers(q, good));

  auto otherID = good;
  otherID[1] ^= 1;
  auto notReply = good;
  notReply[2] &= 0x7f;
  auto otherName = upstreamReply(query("www.example.org"), {"192.0.2.1"});
  auto otherType = upstreamReply(query("www.example.com", 28), {});
  auto caseChanged = upstreamReply(query("WWW.Example.com"), {"192.0.2.1"});
  EXPECT_FALSE(answers(q, otherID));
  EXPECT_FALSE(answers(q, notReply));
  EXPECT_FALSE(answers(q, otherName));
  EXPECT_FALSE(answers(q, otherType));
  EXPECT_TRUE(answers(q, caseChanged));
  EXPECT_FALSE(answers(q, std::vector<uint8_t>(good.begin(), good.begin() + 5)));
}

TEST(WriteReply, FlagsRecordsAndTruncation) {
  auto q = query("LapTop.example.net");
  auto pq = *parseQuery(q);
  std::vector<netip::Addr> addrs = {*netip::Addr::parse("100.64.0.7"), *netip::Addr::parse("100.64.0.8")};
  auto r = buildReply(q, pq, ReplySpec{.flags = kFlagQR | kFlagAA, .rcode = kNoError, .addrs = addrs});
  EXPECT_EQ(r[0], 0x12);
  EXPECT_EQ(r[1], 0x34);
  EXPECT_EQ(flagsOf(r), kFlagQR | kFlagAA | kFlagRD);
  EXPECT_EQ(r[5], 1);  // one question
  EXPECT_EQ(r[7], 2);  // two answers
  // The question as sent, case kept.
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 12, r.begin() + static_cast<ptrdiff_t>(pq.questionEnd)),
            std::vector<uint8_t>(q.begin() + 12, q.end()));
  size_t a = pq.questionEnd;
  EXPECT_EQ(r[a], 0xc0);  // owner: the question's name
  EXPECT_EQ(r[a + 1], 12);
  EXPECT_EQ(r[a + 9], 60);  // TTL
  EXPECT_EQ(addrTexts(r), (std::vector<std::string>{"100.64.0.7", "100.64.0.8"}));
  EXPECT_TRUE(answers(q, r));

  // AAAA: no answers, same RCODE.
  auto q6 = query("laptop.example.net", 28);
  auto r6 = buildReply(q6, *parseQuery(q6), ReplySpec{.flags = kFlagQR | kFlagAA, .addrs = addrs});
  EXPECT_EQ(r6[7], 0);
  EXPECT_EQ(r6.size(), q6.size());

  // What doesn't fit the limit is left out, with TC set.
  auto small = buildReply(q, pq, ReplySpec{.flags = kFlagQR, .addrs = addrs, .limit = pq.questionEnd + 16});
  EXPECT_EQ(small[7], 1);
  EXPECT_TRUE(flagsOf(small) & kFlagTC);
}

TEST(FitUDP, CutsToHeaderAndQuestion) {
  auto q = query("big.example.com");
  std::vector<std::string> many(100, "192.0.2.1");
  auto r = upstreamReply(q, many);
  EXPECT_EQ(fitUDP(r, 4096), r);
  auto cut = fitUDP(r, 512);
  EXPECT_EQ(cut.size(), q.size());
  EXPECT_TRUE(flagsOf(cut) & kFlagTC);
  EXPECT_EQ(cut[7], 0);
  EXPECT_TRUE(answers(q, cut));
}

}  // namespace
}  // namespace vintrel::dns
