#include "base/json.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace vintrel::base::json {
namespace {

Value mustParse(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message();
  return r ? *r : Value();
}

TEST(JsonEncode, Strings) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"plain", "hello", R"("hello")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"html characters", "<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"delete and slash kept", "\x7f/", "\"\x7f/\""},
      {"utf-8 kept", "caf\u00e9 \u4e2d \U0001F600", "\"caf\u00e9 \u4e2d \U0001F600\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated sequence", "\xe2\x82" "c", R"("\ufffd\ufffdc")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"invalid at end", "ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(Value(c.in)), c.want);
  }
  // Keys are escaped the same way.
  Value o = Value::object();
  o["<k>\xff"] = 1;
  EXPECT_EQ(compact(o), R"({"\u003ck\u003e\ufffd":1})");
}

TEST(JsonEncode, Numbers) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(3.0), "3"},
      {Value(100.0), "100"},
      {Value(-0.0), "-0"},
      {Value(0.1), "0.1"},
      {Value(0.30000000000000004), "0.30000000000000004"},
      {Value(0.001), "0.001"},
      {Value(0.000025), "0.000025"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(-2.5e-9), "-2.5e-9"},
      {Value(1e-100), "1e-100"},
      {Value(5e-324), "5e-324"},
      {Value(123456789.125), "123456789.125"},
      {Value(1e20), "100000000000000000000"},
      {Value(18446744073709551616.0), "18446744073709552000"},
      {Value(123456789012345680000.0), "123456789012345680000"},
      {Value(-1234.5678), "-1234.5678"},
      {Value(9007199254740993.0), "9007199254740992"},
      {Value(1e21), "1e+21"},
      {Value(1.2345e22), "1.2345e+22"},
      {Value(1e100), "1e+100"},
      {Value(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.v), c.want) << c.want;
}

Value sample() {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({1, -2, Value::object({{"c", nullptr}})});
  v["e"] = Value::object();
  v["f"] = Value::array();
  v["g"] = true;
  v["h"] = "x<y";
  v["i"] = Value::array({Value::array(), Value::object({{"k", Value::array({false})}})});
  return v;
}

TEST(JsonEncode, CompactKeepsInsertionOrder) {
  EXPECT_EQ(compact(sample()),
            R"({"b":1,"a":[1,-2,{"c":null}],"e":{},"f":[],"g":true,"h":"x\u003cy","i":[[],{"k":[false]}]})");
}

TEST(JsonEncode, Indented) {
  const std::string want = R"({
  "b": 1,
  "a": [
    1,
    -2,
    {
      "c": null
    }
  ],
  "e": {},
  "f": [],
  "g": true,
  "h": "x\u003cy",
  "i": [
    [],
    {
      "k": [
        false
      ]
    }
  ]
})";
  EXPECT_EQ(indented(sample()), want);
  EXPECT_EQ(encode(sample(), {.indent = 2, .trailingNewline = true}), want + "\n");
  EXPECT_EQ(encode(Value::object({{"a", Value::array({1})}}), {.indent = 4}), "{\n    \"a\": [\n        1\n    ]\n}");
  EXPECT_EQ(indented(Value::object()), "{}");
  EXPECT_EQ(indented(Value("s")), R"("s")");
  EXPECT_EQ(encode(Value(nullptr), {.trailingNewline = true}), "null\n");
}

TEST(JsonEncode, Binary) {
  EXPECT_EQ(compact(Value::binary({0xfb, 0xff})), R"("+/8=")");
}

