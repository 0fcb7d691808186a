#include "boot/boot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "boot/fake_firmware_test.h"

namespace vintrel::boot {
namespace {

using testing::fakeFirmware;

TEST(Boot, ListKeepsActiveVisibleNamedEntriesInOrder) {
  fakeFirmware fw;
  fw.set("BootOrder", fakeFirmware::ids({0x0003, 0x0001, 0x0002, 0x0004, 0x000A, 0x0007}));
  fw.set("BootCurrent", fakeFirmware::ids({0x0001}));
  fw.set("Boot0003", fakeFirmware::option(kActive, u"Windows Boot Manager"));
  fw.set("Boot0001", fakeFirmware::option(kActive, u"debian"));
  fw.set("Boot0002", fakeFirmware::option(kActive | kHidden, u"hidden"));
  fw.set("Boot0004", fakeFirmware::option(0, u"inactive"));
  fw.set("Boot000A", fakeFirmware::option(kActive, u"  "));
  fw.set("Boot0007", fakeFirmware::option(kActive, u"no end", false));
  auto l = List();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(*l, (std::vector<Entry>{{"0003", "Windows Boot Manager", false}, {"0001", "debian", true}}));
  EXPECT_EQ(base::json::compact((*l)[0].toJSON()), R"({"id":"0003","name":"Windows Boot Manager"})");
  EXPECT_EQ(base::json::compact((*l)[1].toJSON()), R"({"id":"0001","name":"debian","current":true})");
}

TEST(Boot, ListStopsAt32) {
  fakeFirmware fw;
  base::Bytes order;
  for (uint16_t i = 0; i < 40; ++i) {
    order.push_back(uint8_t(i));
    order.push_back(0);
    fw.set(fmt::format("Boot{:04X}", i), fakeFirmware::option(kActive, u"os"));
  }
  order.push_back(0x09);  // a last odd byte is ignored
  fw.set("BootOrder", order);
  auto l = List();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 32u);
  EXPECT_EQ(l->back().id, "001F");
}

TEST(Boot, NoFirmwareVariables) {
  fakeFirmware fw;
  std::string saved = efivarsDir;
  efivarsDir = fw.root_ + "/nothing/efivars";
  EXPECT_TRUE(List().error().is(ErrNoUEFI));
  EXPECT_TRUE(SetNext("0001").error().is(ErrNoUEFI));
  efivarsDir = saved;
  // A firmware folder whose variables aren't mounted says how to mount them.
  EXPECT_NE(List().error().message().find("mount -t efivarfs"), std::string::npos);
}

TEST(Boot, SetNextWritesBootNext) {
  fakeFirmware fw;
  fw.set("BootOrder", fakeFirmware::ids({0x0001, 0x00AB, 0x0002}));
  fw.set("Boot0001", fakeFirmware::option(kActive, u"debian"));
  fw.set("Boot00AB", fakeFirmware::option(kActive, u"Windows"));
  fw.set("Boot0002", fakeFirmware::option(kActive | kHidden, u"setup"));
  fw.set("BootNext", fakeFirmware::ids({0x0001, 0x0001}));  // longer than what is written next
  ASSERT_TRUE(SetNext("00ab"));
  // Attributes 7 (little-endian word), then the number, low byte first.
  EXPECT_EQ(fw.raw("BootNext"), (base::Bytes{7, 0, 0, 0, 0xAB, 0x00}));

  struct Case {
    const char* id;
    const char* want;
  } bad[] = {
      {"1", "\"1\" isn't a boot entry"},         {"00001", "\"00001\" isn't a boot entry"},
      {"0x01", "\"0x01\" isn't a boot entry"},   {"+001", "\"+001\" isn't a boot entry"},
      {"0002", "this machine has no boot entry 0002"}, {"00ff", "this machine has no boot entry 00ff"},
  };
  for (const auto& c : bad) EXPECT_EQ(SetNext(c.id).error().message(), c.want) << c.id;
  EXPECT_EQ(fw.raw("BootNext"), (base::Bytes{7, 0, 0, 0, 0xAB, 0x00}));
}

TEST(Boot, LoadOptions) {
  EXPECT_FALSE(parseLoadOption(base::Bytes{1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(parseLoadOption(fakeFirmware::option(9, u"caf\u00e9 \U0001F600"))->description, "caf\u00e9 \U0001F600");
  EXPECT_EQ(parseLoadOption(fakeFirmware::option(1, u"a\xD800" u"b"))->description, "a\uFFFDb");
  EXPECT_EQ(parseLoadOption(fakeFirmware::option(1, std::u16string(256, u'x')))->description.size(), 256u);
  EXPECT_FALSE(parseLoadOption(fakeFirmware::option(1, std::u16string(257, u'x'))));
  EXPECT_EQ(parseLoadOption(fakeFirmware::option(0x109, u"x"))->attributes, 0x109u);
}

}  // namespace
}  // namespace vintrel::boot
