#include "inputhelper/inject.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vintrel::inputhelper {
namespace {

// Records what reaches each device, one text per event ("KEY 30 1").
struct fakeSink : Sink {
  std::vector<std::string> got;
  base::Status write(Device d, std::span<const input_event> events) override {
    static const char* names[] = {"pointer", "mouse", "keyboard"};
    std::string line = names[int(d)];
    for (const auto& e : events) {
      const char* t = e.type == EV_KEY ? "KEY" : e.type == EV_REL ? "REL" : e.type == EV_ABS ? "ABS"
                      : e.type == EV_MSC ? "MSC" : e.type == EV_SYN ? "SYN" : "?";
      line += " | " + std::string(t) + " " + std::to_string(e.code) + " " + std::to_string(e.value);
    }
    got.push_back(line);
    return {};
  }
};

TEST(Inject, Records) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"key press of scan code 30", {R"({"k":[30,0]})"}, {"keyboard | MSC 4 30 | KEY 30 1 | SYN 0 0"}},
      {"key release", {R"({"k":[30,2]})"}, {"keyboard | MSC 4 30 | KEY 30 0 | SYN 0 0"}},
      {"extended key by flag", {R"({"k":[72,1]})"}, {"keyboard | MSC 4 72 | KEY 103 1 | SYN 0 0"}},
      {"extended key by prefix", {R"({"k":[57416,3]})"}, {"keyboard | MSC 4 57416 | KEY 103 0 | SYN 0 0"}},
      {"F12", {R"({"k":[88,0]})"}, {"keyboard | MSC 4 88 | KEY 88 1 | SYN 0 0"}},
      {"NumLock comes with the extended flag", {R"({"k":[69,9]})"}, {"keyboard | MSC 4 69 | KEY 69 1 | SYN 0 0"}},
      {"extra numbers ignored", {R"({"k":[30,0,7,8]})"}, {"keyboard | MSC 4 30 | KEY 30 1 | SYN 0 0"}},
      {"a character is no key", {R"({"k":[65,4]})"}, {}},
      {"unknown scan code", {R"({"k":[127,0]})"}, {}},
      {"mouse with only a position and no flags does nothing", {R"({"m":[100,200]})"}, {}},
      {"absolute move", {R"({"m":[32768,16384,0,32769]})"}, {"pointer | ABS 0 32768 | ABS 1 16384 | SYN 0 0"}},
      {"absolute move clamped", {R"({"m":[-5,70000,0,32769]})"}, {"pointer | ABS 0 0 | ABS 1 65535 | SYN 0 0"}},
      {"relative move and a click", {R"({"m":[5,-3,0,7]})"},
       {"mouse | REL 0 5 | REL 1 -3 | KEY 272 1 | KEY 272 0 | SYN 0 0"}},
      {"right button on the pointer", {R"({"m":[10,10,0,32777]})"}, {"pointer | ABS 0 10 | ABS 1 10 | KEY 273 1 | SYN 0 0"}},
      {"side button", {R"({"m":[0,0,1,128]})"}, {"mouse | KEY 275 1 | SYN 0 0"}},
      {"wheel notch", {R"({"m":[0,0,120,2048]})"}, {"mouse | REL 11 120 | REL 8 1 | SYN 0 0"}},
      {"half notches add up",
       {R"({"m":[0,0,60,2048]})", R"({"m":[0,0,60,2048]})"},
       {"mouse | REL 11 60 | SYN 0 0", "mouse | REL 11 60 | REL 8 1 | SYN 0 0"}},
      {"horizontal wheel left", {R"({"m":[0,0,-120,4096]})"}, {"mouse | REL 12 -120 | REL 6 -1 | SYN 0 0"}},
      {"m counts when both are there", {R"({"k":[30,0],"m":[1,0,0,1]})"}, {"mouse | REL 0 1 | SYN 0 0"}},
      {"low 32 bits kept", {R"({"m":[4294967295,0,0,1]})"}, {"mouse | REL 0 -1 | SYN 0 0"}},
      {"undecodable lines",
       {"", "{", "[1,2]", R"({"m":"x"})", R"({"k":[1.5,0]})", R"({"x":[1]})", R"({"k":null})"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSink s;
    Injector inj(s);
    for (const auto& l : c.lines)
      if (auto r = parseRecord(l)) inj.inject(*r);
    EXPECT_EQ(s.got, c.want);
  }
}

TEST(Inject, ControllerRecords) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::pair<int, std::vector<int32_t>>> want;  // slot and values; none: not a record
  };
  const Case cases[] = {
      {"a controller's state", R"({"p":[1,4096,255,0,-32768,32767,0,-1]})",
       std::pair{1, std::vector<int32_t>{4096, 255, 0, -32768, 32767, 0, -1}}},
      {"removed", R"({"p":[3]})", std::pair{3, std::vector<int32_t>{}}},
      {"values outside a 32-bit number are passed to the clamps", R"({"p":[0,65537,300,-5,40000,0,0,0]})",
       std::pair{0, std::vector<int32_t>{65537, 300, -5, 40000, 0, 0, 0}}},
      {"a slot past 3", R"({"p":[4]})", std::nullopt},
      {"a negative slot", R"({"p":[-1,0,0,0,0,0,0,0]})", std::nullopt},
      {"six values", R"({"p":[0,1,2,3,4,5,6]})", std::nullopt},
      {"a fraction", R"({"p":[0,1.5,0,0,0,0,0,0]})", std::nullopt},
      {"past 32 bits", R"({"p":[0,4294967296,0,0,0,0,0,0]})", std::nullopt},
      {"no slot", R"({"p":[]})", std::nullopt},
      {"not an array", R"({"p":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseRecord(c.line);
    if (!c.want) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->kind, Record::pad) << c.name;
    EXPECT_EQ(r->slot, c.want->first) << c.name;
    EXPECT_EQ(r->padValues, c.want->second) << c.name;
  }
}

}  // namespace
}  // namespace vintrel::inputhelper
