#include "base/table.h"

#include <gtest/gtest.h>

namespace b = vintrel::base;

namespace {

TEST(Table, PeerTables) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // handed to write() in order
    std::string want;
  } cases[] = {
      {"status table with two peers",
       {"\nADDRESS\tNAME\tOS\tSTATUS\tPATH\tLATENCY\tHANDSHAKE\tROUTES\n",
        "100.64.0.2\tlaptop\twindows\tonline\tdirect 192.168.1.20:41642\t12.3 ms\t4s ago\t-\n",
        "100.64.0.3\tZoë-pc\tlinux\toffline, last seen Mar 4 09:05\tendpoint 203.0.113.7:41642\t-\t-\t10.0.0.0/24, "
        "10.1.0.0/16\n"},
       "\n"
       "ADDRESS     NAME    OS       STATUS                          PATH                        LATENCY  HANDSHAKE  "
       "ROUTES\n"
       "100.64.0.2  laptop  windows  online                          direct 192.168.1.20:41642   12.3 ms  4s ago     "
       "-\n"
       "100.64.0.3  Zoë-pc  linux    offline, last seen Mar 4 09:05  endpoint 203.0.113.7:41642  -        -          "
       "10.0.0.0/24, 10.1.0.0/16\n"},
      {"no peers: the header stands alone",
       {"\nADDRESS\tNAME\tOS\tPATH\tLATENCY\tHANDSHAKE\tROUTES\n", "(no other devices yet)\n"},
       "\nADDRESS  NAME  OS  PATH  LATENCY  HANDSHAKE  ROUTES\n(no other devices yet)\n"},
      {"service-mode rows with an offline peer and an exit node",
       {"\nADDRESS\tNAME\tOS\tPATH\tLATENCY\tHANDSHAKE\tROUTES\n",
        "100.64.0.9\tgw\tlinux\toffline\t-\t-\texit node, 10.0.0.0/24\n",
        "100.64.0.10\tdesk\twindows\trelay\t41.0 ms\t1m2s ago\t\n"},
       "\n"
       "ADDRESS      NAME  OS       PATH     LATENCY  HANDSHAKE  ROUTES\n"
       "100.64.0.9   gw    linux    offline  -        -          exit node, 10.0.0.0/24\n"
       "100.64.0.10  desk  windows  relay    41.0 ms  1m2s ago   \n"},
      {"width counts characters, not bytes", {"ü€😀\tx\n", "abcd\ty\n"}, "ü€😀   x\nabcd  y\n"},
      {"a shorter row ends the run of a column", {"a\tb\tc\n", "aaaaaa\tb\n", "x\n", "yy\tz\n"},
       "a       b  c\naaaaaa  b\nx\nyy  z\n"},
      {"empty cells are padded too", {"\tb\n", "a\t\n"}, "   b\na  \n"},
      {"text after the last line break has no line break", {"k\tv\nkey\tvalue"}, "k    v\nkey  value"},
      {"pieces of one row may come in several writes", {"a", "bc\t", "d\n", "e\tf\n"}, "abc  d\ne    f\n"},
      {"nothing", {}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    b::TableWriter t;
    for (auto& w : c.writes) t.write(w);
    EXPECT_EQ(t.str(), c.want);
  }
}

TEST(Table, Rows) {
  b::TableWriter t;
  t.row({"NAME", "ADDRESS", "NOTE"});
  t.row({"tab\tname", "100.64.0.1", "a\tb"});  // cells stay whole
  t.row({});
  t.row({"solo"});
  EXPECT_EQ(t.str(), "NAME      ADDRESS     NOTE\ntab\tname  100.64.0.1  a\tb\n\nsolo\n");
}

TEST(Table, TextWidth) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {{"", 0}, {"abc", 3}, {"Zoë", 3}, {"€", 1}, {"😀x", 2}, {"\xff\xfe", 2}, {"\xe2\x82", 2}, {"\xc0\xaf", 2}};
  for (auto& c : cases) EXPECT_EQ(b::textWidth(c.in), c.want) << c.in;
}

}  // namespace
