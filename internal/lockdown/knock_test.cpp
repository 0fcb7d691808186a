#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "lockdown/key.h"
#include "lockdown/verifier.h"

namespace vintrel::lockdown {
namespace {

using namespace std::chrono_literals;

Key testKey(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

netip::Addr addr(std::string_view s) { return *netip::Addr::parse(s); }

const base::SysTime kNow = base::SysTime(std::chrono::seconds(1'700'000'000));

TEST(EmergencyKey, TextForm) {
  Key k = testKey(1);
  std::string text = FormatKey(k);
  ASSERT_EQ(text.size(), 69u);
  EXPECT_TRUE(text.starts_with("vmk_"));
  std::string body = text.substr(4);
  EXPECT_EQ(std::count(body.begin(), body.end(), '-'), 10);
  for (size_t at = 0; at < body.size(); at += 6) {
    std::string group = body.substr(at, 5);
    EXPECT_EQ(group.size(), 5u);
    for (char c : group) EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c)) || (c >= '2' && c <= '7')) << group;
  }
  EXPECT_EQ(ParseKey(text), k);

  std::string lower = "vmk_" + body;
  std::transform(lower.begin() + 4, lower.end(), lower.begin() + 4, [](unsigned char c) { return char(std::tolower(c)); });
  std::string blanks = text;
  std::replace(blanks.begin(), blanks.end(), '-', ' ');
  std::string bare = text;
  std::erase(bare, '-');
  std::string changed = text;
  changed[6] = changed[6] == 'A' ? 'B' : 'A';
  std::string lastChanged = text;
  lastChanged.back() = 'B';  // its last bits no longer zero
  std::string zero = text;
  zero[11] = '0';
  std::string one = text;
  one[16] = '1';
  std::string oneShort = text;
  oneShort.erase(12, 1);

  // A mistyped key is told what is wrong with it.
  const std::string notAKey = "that isn't an emergency key (they start with vmk_); check it for typos";
  const std::string typo =
      "the emergency key has a typo: its letters and digits don't match its built-in check; compare it with the key "
      "you wrote down";
  auto holds = [](std::string c, int group, std::string hint) {
    return "the emergency key holds \"" + c + "\" in group " + std::to_string(group) +
           ", which no key does: keys use only the letters A to Z and the digits 2 to 7" + hint +
           "; check it for typos";
  };
  auto shortBy = [](int n) {
    return "the emergency key is too short: it has " + std::to_string(n) +
           " of its 55 letters and digits (a group or a character is missing); check it for typos";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"prefix in capitals", "VMK_" + body, ""},
      {"body in lower case", lower, ""},
      {"blanks instead of hyphens", blanks, ""},
      {"no separators", bare, ""},
      {"white space around", " \t" + text + "\n ", ""},
      {"no prefix", body, notAKey},
      {"empty", "", notAKey},
      {"one character changed", changed, typo},
      {"last character changed", lastChanged, typo},
      {"a zero for an O", zero, holds("0", 2, " (the letter O?)")},
      {"a one for an I", one, holds("1", 3, " (the letter I or L?)")},
      {"a sign no key has", "vmk_" + body.substr(0, 20) + "!" + body.substr(21), holds("!", 4, "")},
      {"a character missing", oneShort, shortBy(54)},
      {"a group missing", text.substr(0, text.size() - 6), shortBy(50)},
      {"prefix only", "vmk_", shortBy(0)},
      {"a group added", text + "-AAAAA",
       "the emergency key is too long: it has 60 letters and digits where a key has 55 (a group or a character too "
       "many); check it for typos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseKey(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, k);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrNotAKey));
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Knock, Layout) {
  Key k = testKey(2);
  Knock a = MakeKnock(k, kNow, addr("203.0.113.5"));
  EXPECT_EQ(a[0], 2);
  uint64_t t = 0;
  for (int i = 0; i < 8; i++) t = t << 8 | a[1 + i];
  EXPECT_EQ(t, 1'700'000'000u);
  EXPECT_EQ(a[25], 0);
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 5};
  EXPECT_TRUE(std::equal(a.begin() + 26, a.begin() + 42, mapped));
  auto mac = knockMAC(k, std::span(a).first(42));
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), a.begin() + 42));

  Knock any = MakeKnock(k, kNow, netip::Addr());
  EXPECT_EQ(any[25], 1);
  EXPECT_TRUE(std::all_of(any.begin() + 26, any.begin() + 42, [](uint8_t b) { return b == 0; }));
  // A new nonce for every packet.
  EXPECT_FALSE(std::equal(a.begin() + 9, a.begin() + 25, any.begin() + 9));
}

// A knock that is good except for what the case changes.
Knock resigned(const Key& k, Knock p) {
  auto mac = knockMAC(k, std::span(p).first(42));
  std::copy(mac.begin(), mac.end(), p.begin() + 42);
  return p;
}

