#include "clipfilter/clipfilter.h"

#include <gtest/gtest.h>

#include <string>

#include "clipfilter/leak_rules.h"

namespace vintrel::clipfilter {
namespace {

TEST(LeakRules, EveryRowAndAllowPatternCompiles) {
  auto data = parseLeakData(kLeakRulesJSON);
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_EQ(data->rows.size(), 217u);
  auto table = compileLeakTable(*data);
  EXPECT_TRUE(table.dropped.empty()) << "left out: " << table.dropped.front();
  EXPECT_EQ(table.rules.size(), 217u);
  EXPECT_EQ(table.global.res.size(), 13u);
  for (const auto& r : data->rows) EXPECT_FALSE(r.keywords.empty()) << r.id;
  EXPECT_EQ(data->rows.front().id, "1password-secret-key");
  EXPECT_EQ(data->rows.back().id, "zendesk-secret-key");
}

TEST(LeakRules, APatternThatDoesNotCompileIsLeftOut) {
  leakData d;
  d.rows.push_back({.id = "bad", .regex = "(", .keywords = {"x"}});
  d.rows.push_back({.id = "good", .regex = "x+", .keywords = {"x"}, .allow = {{"secret", {"(", "xx"}, {}}}});
  auto t = compileLeakTable(d);
  ASSERT_EQ(t.rules.size(), 1u);
  EXPECT_EQ(t.rules[0].row.id, "good");
  EXPECT_EQ(t.rules[0].allow[0].res.size(), 1u);
  EXPECT_EQ(t.dropped.size(), 2u);
}

TEST(LeakRules, RowsOwnAllowListsPassPublishedExamples) {
  const auto& t = leakRules();
  struct Case {
    const char* name;
    std::string text;
    bool found;
  } cases[] = {
      {"aws key id", "AKIAZ5GMHYJ6TCRX7QPW", true},
      {"aws example key id", "AKIAIOSFODNN7EXAMPLE", false},
      {"google key", "AIzaSyC9xq3Lw7mR2tV8nB4kP1dF6hJ0sZ5yXq2", true},
      {"google example key", "AIzaSyabcdefghijklmnopqrstuvwxyz1234567", false},
      {"vault legacy token of letters", "s.AbCdEfGhIjKlMnOpQrStUvWx", false},
      {"template value (global list)", "api_key = \"${API_KEY}\"", false},
      {"keyword missing", "9fQ2xK7LmP4vR8tZ1wYc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(leakRulesFind(t, c.text), c.found) << c.name;
}

TEST(Kind, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view kind;
  } cases[] = {
      {"web address", "https://example.com/a?b=c", kLink},
      {"web address between blanks", "  http://example.com/x \n", kLink},
      {"address and a word", "https://example.com/a more", kText},
      {"plain word", "hello", kText},
      {"windows path", R"(C:\Users\me\notes.txt)", kCode},
      {"unix path", "/etc/vintrel/prefs.json", kCode},
      {"arrow", "a->b", kCode},
      {"scope", "std::string", kCode},
      {"shell command", "git commit -m fix", kCode},
      {"prompt", "$ ls", kCode},
      {"function", "function f(a) {\n  return a + 1;\n}", kCode},
      {"markup", "<div class=\"x\">hi</div> and more", kCode},
      {"prose with parentheses",
       "We met at noon (briefly). The plan (mostly) holds. See you tomorrow, after lunch (maybe).", kText},
      {"two lines of prose", "Dear Sam,\nthanks for the book.", kText},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.text), c.kind) << c.name;
}

TEST(Secrets, Table) {
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "MIIEowIBAAKCAQEA0Z3VS5JJcds3xfn/ygWyF8PbnGy0AHB7MhgwMbRvI0MBZhpF\n"
      "-----END RSA PRIVATE KEY-----";
  struct Case {
    const char* name;
    std::string text;
    bool secret;
  } cases[] = {
      {"private key block", pem, true},
      {"aws key id", "AKIAZ5GMHYJ6TCRX7QPW", true},
      {"github token", "ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8", true},
      {"slack bot token", "token for the bot: xoxb-1234567890-abcdefghij", true},
      {"stripe live key", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", true},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig", true},
      {"password placeholder", "password = changeme", false},
      {"password from a variable", "password=$DB_PASSWORD", false},
      {"masked password", "password: ********", false},
      {"password assignment", "db_password = 'Rk9#vQ2mXp7Lw'", true},
      {"password in a url", "postgres://app:S3cr3tPa55w0rd@db.internal/app", true},
      {"placeholder in a url", "postgres://app:(pass)@db.internal/app", false},
      {"card with blanks", "4111 1111 1111 1111", true},
      {"card with dashes", "4111-1111-1111-1111", true},
      {"card failing luhn", "4111 1111 1111 1112", false},
      {"random token", "aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC2dF", true},
      {"random token lower-cased", "ab3de5gh7jk9mn1pq3st5vw7yz9bc2df", false},
      {"six lower-case in a row", "aB3dE5gH7jK9mN1pqrstu5vW7yZ9bC2d", false},
      {"curl placeholder user", "curl -u admin:changeme https://example.com", false},
      {"curl real user", "curl -u admin:Zq8rT4wL0mK2 https://example.com", true},
      {"sonar token", "sonar.login=3f4e5d6c7b8a9f0e1d2c3b4a5f6e7d8c9b0a1f2e", true},
      {"generic api key", "api_key = \"9fQ2xK7LmP4vR8tZ1wYc\"", true},
      {"generic harmless name", "public_key = \"some-public-value\"", false},
      {"ordinary sentence", "Lunch at noon? The usual place works for me.", false},
      {"ordinary link", "https://example.com/docs/getting-started", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksSecret(c.text), c.secret) << c.name << ": " << c.text;
}

TEST(Allows, Table) {
  Rules ten{.MaxKB = 10};
  Rules secretsOK{.SecretsOK = true};
  Rules secretsNoCode{.SecretsOK = true, .NoCode = true};
  Rules noLinks{.NoLinks = true};
  Rules noText{.NoText = true};
  struct Case {
    const char* name;
    Rules rules;
    std::string text;
    std::string_view reason;
  } cases[] = {
      {"blanks and line feeds", {}, "  \n \n ", kEmpty},
      {"up to the limit", ten, std::string(10240, 'a'), ""},
      {"one byte over the limit", ten, std::string(10241, 'a'), kTooBig},
      {"default limit", {}, std::string(65537, 'a'), kTooBig},
      {"secret", {}, "AKIAZ5GMHYJ6TCRX7QPW", kLooksSecret},
      {"secret allowed", secretsOK, "AKIAZ5GMHYJ6TCRX7QPW", ""},
      {"command with code off", secretsNoCode, "git commit -m fix", kKindNotShared},
      {"link with links off", noLinks, "https://example.com", kKindNotShared},
      {"text with text off", noText, "see you at noon", kKindNotShared},
      {"text", {}, "see you at noon", ""},
  };
  for (const auto& c : cases) {
    auto v = c.rules.Allows(c.text);
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.ok, c.reason.empty()) << c.name;
  }
}

TEST(Rules, FromFeatures) {
  EXPECT_EQ(FromFeatures({}), Rules{});
  Rules all = FromFeatures({"shared-clipboard-secrets-ok", "shared-clipboard-no-links", "shared-clipboard-no-code",
                            "shared-clipboard-no-text", "shared-clipboard-no-images",
                            "shared-clipboard-history-off", "shared-clipboard-max-kb:10"});
  EXPECT_EQ(all, (Rules{true, 10, true, true, true, true, true}));
  EXPECT_EQ(FromFeatures({"shared-clipboard-max-kb:32"}).LimitBytes(), 65536u) << "only 1, 10 and 64";
  EXPECT_EQ(FromFeatures({"shared-clipboard-max-kb:1", "shared-clipboard-max-kb:x"}).MaxKB, 1);
  EXPECT_EQ(FromFeatures({"shared-clipboard-max-kb:1", "shared-clipboard-max-kb:64"}).MaxKB, 64) << "last wins";
  EXPECT_EQ(FromFeatures({"shared-clipboard-no-links-please"}), Rules{}) << "exact words only";
}

TEST(SkipMessage, Table) {
  Rules ten{.MaxKB = 10};
  EXPECT_EQ(SkipMessage(kTooBig, kText, "PC", ten), "It's too long: your workspace shares copies up to 10 KB.");
  EXPECT_EQ(SkipMessage(kTooBig, kImage, "PC", ten), "It's too big: images up to 10 MB are shared.");
  EXPECT_EQ(SkipMessage(kKindNotShared, kCode, "PC", {}),
            "Your workspace keeps code and commands on the computer they're copied on.");
  EXPECT_EQ(SkipMessage(kKindNotShared, kLink, "PC", {}), "Your workspace keeps links on the computer they're copied on.");
  EXPECT_EQ(SkipMessage(kKindNotShared, kImage, "PC", {}),
            "Your workspace keeps images on the computer they're copied on.");
  EXPECT_EQ(SkipMessage(kKindNotShared, kText, "PC", {}),
            "Your workspace keeps text like this on the computer they're copied on.");
  EXPECT_EQ(SkipMessage(kLooksSecret, kText, "computer", {}),
            "It looks like a secret (a key, a token or a password), so it stays on this computer.");
  EXPECT_EQ(SkipMessage(kEmpty, kText, "PC", {}), "");
}

TEST(WebClip, Features) {
  EXPECT_EQ(WebClip({"x", "shared-clipboard-from-web:abc:42"}), (WebClipNote{"abc", 42}));
  EXPECT_EQ(WebClip({"shared-clipboard-from-web::42", "shared-clipboard-from-web:abc",
                     "shared-clipboard-from-web:id:4x", "shared-clipboard-from-web:ok:7"}),
            (WebClipNote{"ok", 7}));
  EXPECT_EQ(WebClip({"shared-clipboard-from-web::42"}), std::nullopt);
  EXPECT_EQ(WebClip({"shared-clipboard-from-web:abc"}), std::nullopt);
}

TEST(Entropy, Values) {
  EXPECT_EQ(entropy(""), 0);
  EXPECT_EQ(entropy("aaaa"), 0);
  EXPECT_DOUBLE_EQ(entropy("abcd"), 2);
}

}  // namespace
}  // namespace vintrel::clipfilter
