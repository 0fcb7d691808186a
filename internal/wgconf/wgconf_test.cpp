#include "wgconf/wgconf.h"

#include <gtest/gtest.h>

namespace vintrel::wgconf {
namespace {

netip::Prefix P(const char* s) { return *netip::Prefix::parse(s); }

const char* kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const char* kPubA = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const char* kPubB = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";

Config sample() {
  Config c;
  c.PrivateKey = kPriv;
  c.Address = P("100.64.0.5/32");
  c.ListenPort = 41642;
  c.Peers.push_back({"nas\nbox", kPubA, {P("100.64.0.7/32"), P("10.0.0.0/8")}, "203.0.113.7:41642", 25});
  c.Peers.push_back({"", kPubB, {}, "", 0});
  return c;
}

TEST(Text, FullAndStrippedExactBytes) {
  const std::string common =
      "ListenPort = 41642\n"
      "\n"
      "# nas box\n"
      "[Peer]\n"
      "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
      "AllowedIPs = 100.64.0.7/32, 10.0.0.0/8\n"
      "Endpoint = 203.0.113.7:41642\n"
      "PersistentKeepalive = 25\n"
      "\n"
      "[Peer]\n"
      "PublicKey = TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=\n";
  EXPECT_EQ(Full(sample()),
            "# Managed by vintrel. Changes are overwritten.\n"
            "[Interface]\n"
            "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
            "Address = 100.64.0.5/32\n" +
                common);
  EXPECT_EQ(Stripped(sample()),
            "[Interface]\n"
            "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n" +
                common);
  EXPECT_EQ(Full(sample()), Full(sample())) << "the same config renders the same bytes";
}

TEST(Text, OptionalLines) {
  Config c;
  c.PrivateKey = kPriv;
  EXPECT_EQ(Full(c),
            "# Managed by vintrel. Changes are overwritten.\n"
            "[Interface]\n"
            "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n")
      << "no address, no listen port, no peers";
  EXPECT_EQ(Stripped(c), "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n");
  EXPECT_EQ(oneLine("a\r\nb"), "a  b");
}

}  // namespace
}  // namespace vintrel::wgconf