TEST(Verifier, Check) {
  Key k = testKey(3);
  const auto from = kNow - 1s;
  auto bound = [&](std::string_view a, base::SysTime t = kNow) { return MakeKnock(k, t, addr(a)); };
  Knock mode2 = bound("203.0.113.5");
  mode2[25] = 2;
  mode2 = resigned(k, mode2);
  Knock badSigAndTime = bound("203.0.113.5", kNow - 1h);
  badSigAndTime[50] ^= 1;
  Knock otherFormat = bound("203.0.113.5");
  otherFormat[0] = 1;
  std::vector<uint8_t> short73(73, 2), long75(75, 2);

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::string source;
    base::SysTime now;
    const base::Sentinel* want;  // nullptr: accepted
  };
  auto v = [](const Knock& p) { return std::vector<uint8_t>(p.begin(), p.end()); };
  const Case cases[] = {
      {"bound to the source", v(bound("203.0.113.5")), "203.0.113.5", kNow, nullptr},
      {"bound, source as IPv4-mapped IPv6", v(bound("203.0.113.5")), "::ffff:203.0.113.5", kNow, nullptr},
      {"bound to another address", v(bound("203.0.113.5")), "203.0.113.6", kNow, &ErrKnockAddress},
      {"bound to IPv6", v(bound("2001:db8::7")), "2001:db8::7", kNow, nullptr},
      {"any source", v(MakeKnock(k, kNow, netip::Addr())), "198.51.100.1", kNow, nullptr},
      {"90 s behind passes", v(bound("203.0.113.5", kNow - 90s)), "203.0.113.5", kNow, nullptr},
      {"90 s ahead passes", v(bound("203.0.113.5", kNow + 90s)), "203.0.113.5", kNow, nullptr},
      {"91 s behind", v(bound("203.0.113.5", kNow - 91s)), "203.0.113.5", kNow, &ErrKnockTime},
      {"91 s ahead", v(bound("203.0.113.5", kNow + 91s)), "203.0.113.5", kNow, &ErrKnockTime},
      {"another key", v(MakeKnock(testKey(9), kNow, addr("203.0.113.5"))), "203.0.113.5", kNow, &ErrKnockSignature},
      {"bad signature is found before a bad time", v(badSigAndTime), "203.0.113.5", kNow, &ErrKnockSignature},
      {"73 bytes", short73, "203.0.113.5", kNow, &ErrNotKnock},
      {"75 bytes", long75, "203.0.113.5", kNow, &ErrNotKnock},
      {"format byte not 2", v(otherFormat), "203.0.113.5", kNow, &ErrNotKnock},
      {"signed, timely, source mode 2", v(mode2), "203.0.113.5", kNow, &ErrNotKnock},
  };
  for (const auto& c : cases) {
    Verifier ver(k, from);
    auto r = ver.Check(c.packet, addr(c.source), c.now);
    if (!c.want) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(ver.nonces(), 1u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
      EXPECT_EQ(ver.nonces(), 0u) << c.name << ": a refused knock is not remembered";
    }
  }
}

TEST(Verifier, ReplayWaitAndKeyChange) {
  Key k = testKey(4);
  Verifier v(k, kNow + 3min);
  Knock p = MakeKnock(k, kNow, addr("203.0.113.5"));
  auto early = v.Check(p, addr("203.0.113.5"), kNow);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(ErrKnockTooSoon));
  EXPECT_EQ(early.error().message(),
            "knocks aren't taken in the first 3 minutes after the service starts or lockdown is turned on");

  const auto later = kNow + 3min;
  Knock q = MakeKnock(k, later, addr("203.0.113.5"));
  EXPECT_TRUE(v.Check(q, addr("203.0.113.5"), later));
  auto again = v.Check(q, addr("203.0.113.5"), later + 1s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrKnockReplay));

  // A new key: knocks of the old one fail, the wait and the memory stay.
  Key k2 = testKey(5);
  v.SetKey(k2);
  EXPECT_TRUE(v.Check(MakeKnock(k, later, netip::Addr()), addr("198.51.100.1"), later)
                  .error()
                  .is(ErrKnockSignature));
  EXPECT_TRUE(v.Check(MakeKnock(k2, later, netip::Addr()), addr("198.51.100.1"), later));
  EXPECT_EQ(v.from(), kNow + 3min);
  EXPECT_EQ(v.nonces(), 2u);
}

TEST(Verifier, NonceMemoryIsPrunedPastAThousand) {
  Key k = testKey(6);
  Verifier v(k, kNow - 1h);
  for (int i = 0; i < 1001; i++) ASSERT_TRUE(v.Check(MakeKnock(k, kNow, netip::Addr()), addr("198.51.100.1"), kNow));
  EXPECT_EQ(v.nonces(), 1001u);
  // Eleven minutes on, the next check drops every older nonce.
  const auto later = kNow + 11min;
  ASSERT_TRUE(v.Check(MakeKnock(k, later, netip::Addr()), addr("198.51.100.1"), later));
  EXPECT_EQ(v.nonces(), 1u);
}

TEST(Verifier, ShouldLog) {
  Verifier v(testKey(7), kNow);
  // Three per source within 60 s of its first.
  EXPECT_TRUE(v.ShouldLog(addr("198.51.100.1"), kNow));
  EXPECT_TRUE(v.ShouldLog(addr("::ffff:198.51.100.1"), kNow + 2s));
  EXPECT_TRUE(v.ShouldLog(addr("198.51.100.1"), kNow + 4s));
  EXPECT_FALSE(v.ShouldLog(addr("198.51.100.1"), kNow + 6s));
  EXPECT_TRUE(v.ShouldLog(addr("198.51.100.1"), kNow + 60s));

  // Ten a second in all.
  const auto t = kNow + 10min;
  for (int i = 0; i < 10; i++) EXPECT_TRUE(v.ShouldLog(addr(fmt::format("198.51.100.{}", 10 + i)), t)) << i;
  EXPECT_FALSE(v.ShouldLog(addr("198.51.100.99"), t + 500ms));
  EXPECT_TRUE(v.ShouldLog(addr("198.51.100.99"), t + 1s));
}

}  // namespace
}  // namespace vintrel::lockdown