TEST(JsonParse, Values) {
  Value v = mustParse(" {\"u\": 18446744073709551615, \"min\": -9223372036854775808, \"n\": -7, \"z\": -0,"
                      " \"big\": 18446744073709551616, \"f\": 1.5e3, \"tiny\": 1e-400, \"ntiny\": -0.0001e-400,"
                      " \"t\": true, \"nul\": null, \"arr\": [], \"obj\": {}} \r\n\t");
  ASSERT_TRUE(v.is_object());
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(v["min"].is_number_integer());
  EXPECT_EQ(v["min"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v["n"].get<int64_t>(), -7);
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_EQ(v["big"].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(v["f"].get<double>(), 1500.0);
  EXPECT_EQ(v["tiny"].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(v["ntiny"].get<double>()));
  EXPECT_EQ(compact(v),
            R"({"u":18446744073709551615,"min":-9223372036854775808,"n":-7,"z":0,"big":18446744073709552000,)"
            R"("f":1500,"tiny":0,"ntiny":-0,"t":true,"nul":null,"arr":[],"obj":{}})");
}

TEST(JsonParse, Strings) {
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escape", R"("caf\u00e9 \u4E2D")", "caf\u00e9 \u4e2d"},
      {"surrogate pair", R"("\ud83d\ude00")", "\U0001F600"},
      {"lone high surrogate", R"("\ud83dx")", "\ufffdx"},
      {"high then non-low", R"("\ud83d\u0041")", "\ufffdA"},
      {"lone low surrogate", R"("\ude00")", "\ufffd"},
      {"raw utf-8", "\"\u00e9\U0001F600\"", "\u00e9\U0001F600"},
      {"invalid bytes", "\"a\xff\xc0\xaf" "b\"", "a\ufffd\ufffd\ufffdb"},
      {"escaped nul", R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = mustParse(c.text);
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(v.get<std::string>(), c.want);
  }
}

TEST(JsonParse, RepeatedKeysKeepFirstPlaceLastValue) {
  Value v = mustParse(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(compact(v), R"({"a":3,"b":2})");
  // The same in an object big enough to be indexed.
  std::string text = "{";
  for (int i = 0; i < 40; i++) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"again","k39":"last"})";
  v = mustParse(text);
  EXPECT_EQ(v.size(), 40u);
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(v["k3"], "again");
  EXPECT_EQ(std::prev(v.end()).key(), "k39");
  EXPECT_EQ(v["k39"], "last");
}

// A streamed array's elements come one at a time, in order, and are left
// out of the tree; everything else reads as parse reads it.
TEST(JsonParse, StreamedArray) {
  struct Case {
    const char* text;
    const char* tree;      // the result, compact
    const char* elements;  // what the stream saw: "|" at each start, then the elements
  };
  const Case cases[] = {
      {R"({"a":1,"peers":[{"k":[1,2]},"x",[3]],"b":{"peers":[4]}})", R"({"a":1,"peers":[],"b":{"peers":[4]}})",
       R"(|{"k":[1,2]} "x" [3] )"},
      {R"({"peers":[]})", R"({"peers":[]})", "|"},
      {R"({"peers":[1],"peers":[2,3]})", R"({"peers":[]})", "|1 |2 3 "},
      {R"({"peers":[1],"peers":null})", R"({"peers":null})", "|1 "},
      {R"({"other":[1,2]})", R"({"other":[1,2]})", ""},
      {R"([{"peers":[1]}])", R"([{"peers":[1]}])", ""},
  };
  for (const auto& c : cases) {
    std::string seen;
    ArrayStream stream{.key = "peers",
                       .begin = [&] { seen += "|"; },
                       .element = [&](Value&& v) { seen += compact(v) + " "; }};
    auto v = parse(c.text, stream);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(compact(*v), c.tree) << c.text;
    EXPECT_EQ(seen, c.elements) << c.text;
  }
  ArrayStream none{.key = "peers", .begin = [] {}, .element = [](Value&&) {}};
  auto bad = parse(R"({"peers":[1,}])", none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), parse(R"({"peers":[1,}])").error().message());
}

// Canonical texts read back to the same bytes.
TEST(JsonParse, RoundTrip) {
  const std::string texts[] = {
      R"({"b":1,"a":[1,-2,{"c":null}],"e":{},"f":[],"g":true,"h":"x\u003cy","i":[[],{"k":[false]}]})",
      R"([0.1,1e-7,1e+21,-0.5,18446744073709551615,-9223372036854775808,"\u2028\u003c"])",
      R"("caf\u00e9")",
      "\"caf\u00e9\"",
      R"(null)",
  };
  for (const auto& t : texts) {
    Value v = mustParse(t);
    std::string back = compact(v);
    // \u00e9 comes back as the raw character; everything else byte for byte.
    if (t.find("\\u00e9") != std::string::npos)
      EXPECT_EQ(back, "\"caf\u00e9\"");
    else
      EXPECT_EQ(back, t);
    EXPECT_EQ(mustParse(indented(v)), v);
  }
}

