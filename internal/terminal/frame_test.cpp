#include "terminal/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vintrel::terminal {
namespace {

// Reads from a byte string.
class MemReader : public Reader {
 public:
  explicit MemReader(std::string data) : d_(std::move(data)) {}
  base::Status readFull(void* buf, size_t n) override {
    if (off_ + n > d_.size()) {
      off_ = d_.size();
      return base::failf("unexpected EOF");
    }
    std::memcpy(buf, d_.data() + off_, n);
    off_ += n;
    return {};
  }

 private:
  std::string d_;
  size_t off_ = 0;
};

class MemWriter : public Writer {
 public:
  base::Status write(const void* buf, size_t n) override {
    writes++;
    out.append(static_cast<const char*>(buf), n);
    return {};
  }
  std::string out;
  int writes = 0;
};

std::string header(uint8_t type, uint32_t n) {
  return std::string{char(type), char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Frame, WriteThenRead) {
  struct Case {
    const char* name;
    uint8_t type;
    std::string payload;
  };
  const Case cases[] = {
      {"data", kFrameData, "ls -l\r"},
      {"empty keep-alive", kFrameKeepAlive, ""},
      {"largest payload", kFrameData, std::string(kMaxPayload, 'x')},
      {"unknown type is read like any other", 9, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemWriter w;
    ASSERT_TRUE(WriteFrame(w, c.type, bytes(c.payload)));
    EXPECT_EQ(w.writes, 1) << "header and payload go out in one write";
    EXPECT_EQ(w.out, header(c.type, uint32_t(c.payload.size())) + c.payload);
    MemReader r(w.out);
    std::vector<uint8_t> buf;
    auto f = ReadFrame(r, buf);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()), c.payload);
  }
}

TEST(Frame, Refusals) {
  MemWriter w;
  std::string big(kMaxPayload + 1, 'x');
  auto wr = WriteFrame(w, kFrameData, bytes(big));
  ASSERT_FALSE(wr);
  EXPECT_TRUE(wr.error().is(ErrFrameTooLarge));
  EXPECT_EQ(wr.error().message(), "terminal: frame too large");
  EXPECT_EQ(w.writes, 0) << "nothing is written for a payload that is too large";

  struct Case {
    const char* name;
    std::string wire;
    bool tooLarge;
  };
  const Case cases[] = {
      {"header announcing 65537", header(kFrameData, kMaxPayload + 1) + "x", true},
      {"header announcing 4 GiB", header(kFrameData, 0xffffffff), true},
      {"short header", std::string("\x02\x00\x00", 3), false},
      {"short payload", header(kFrameData, 10) + "abc", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemReader r(c.wire);
    std::vector<uint8_t> buf;
    auto f = ReadFrame(r, buf);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().is(ErrFrameTooLarge), c.tooLarge) << f.error().message();
  }
}

TEST(Frame, BufferIsReused) {
  std::string wire = header(kFrameData, 100) + std::string(100, 'a') + header(kFrameData, 3) + "abc" +
                     header(kFrameData, 200) + std::string(200, 'b');
  MemReader r(wire);
  std::vector<uint8_t> buf;
  ASSERT_TRUE(ReadFrame(r, buf));
  EXPECT_EQ(buf.capacity(), 100u) << "a new buffer has exactly the size needed";
  const uint8_t* first = buf.data();
  auto f = ReadFrame(r, buf);
  ASSERT_TRUE(f);
  EXPECT_EQ(buf.data(), first) << "a smaller frame reuses the buffer";
  EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()), "abc");
  ASSERT_TRUE(ReadFrame(r, buf));
  EXPECT_EQ(buf.capacity(), 200u);
}

TEST(Frame, StartJSON) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    Start want;
  };
  const Case cases[] = {
      {"whole", R"({"user":"ann@example.com","cols":120,"rows":40})", true, {"ann@example.com", 120, 40}},
      {"unknown keys ignored", R"({"cols":80,"rows":24,"recorded":true})", true, {"", 80, 24}},
      {"missing size", R"({"user":"bo"})", true, {"bo", 0, 0}},
      {"negative size", R"({"cols":-5,"rows":-1})", true, {"", -5, -1}},
      {"size as text", R"({"cols":"80"})", false, {}},
      {"fractional size", R"({"cols":80.5})", false, {}},
      {"user as number", R"({"user":7})", false, {}},
      {"list", R"([1,2])", false, {}},
      {"not JSON", "cols=80", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Start::decode(bytes(c.json));
    ASSERT_EQ(bool(s), c.ok) << (s ? "" : s.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(s->user, c.want.user);
    EXPECT_EQ(s->cols, c.want.cols);
    EXPECT_EQ(s->rows, c.want.rows);
  }
  EXPECT_EQ((Start{"a", 80, 24}.encode()), R"({"user":"a","cols":80,"rows":24})");
}

TEST(Frame, ExitJSON) {
  EXPECT_EQ((Exit{3, ""}.encode()), R"({"code":3})") << "no error key when there is none";
  EXPECT_EQ((Exit{-1, "the shell couldn't start: x"}.encode()), R"({"code":-1,"error":"the shell couldn't start: x"})");
  auto e = Exit::decode(bytes(R"({"code":-1,"error":"off"})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -1);
  EXPECT_EQ(e->error, "off");
}

TEST(Frame, Resize) {
  Size s;
  EXPECT_FALSE(parseResize(bytes("abc"), s));
  EXPECT_FALSE(parseResize(bytes("abcde"), s));
  auto p = encodeResize({501, 300});
  ASSERT_TRUE(parseResize(p, s));
  EXPECT_EQ(s.cols, 501);
  EXPECT_EQ(s.rows, 300);
  EXPECT_EQ(p[0], 0x01);
  EXPECT_EQ(p[1], 0xf5);
}

}  // namespace
}  // namespace vintrel::terminal
