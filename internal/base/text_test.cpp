#include "base/text.h"

#include <cstdlib>
#include <ctime>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vintrel::base {
namespace {

using namespace std::chrono_literals;

// Sets the process's local zone (a POSIX TZ rule, no zone files needed) for
// one test and puts the old one back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  using namespace std::chrono;
  auto day = sys_days(year{y} / month{mo} / std::chrono::day{d});
  return SysTime(duration_cast<SysTime::duration>(day.time_since_epoch() + hours(h) + minutes(mi) + seconds(s) +
                                                  nanoseconds(ns)));
}

constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kIndia = "IST-5:30";

TEST(RFC3339, Format) {
  struct Case {
    std::string name;
    SysTime t;
    const char* zone;  // nullptr: UTC
    std::string full, seconds;
  };
  const SysTime may = utc(2024, 5, 1, 12, 3, 7, 250'000'000);
  const Case cases[] = {
      {"utc", may, nullptr, "2024-05-01T12:03:07.25Z", "2024-05-01T12:03:07Z"},
      {"summer east", may, kBerlin, "2024-05-01T14:03:07.25+02:00", "2024-05-01T14:03:07+02:00"},
      {"summer west", may, kNewYork, "2024-05-01T08:03:07.25-04:00", "2024-05-01T08:03:07-04:00"},
      {"winter east", utc(2024, 1, 31, 23, 30, 0), kBerlin, "2024-02-01T00:30:00+01:00", "2024-02-01T00:30:00+01:00"},
      {"half hour zone", utc(2024, 1, 1, 0, 0, 0), kIndia, "2024-01-01T05:30:00+05:30", "2024-01-01T05:30:00+05:30"},
      {"zero local offset is Z", may, "UTC0", "2024-05-01T12:03:07.25Z", "2024-05-01T12:03:07Z"},
      {"one nanosecond", utc(2024, 5, 1, 0, 0, 0, 1), nullptr, "2024-05-01T00:00:00.000000001Z",
       "2024-05-01T00:00:00Z"},
      {"nine digits", utc(2024, 5, 1, 0, 0, 0, 123456789), nullptr, "2024-05-01T00:00:00.123456789Z",
       "2024-05-01T00:00:00Z"},
      {"truncated not rounded", utc(2024, 12, 31, 23, 59, 59, 999999999), nullptr,
       "2024-12-31T23:59:59.999999999Z", "2024-12-31T23:59:59Z"},
      {"before 1970", utc(1969, 12, 31, 23, 59, 59, 500'000'000), nullptr, "1969-12-31T23:59:59.5Z",
       "1969-12-31T23:59:59Z"},
      {"leap day", utc(2024, 2, 29, 6, 0, 0), nullptr, "2024-02-29T06:00:00Z", "2024-02-29T06:00:00Z"},
      {"latest", SysTime::max(), nullptr, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
      {"earliest", SysTime::min(), nullptr, "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
      {"zero time", kZeroTime, nullptr, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"zero time stays UTC", kZeroTime, kBerlin, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LocalZone> zone;
    if (c.zone) zone.emplace(c.zone);
    EXPECT_EQ(formatRFC3339(c.t, !c.zone), c.full);
    EXPECT_EQ(formatRFC3339Seconds(c.t, !c.zone), c.seconds);
  }
  LocalZone berlin(kBerlin);
  EXPECT_EQ(formatRFC3339(may, true), "2024-05-01T12:03:07.25Z");
}

TEST(RFC3339, Parse) {
  const SysTime may = utc(2024, 5, 1, 12, 3, 7, 250'000'000);
  struct Case {
    std::string text;
    SysTime want;
  };
  const Case cases[] = {
      {"2024-05-01T12:03:07.25Z", may},
      {"2024-05-01T14:03:07.25+02:00", may},
      {"2024-05-01T08:03:07.250000000-04:00", may},
      {"2024-05-01T17:33:07.2+05:30", may - 50ms},
      {"2024-05-01T12:03:07Z", may - 250ms},
      {"2024-05-01T12:03:07.000000001Z", may - 250ms + 1ns},
      {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59)},
      {"1969-12-31T23:59:59.5Z", utc(1969, 12, 31, 23, 59, 59, 500'000'000)},
      {"2262-04-11T23:47:16.854775807Z", SysTime::max()},
      {"1677-09-21T00:12:43.145224192Z", SysTime::min()},
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"0001-01-01T01:00:00+01:00", kZeroTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseRFC3339(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(RFC3339, ParseErrors) {
  const std::string form = "want the form 2006-01-02T15:04:05Z or 2006-01-02T15:04:05.5+01:00";
  struct Case {
    std::string text, why;
  };
  const Case cases[] = {
      {"", form},
      {"2024-05-01", form},
      {"2024-05-01 12:03:07Z", form},
      {"2024-05-01T12:03:07", form},
      {"2024-05-01T12:03:07.Z", form},
      {"2024-05-01T12:03:07z", form},
      {"2024-05-01T12:03:07+01", form},
      {"2024-05-01T12:03:07+0100", form},
      {"2024-05-01T12:03:07Z ", form},
      {"2024-5-01T12:03:07Z", form},
      {"2024-05-01T12:03:07.1234567890Z", "more than nine fraction digits"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2024-00-01T00:00:00Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-05-01T24:00:00Z", "hour out of range"},
      {"2024-05-01T12:60:00Z", "minute out of range"},
      {"2024-05-01T12:03:60Z", "second out of range"},
      {"2024-05-01T12:03:07+24:00", "time zone offset out of range"},
      {"1677-09-21T00:12:43.145224191Z", "out of range: times must lie between 1677-09-21 and 2262-04-11"},
      {"2262-04-11T23:47:16.854775808Z", "out of range: times must lie between 1677-09-21 and 2262-04-11"},
      {"1000-01-01T00:00:00Z", "out of range: times must lie between 1677-09-21 and 2262-04-11"},
      {"9999-12-31T23:59:59Z", "out of range: times must lie between 1677-09-21 and 2262-04-11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseRFC3339(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "parsing time " + quote(c.text) + ": " + c.why);
  }
}

TEST(RFC3339, RoundTrip) {
  std::mt19937_64 rng(7);
  for (const char* zone : {kBerlin, kNewYork, kIndia}) {
    LocalZone z(zone);
    for (int i = 0; i < 300; i++) {
      int64_t ns = static_cast<int64_t>(rng());
      if (i % 3 == 0) ns -= ns % 1'000'000'000;  // whole seconds too
      SysTime t{SysTime::duration(ns)};
      if (isZeroTime(t)) continue;
      for (bool u : {false, true}) {
        std::string text = formatRFC3339(t, u);
        auto back = parseRFC3339(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
        EXPECT_EQ(*back, t) << text;
      }
    }
  }
}

TEST(Duration, Format) {
  struct Case {
    Duration d;
    std::string want;
  };
  const Case cases[] = {
      // The texts the system prints.
      {0s, "0s"},
      {1s, "1s"},
      {2s, "2s"},
      {4s, "4s"},
      {8s, "8s"},
      {16s, "16s"},
      {30s, "30s"},
      {10s, "10s"},
      {12s, "12s"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {123400ms, "2m3.4s"},
      {4min, "4m0s"},
      {5min, "5m0s"},
      {10min, "10m0s"},
      {15min, "15m0s"},
      {1h + 5min, "1h5m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      // The unit rules.
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2us, "2µs"},
      {2200us, "2.2ms"},
      {3300ms, "3.3s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want);
    if (c.d != Duration::min()) {
      auto back = parseDuration(c.want);
      ASSERT_TRUE(back.has_value()) << c.want;
      EXPECT_EQ(*back, c.d) << c.want;
    }
  }
}

TEST(Duration, Parse) {
  struct Case {
    std::string text;
    Duration want;
  };
  const Case cases[] = {
      {"0", 0s},
      {"-0", 0s},
      {"+0", 0s},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"1478s", 1478s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12µs", 12us},
      {"12\xCE\xBCs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"1h2m", 1h + 2min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9223372036854775807ns", Duration::max()},
      {"9223372036854775.807us", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"-2562047h47m16.854775808s", Duration::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseDuration(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string text, err;
  };
  const Case cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".", R"(invalid duration ".")"},
      {".s", R"(invalid duration ".s")"},
      {"+.s", R"(invalid duration "+.s")"},
      {"3", R"(missing unit in duration "3")"},
      {"1h30", R"(missing unit in duration "1h30")"},
      {"1d", R"(unknown unit "d" in duration "1d")"},
      {"1 s", R"(unknown unit " s" in duration "1 s")"},
      {"\xffs", R"(invalid duration "\xffs")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(invalid duration "9223372036854775.808us")"},
      {"3000000h", R"(invalid duration "3000000h")"},
      {"2562047h47m16.854775808s", R"(invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseDuration(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(Quote, Escapes) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"plain", "velmora0", R"("velmora0")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"other control", std::string("\x00\x04\x1f", 3), R"("\x00\x04\x1f")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"printable non-ASCII kept", "caf\u00e9 \u4e2d \u263a \U0001F600", "\"caf\u00e9 \u4e2d \u263a \U0001F600\""},
      {"C1 control", "\u0080\u009f", R"("\u0080\u009f")"},
      {"non-ASCII spaces", "!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"bidirectional override", "abc\u202eexe.txt", R"("abc\u202eexe.txt")"},
      {"format characters", "\u200b\u200e\ufeff\u00ad", R"("\u200b\u200e\ufeff\u00ad")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"private use", "\ue000\U000F0000", R"("\ue000\U000f0000")"},
      {"unassigned", "\u0378", R"("\u0378")"},
      {"noncharacter", "\uffff", R"("\uffff")"},
      {"invalid byte", "abc\xff" "def", R"("abc\xffdef")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"lone continuation", "a\x80z", R"("a\x80z")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// Messages as the system writes them with a quoted value.
TEST(Quote, InMessages) {
  EXPECT_EQ(fmt::format("{}: unknown command {}", "vintrel", quote("stauts")), R"(vintrel: unknown command "stauts")");
  EXPECT_EQ(fmt::format("route {}: write it like 192.168.1.0/24", quote("10.0.0.0/33")),
            R"(route "10.0.0.0/33": write it like 192.168.1.0/24)");
  EXPECT_EQ(fmt::format("{} isn't a boot entry", quote("0x01")), R"("0x01" isn't a boot entry)");
  EXPECT_EQ(fmt::format("iifname {} accept", quote("velmora0")), R"(iifname "velmora0" accept)");
  EXPECT_EQ(fmt::format("target {} must be a port or host:port", quote("host\tname")),
            R"(target "host\tname" must be a port or host:port)");
  EXPECT_EQ(fmt::format("{} can't be a file name", quote(". .")), R"(". ." can't be a file name)");
}

TEST(TrimSpace, Ends) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(trimSpace("a"), "a");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace("\xc2\xa0x"), "\xc2\xa0x") << "only ASCII white space";
}

TEST(ValidUTF8, RunsBecomeOneReplacement) {
  struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"valid", "a\xc3\xa9z", "a\xc3\xa9z"},
      {"one bad byte", "a\xffz", "a\xef\xbf\xbdz"},
      {"a run", "a\xff\xfe\xc3z", "a\xef\xbf\xbdz"},
      {"two runs", "\xff a \xfe", "\xef\xbf\xbd a \xef\xbf\xbd"},
      {"truncated at the end", "ab\xe2\x82", "ab\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toValidUTF8(c.in), c.want) << c.name;
}

TEST(CutUTF8, AtCharacterStarts) {
  EXPECT_EQ(cutUTF8("abc", 5), "abc");
  EXPECT_EQ(cutUTF8("abc", 2), "ab");
  EXPECT_EQ(cutUTF8("a\xc3\xa9", 2), "a") << "never half a character";
  EXPECT_EQ(cutUTF8("a\xc3\xa9" "b", 3), "a\xc3\xa9");
  EXPECT_EQ(cutUTF8("\xe2\x82\xac", 0), "");
}

// What a caller puts into a log line: no line breaks or terminal controls,
// everything else as it came.
TEST(EscapeControls, LeavesNoLineBreak) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"plain path", "/usr/bin/curl", "/usr/bin/curl"},
      {"forged line and journal priority", "/tmp/x\n<0>2026/12/18 03:59:59 approver: uid 0",
       R"(/tmp/x\n<0>2026/12/18 03:59:59 approver: uid 0)"},
      {"carriage return and tab", "a\rb\tc", R"(a\rb\tc)"},
      {"other controls and delete", std::string("\x00\x1b[31m\x7f", 7), R"(\x00\x1b[31m\x7f)"},
      {"C1 controls", "a\u0085b\u009bc", R"(a\u0085b\u009bc)"},
      {"kept: backslash, quotes, non-ASCII", "C:\\x \"caf\u00e9\" \u2028", "C:\\x \"caf\u00e9\" \u2028"},
      {"kept: bytes that aren't UTF-8", "a\xff\xc2z", "a\xff\xc2z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = escapeControls(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

TEST(CutMiddle, KeepsBothEnds) {
  struct Case {
    std::string name, in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short enough", "/usr/bin/curl", 13, "/usr/bin/curl"},
      {"cut", "/tmp/aaaaaaaaaaaa/evil", 13, "/tmp/…/evil"},
      {"never half a character", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 9, "\u00e9…\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = cutMiddle(c.in, c.max);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.max);
  }
  std::string big(60000, 'x');
  EXPECT_EQ(cutMiddle(big, 256).size(), 256u);
}

}  // namespace
}  // namespace vintrel::base
