#include "devserver/clips.h"

#include <gtest/gtest.h>

namespace vintrel::devserver {
namespace {

TEST(Clips, HistoryDropsAndWebClips) {
  Clips c;
  Json ann{{"name", "alpha"}, {"user", "ann@example.com"}};
  Json bob{{"name", "bravo"}, {"user", "bob@example.com"}};
  EXPECT_EQ(c.report(ann, Json{{"text", "hi"}}).status, 200);
  EXPECT_EQ(c.report(ann, Json{{"image", "iVBORw=="}}).status, 200);
  EXPECT_EQ(c.report(ann, Json{{"text", "hi"}, {"image", "iVBORw=="}}).status, 400) << "one or the other";
  EXPECT_EQ(c.report(ann, Json::object()).status, 400);
  EXPECT_EQ(c.report(ann, Json{{"image", "%%"}}).status, 400);
  EXPECT_EQ(c.drop(ann, Json{{"from", "bravo"}, {"name", "a.txt"}, {"size", 3}}).status, 200);
  EXPECT_EQ(c.drop(ann, Json{{"from", "bravo"}, {"name", "a.txt"}}).status, 400);
  Json shown = c.show();
  ASSERT_EQ(shown["copies"].size(), 2u);
  EXPECT_EQ(shown["copies"][0]["text"], "hi");
  EXPECT_EQ(shown["copies"][0]["machine"], "alpha");
  EXPECT_EQ(shown["drops"][0]["name"], "a.txt");

  Reply added = c.addWebClip(Json{{"user", "ann@example.com"}, {"text", "from the web"}});
  std::string id = added.body["id"];
  Reply got = c.webClip(ann, id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body["text"], "from the web");
  EXPECT_FALSE(got.body.contains("image"));
  EXPECT_EQ(c.webClip(bob, id).status, 404) << "another user's copy";
  EXPECT_EQ(c.webClip(ann, "nope").status, 404);
}

}  // namespace
}  // namespace vintrel::devserver