// Every finite double is written so that it reads back to the same bits.
TEST(JsonParse, FloatsRoundTrip) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 5000; i++) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = compact(Value(d));
    Value back = mustParse(text);
    ASSERT_TRUE(back.is_number()) << text;
    double got = back.get<double>();
    ASSERT_EQ(std::memcmp(&got, &d, sizeof d), 0) << text;
  }
}

TEST(JsonParse, Errors) {
  struct Case {
    std::string text, err;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character '\u00ef' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"fals", "unexpected end of JSON input"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"("\ud83d\uzzzz")", R"(invalid character 'z' in \u hexadecimal character escape)"},
      {"1e400", "number 1e400 is out of range"},
      {"[-1.5e99999999999999999999]", "number -1.5e99999999999999999999 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(JsonParse, Depth) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto ok = parse(nested(10000));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(compact(*ok), nested(10000));
  auto deep = parse(nested(10001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "exceeded max depth");
  // Far deeper input fails the same way without using the stack.
  deep = parse(std::string(1'000'000, '['));
  ASSERT_FALSE(deep.has_value());
}

TEST(JsonRead, Lenient) {
  Value v = mustParse(R"({"s":"x","b":true,"i":-5,"u":18446744073709551615,"i64":9223372036854775807,)"
                      R"("f":3.0,"g":3.5,"e19":1e19,"p63":9223372036854775808.0,"neg":-1,"huge":1e300,)"
                      R"("nul":null,"o":{"k":1},"a":["x",1,"y",null]})");
  EXPECT_EQ(getString(v, "s"), "x");
  EXPECT_EQ(getString(v, "b"), std::nullopt);
  EXPECT_EQ(getString(v, "missing"), std::nullopt);
  EXPECT_EQ(getString(v, "nul"), std::nullopt);
  EXPECT_EQ(getBool(v, "b"), true);
  EXPECT_EQ(getBool(v, "s"), std::nullopt);

  struct IntCase {
    std::string key;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
  };
  const IntCase ints[] = {
      {"i", -5, std::nullopt},
      {"u", std::nullopt, std::numeric_limits<uint64_t>::max()},
      {"i64", std::numeric_limits<int64_t>::max(), 9223372036854775807u},
      {"f", 3, 3},
      {"g", std::nullopt, std::nullopt},
      {"e19", std::nullopt, 10000000000000000000u},
      {"p63", std::nullopt, 9223372036854775808u},
      {"neg", -1, std::nullopt},
      {"huge", std::nullopt, std::nullopt},
      {"s", std::nullopt, std::nullopt},
      {"b", std::nullopt, std::nullopt},
      {"nul", std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(getInt(v, c.key), c.i);
    EXPECT_EQ(getUint(v, c.key), c.u);
  }
  EXPECT_EQ(getDouble(v, "i"), -5.0);
  EXPECT_EQ(getDouble(v, "g"), 3.5);
  EXPECT_EQ(getDouble(v, "u"), 18446744073709551615.0);
  EXPECT_EQ(getDouble(v, "s"), std::nullopt);

  ASSERT_NE(getObject(v, "o"), nullptr);
  EXPECT_EQ(getInt(*getObject(v, "o"), "k"), 1);
  EXPECT_EQ(getObject(v, "a"), nullptr);
  ASSERT_NE(getArray(v, "a"), nullptr);
  EXPECT_EQ(getArray(v, "o"), nullptr);
  EXPECT_EQ(getStrings(v, "a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(getStrings(v, "s"), std::nullopt);
  EXPECT_EQ(getMember(v, "nul")->is_null(), true);
  EXPECT_EQ(getMember(v, "missing"), nullptr);

  EXPECT_EQ(stringOr(v, "b", "def"), "def");
  EXPECT_EQ(boolOr(v, "s", true), true);
  EXPECT_EQ(intOr(v, "g", 9), 9);
  // Not an object at all.
  Value arr = mustParse("[1]");
  EXPECT_EQ(getMember(arr, "0"), nullptr);
  EXPECT_EQ(getString(Value("s"), "s"), std::nullopt);
}

}  // namespace
}  // namespace vintrel::base::json
