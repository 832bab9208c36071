// firewalld's service files as the live firewall reads them: the fields a
// listing uses, as firewalld's own reader gives them, and every file it
// must leave to firewalld refused. The folders, the stamps and the
// fallback to D-Bus are tested against the fake firewalld
// (firewalld_test.cc).
#include "live/firewalld_service_files.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using appliance::live::FirewalldService;
using appliance::live::ParseServiceXml;
using appliance::live::PlainServiceName;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

// Parses each text into a fresh struct and compares it field by field. The name is left out of the
// comparison: the parser is given only the text, and the third case shows that a name attribute on
// the root is accepted without failing the parse.
TEST(FirewalldServiceFiles, AFileGivesWhatFirewalldsReaderGives) {
  struct Case {
    const char* why;
    const char* xml;
    // Filled by position: name, short name, description, ports, source ports, protocols, includes.
    // A field inserted or moved in FirewalldService shifts the values in the table below.
    FirewalldService want;
  };
  // In the second case the newline before "two" becomes one space and joins the two spaces of
  // indentation, giving three, while \r\n counts as one break and gives one space. In the third,
  // gre comes before icmp because the port element with an empty port is read first, and the later
  // protocol element gre is then a repeat.
  const Case kCases[] = {
      {"a stock file's shape, with its declaration, comments and whitespace",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- a comment -->\n<service>\n"
       "  <short>SSH</short>\n  <description>Secure Shell (SSH) is a protocol.</description>\n"
       "  <port protocol=\"tcp\" port=\"22\"/>\n</service>\n",
       {"", "SSH", "Secure Shell (SSH) is a protocol.", {{"22", "tcp"}}, {}, {}, {}}},
      {"line breaks in a text become spaces, indentation stays, entities are read",
       "<service><short>A &amp; B</short><description>one\n  two\r\nthree</description></service>",
       {"", "A & B", "one   two three", {}, {}, {}, {}}},
      {"lists keep the file's order without repeats; a port-less port is a protocol",
       "<service version=\"1\" name=\"ignored\">"
       "<port port=\"1000-1010\" protocol=\"udp\"/><port port=\"22\" protocol=\"tcp\"/>"
       "<port port=\"1000-1010\" protocol=\"udp\"/><port port=\"\" protocol=\"gre\"/>"
       "<protocol value=\"icmp\"/><protocol value=\"gre\"/>"
       "<source-port port=\"68\" protocol=\"udp\"/><source-port port=\"68\" protocol=\"udp\"/>"
       "<include service=\"ssh\"/><include service=\"ssh\"/><include service=\"ftp\"/>"
       "<module name=\"nf_conntrack_ftp\"/><helper name=\"ftp\"/>"
       "<destination ipv4=\"224.0.0.251\" ipv6=\"ff02::fb\"/></service>",
       {"",
        "",
        "",
        {{"1000-1010", "udp"}, {"22", "tcp"}},
        {{"68", "udp"}},
        {"gre", "icmp"},
        {"ssh", "ftp"}}},
      {"a later short replaces an earlier one, an empty element is empty text",
       "<service><short>first</short><short>second</short><description/></service>",
       {"", "second", "", {}, {}, {}, {}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FirewalldService got;
    // A failed parse ends the whole test here, so the comparisons below run only on a filled
    // result and the remaining cases are not tried.
    ASSERT_TRUE(ParseServiceXml(c.xml, &got));
    EXPECT_EQ(got.short_name, c.want.short_name);
    EXPECT_EQ(got.description, c.want.description);
    EXPECT_EQ(got.ports, c.want.ports);
    EXPECT_EQ(got.source_ports, c.want.source_ports);
    EXPECT_EQ(got.protocols, c.want.protocols);
    EXPECT_EQ(got.includes, c.want.includes);
  }
}

// One unknown part refuses the whole file, even when the rest is readable: the case with a rule
// element also has a valid short. A partial result would make a listing differ from what firewalld
// holds.
TEST(FirewalldServiceFiles, WhatTheReaderDoesNotKnowIsLeftToFirewalld) {
  const struct {
    const char* why;
    // An owning string, because the over-long case is built at run time; a pointer into that
    // temporary would dangle once the table is initialised.
    std::string xml;
  } kCases[] = {
      {"not well-formed", "<service><short>x</service>"},
      {"not XML at all", "port=22"},
      {"empty", ""},
      {"another root", "<zone><short>x</short></zone>"},
      {"an unknown element", "<service><short>x</short><rule/></service>"},
      {"an unknown attribute",
       "<service><port port=\"22\" protocol=\"tcp\" family=\"ipv4\"/></service>"},
      {"an unknown attribute of the root", "<service xmlns=\"urn:x\"><short>x</short></service>"},
      {"a missing attribute", "<service><port port=\"22\"/></service>"},
      {"a repeated attribute", "<service><protocol value=\"a\" value=\"b\"/></service>"},
      {"a child of a text element",
       "<service><short>a<port port=\"1\" protocol=\"tcp\"/></short></service>"},
      {"nesting deeper than firewalld's format",
       "<service><port port=\"1\" protocol=\"tcp\"><x/></port></service>"},
      {"a named port firewalld resolves itself",
       "<service><port port=\"ssh\" protocol=\"tcp\"/></service>"},
      {"a port out of range", "<service><port port=\"65536\" protocol=\"tcp\"/></service>"},
      {"a reversed range", "<service><port port=\"20-10\" protocol=\"tcp\"/></service>"},
      {"a protocol a port cannot have", "<service><port port=\"1\" protocol=\"icmp\"/></service>"},
      {"an include that is no plain name", "<service><include service=\"../x\"/></service>"},
      {"a DOCTYPE (its entities would be expanded)",
       "<!DOCTYPE service [<!ENTITY e \"x\">]><service><short>&e;</short></service>"},
      {"longer than the bound",
       "<service><short>" + std::string(70000, 'x') + "</short></service>"},
  };
  for (const auto& c : kCases) {
    FirewalldService got;
    // Only the return value is checked, so what a refused parse leaves in the struct is not
    // promised to callers.
    EXPECT_FALSE(ParseServiceXml(c.xml, &got)) << c.why;
  }
}

// A service's file is its name plus .xml inside a folder, so a slash or dots in the name could
// lead to another path. The lengths 64 and 65 pin the limit from both sides.
TEST(FirewalldServiceFiles, OnlyPlainNamesAreJoinedToAFolder) {
  for (const std::string& name : {std::string("ssh"), std::string("dhcpv6-client"),
                                  std::string("kube_api"), std::string(64, 'a')}) {
    EXPECT_TRUE(PlainServiceName(name)) << name;
  }
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end at "a" and no longer test an embedded NUL. The last name holds a two-byte UTF-8 letter, so
  // bytes above ASCII are refused too.
  for (const std::string& name : {std::string(""), std::string(".."), std::string("a/b"),
                                  std::string("a.b"), std::string("a b"), std::string(65, 'a'),
                                  std::string("a\0b", 3), std::string("caf\xc3\xa9")}) {
    EXPECT_FALSE(PlainServiceName(name)) << name;
  }
}

}  // namespace
