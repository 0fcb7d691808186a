#include "daemon/clip_msg.h"

#include <gtest/gtest.h>

#include "base/codec.h"

namespace vintrel::daemon {
namespace {

// The body handed over n bytes at a time, as a socket may.
bodyRead pieces(const std::string& body, size_t n) {
  auto at = std::make_shared<size_t>(0);
  return [body, n, at](char* buf, size_t want) -> base::Result<size_t> {
    size_t k = std::min({n, want, body.size() - *at});
    std::copy_n(body.data() + *at, k, buf);
    *at += k;
    return k;
  };
}

TEST(ClipMsg, ReadAsItArrives) {
  const std::string png = "\x89PNG\r\n\x1a\n binary \xff\x00 bytes";
  const std::string b64 = base::base64Encode(png);
  std::string escaped;  // the same, every "/" written as "\/"
  for (char ch : b64) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
  struct Case {
    const char* name;
    std::string body;
    std::string text, image;
    int64_t at = 0, sent = 0;
    std::string error;  // "" when it reads
  } cases[] = {
      {"a text", R"({"text":"hello","at":5,"sent":7})", "hello", "", 5, 7, ""},
      {"escapes and a pair of surrogates", R"( {"text":"a\"b\\c\n\u00e9\ud83d\ude00"} )", "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80", "",
       0, 0, ""},
      {"a picture", R"({"text":"","image":")" + b64 + R"(","at":1})", "", png, 1, 0, ""},
      {"a picture with escaped slashes", R"({"image":")" + escaped + R"("})", "", png, 0, 0, ""},
      {"keys nobody reads, nested", R"({"x":{"y":[1,"}",{"z":null}],"w":true},"text":"t"})", "t", "", 0, 0, ""},
      {"a time that isn't a whole number", R"({"text":"t","at":1.5,"sent":"x"})", "t", "", 0, 0, ""},
      {"an empty object", "{}", "", "", 0, 0, ""},
      {"not an object", R"("hello")", "", "", 0, 0, "not a clipboard message"},
      {"not JSON", "hello", "", "", 0, 0, "not a clipboard message"},
      {"cut short", R"({"text":"hel)", "", "", 0, 0, "not a clipboard message"},
      {"something after it", R"({"text":"a"} x)", "", "", 0, 0, "not a clipboard message"},
      {"a control character in a string", "{\"text\":\"a\x01\"}", "", "", 0, 0, "not a clipboard message"},
      {"a lone surrogate", R"({"text":"\udc00"})", "", "", 0, 0, "not a clipboard message"},
      {"bytes that aren't UTF-8", "{\"text\":\"\xff\"}", "", "", 0, 0, "not a clipboard message"},
      {"an image that isn't base64", R"({"image":"iVBO*w=="})", "", "", 0, 0, "the image isn't base64"},
      {"an image cut in the middle", R"({"image":"iVBOR"})", "", "", 0, 0, "the image isn't base64"},
      {"a body past the limit", R"({"text":")" + std::string(400, 'a') + R"("})", "", "", 0, 0,
       "not a clipboard message"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(7), size_t(1) << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      auto m = readClipMsg(pieces(c.body, piece), 128 + b64.size() * 2, 64);
      if (!c.error.empty()) {
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message(), c.error);
        continue;
      }
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->text, c.text);
      EXPECT_EQ(m->image, c.image);
      EXPECT_EQ(m->at, c.at);
      EXPECT_EQ(m->sent, c.sent);
    }
  }
}

// A text over the most kept is kept one byte longer, enough to refuse it,
// however long it was.
TEST(ClipMsg, ALongTextIsKeptCut) {
  auto m = readClipMsg(pieces(R"({"text":")" + std::string(5000, 'a') + R"("})", 999), 1 << 20, 64);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, std::string(65, 'a'));
}

}  // namespace
}  // namespace vintrel::daemon
