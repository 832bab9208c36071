// The port-info object of one firewall definition.
#include <gtest/gtest.h>
#include <string.h>

#include "serviceman.h"
#include "test_support.h"

namespace {

using testing_support::ParseJson;

// The caller owns the list and must free it with QLIBCSzListFree. Push takes the address of the
// pointer, so the list may be replaced as it grows, and only the final pointer is returned. With
// no items the result is an allocated, empty list, which is not the same input as a null pointer.
QLIBSZLIST* List(const std::vector<std::string>& items) {
  QLIBSZLIST* list = QLIBCSzListAlloc(1);
  for (const std::string& item : items) QLIBCSzListPush(&list, item.c_str());
  return list;
}

// Clears the whole record first, so nothing of an earlier reference remains when a test sets the
// same field again. Each snprintf is bounded by its own array: a longer text is cut and still
// terminated.
void SetRef(SERVICE_STRING* s, const char* module, const char* section, const char* key,
            const char* text, const char* extra) {
  memset(s, 0, sizeof(*s));
  snprintf(s->szModule, sizeof(s->szModule), "%s", module);
  snprintf(s->szSection, sizeof(s->szSection), "%s", section);
  snprintf(s->szKey, sizeof(s->szKey), "%s", key);
  snprintf(s->szText, sizeof(s->szText), "%s", text);
  snprintf(s->szExtra, sizeof(s->szExtra), "%s", extra);
}

// One handler serves all Fill calls of a test, so the records of a test are built as records of
// one request.
class PortInfoRecordTest : public testing_support::RootTest {
 protected:
  // The object starts as null, so every member seen afterwards was put there by this call.
  Json::Value Fill(const _tag_qiro_firewall_service_* definition) {
    Json::Value object;
    handler_.FillPortInfoObject(definition, object);
    return object;
  }
  QIRO::APIRequest request_;
  QIRO::APIResponse response_;
  // Declared last because members are initialised in order and destroyed in reverse: the request
  // and response it points to exist before it and outlive it.
  ServiceManHandler handler_{&request_, &response_};
};

// The description is the localised text if its key is found, otherwise the plain text. A non-empty
// prefix is put in front with ", ", even when nothing follows: prefix "P" with no key and no text
// gives "P, ". An unknown key falls back, so "missing" with the plain text "T" gives "T".
TEST_F(PortInfoRecordTest, DescriptionJoinsPrefixAndText) {
  struct Case {
    const char* extra;
    const char* key;   // module-text key of the description ("" = none)
    const char* text;  // plain description
    const char* desc;
  };
  // FIREWALL:ports:netbios has the text "NetBIOS over TCP/IP".
  const Case kCases[] = {
      {"", "netbios", "plain", "NetBIOS over TCP/IP"},
      {"P", "", "T", "P, T"},
      {"P", "", "", "P, "},
      {"", "", "", ""},
      {"P", "netbios", "T", "P, NetBIOS over TCP/IP"},
      {"", "missing", "T", "T"},
  };
  for (const Case& c : kCases) {
    _tag_qiro_firewall_service_ def;
    // Zeroing also makes both port lists null, which the filling code treats as having no ports.
    memset(&def, 0, sizeof(def));
    snprintf(def.szId, sizeof(def.szId), "id1");
    // The name gets a prefix too, but must come out as "Name" alone: only the description uses
    // that field.
    SetRef(&def.stName, "", "", "", "Name", "ignored");
    SetRef(&def.stDesc, c.key[0] ? "FIREWALL" : "", c.key[0] ? "ports" : "", c.key, c.text,
           c.extra);
    const Json::Value object = Fill(&def);
    EXPECT_EQ(object["desc"].asString(), c.desc) << c.extra << "|" << c.key << "|" << c.text;
    EXPECT_EQ(object["name"].asString(), "Name");
    // getMemberNames returns the names sorted. All six members are present even though this
    // definition has no ports.
    EXPECT_EQ(object.getMemberNames(),
              (std::vector<std::string>{"desc", "dst_port", "name", "port_id", "protocol",
                                        "src_port"}));
  }
}

TEST_F(PortInfoRecordTest, NameIsLocalisedOrPlain) {
  _tag_qiro_firewall_service_ def;
  memset(&def, 0, sizeof(def));
  SetRef(&def.stName, "FIREWALL", "ports", "netbios", "plain", "");
  EXPECT_EQ(Fill(&def)["name"].asString(), "NetBIOS over TCP/IP");
  // The module may be left empty: section and key are enough to find the text here.
  SetRef(&def.stName, "", "ports", "ftp", "plain", "");
  EXPECT_EQ(Fill(&def)["name"].asString(), "File Transfer");
  SetRef(&def.stName, "FIREWALL", "ports", "nothing", "plain", "");
  EXPECT_EQ(Fill(&def)["name"].asString(), "plain");

  const std::string long_text(2000, 'n');
  Write("usr/qiro/qiroman/webman/texts/en.json",
        R"({"FIREWALL":{"ports":{"long":")" + long_text + R"("}}})");
  SetRef(&def.stName, "FIREWALL", "ports", "long", "plain", "");
  // A handler keeps the texts it read for its request: the next one sees the change.
  ServiceManHandler next_request(&request_, &response_);
  Json::Value object;
  next_request.FillPortInfoObject(&def, object);
  // A localised name is cut to 1023 bytes: the text of 2000 letters comes back with its first
  // 1023.
  EXPECT_EQ(object["name"].asString(), long_text.substr(0, 1023));
}

// Both sides are combined bit by bit and the result is looked up as a whole. 2 and 2 stay 2,
// "udp", where a sum would give 4, "icmp"; 1 and 2 make 3, "all". Values without a row of their
// own, such as 0, 5 and 7, also give "all".
TEST_F(PortInfoRecordTest, ProtocolWordOfTheJoinedSets) {
  struct Case {
    int32_t dst, src;
    const char* word;
  };
  const Case kCases[] = {{1, 0, "tcp"}, {2, 2, "udp"}, {4, 0, "icmp"}, {1, 2, "all"},
                         {1, 4, "all"}, {0, 0, "all"}, {0, 1, "tcp"},  {7, 0, "all"},
                         {-1, 0, "all"}, {5, 0, "all"}};
  for (const Case& c : kCases) {
    _tag_qiro_firewall_service_ def;
    memset(&def, 0, sizeof(def));
    def.nDstProto = c.dst;
    def.nSrcProto = c.src;
    EXPECT_EQ(Fill(&def)["protocol"].asString(), c.word) << c.dst << "|" << c.src;
  }
  EXPECT_STREQ(_wordProto[3].szWord, "all");
  EXPECT_EQ(_wordProto[3].nValue, 3);
  // The last row has no word and marks the end with -1. The case with -1 above shows that such a
  // protocol value gives "all" and not this null word.
  EXPECT_EQ(_wordProto[4].szWord, nullptr);
  EXPECT_EQ(_wordProto[4].nValue, -1);
}

// The sort key is the number a port text begins with, so "137-139" counts as 137 and falls between
// 80 and 443, and "80-90" counts as 80 and precedes "808". A text without leading digits, such as
// "abc", counts as 0. A number too large for an integer goes last instead of wrapping round.
TEST_F(PortInfoRecordTest, PortsSortByLeadingNumber) {
  struct Case {
    std::vector<std::string> ports;
    std::vector<std::string> sorted;  // empty: order between equal keys is free
  };
  const Case kCases[] = {
      {{"443", "80", "137-139", "21"}, {"21", "80", "137-139", "443"}},
      {{"808", "80-90"}, {"80-90", "808"}},
      {{"5", "abc"}, {"abc", "5"}},
      {{"7"}, {"7"}},
      {{"10", "-100", "", "9"}, {}},
      // Texts come back as written, whatever number they read as.
      {{"0080", "65536", "+5", " 7", "00", "99999999999999999999", "8"},
       {"00", "+5", " 7", "8", "0080", "65536", "99999999999999999999"}},
      // Longer than a record's usual lists.
      {{"20", "19", "18", "17", "16", "15", "14", "13", "12", "11", "10", "9", "8", "7", "6",
        "5", "4", "3", "2", "1"},
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16",
        "17", "18", "19", "20"}},
  };
  for (const Case& c : kCases) {
    _tag_qiro_firewall_service_ def;
    memset(&def, 0, sizeof(def));
    def.pDstPorts = List(c.ports);
    const Json::Value object = Fill(&def);
    // The list is freed before the object is read, so the object must hold copies of the port
    // texts and not pointers into the list.
    QLIBCSzListFree(def.pDstPorts);
    ASSERT_TRUE(object["dst_port"].isArray());
    std::vector<std::string> got;
    for (const Json::Value& port : object["dst_port"]) got.push_back(port.asString());
    if (!c.sorted.empty()) {
      EXPECT_EQ(got, c.sorted);
    } else {
      // "-100" and "" both count as 0 and come first, then 9 and 10.
      ASSERT_EQ(got.size(), 4u);
      EXPECT_EQ((std::vector<std::string>{got[2], got[3]}), (std::vector<std::string>{"9", "10"}));
    }
    // Only the destination list was set; its ports must not show up on the source side.
    EXPECT_TRUE(object["src_port"].isNull());
  }
}

// The handler stays the same over all rows, so anything it carries from one record to the next
// would show. The third record has no source ports although the second had one, and the last has
// no destination ports although the fourth had one.
TEST_F(PortInfoRecordTest, RecordsOfOneRequestKeepTheirOwnPorts) {
  struct Case {
    std::vector<std::string> src, dst;
    const char* ports;  // the record's src_port and dst_port
  };
  // Lengths repeat and alternate, so that later records follow earlier ones.
  const Case kCases[] = {
      {{"2", "1"}, {"3"}, R"({"src_port":["1","2"],"dst_port":["3"]})"},
      {{"6"}, {"5", "4"}, R"({"src_port":["6"],"dst_port":["4","5"]})"},
      {{}, {"7"}, R"({"src_port":null,"dst_port":["7"]})"},
      {{"9", "8"}, {"10"}, R"({"src_port":["8","9"],"dst_port":["10"]})"},
      {{"11"}, {}, R"({"src_port":["11"],"dst_port":null})"},
  };
  for (const Case& c : kCases) {
    _tag_qiro_firewall_service_ def;
    memset(&def, 0, sizeof(def));
    // An empty row entry stands for a null list pointer; the frees below are then called with
    // null.
    def.pSrcPorts = c.src.empty() ? nullptr : List(c.src);
    def.pDstPorts = c.dst.empty() ? nullptr : List(c.dst);
    Json::Value object;
    handler_.FillPortInfoObject(&def, object);
    QLIBCSzListFree(def.pSrcPorts);
    QLIBCSzListFree(def.pDstPorts);
    const Json::Value expected = ParseJson(c.ports);
    EXPECT_EQ(object["src_port"], expected["src_port"]) << c.ports;
    EXPECT_EQ(object["dst_port"], expected["dst_port"]) << c.ports;
  }
}

// Both texts have the key 80. Sorting through a set or map keyed by the number would drop one of
// them.
TEST_F(PortInfoRecordTest, EqualKeysAreBothKept) {
  _tag_qiro_firewall_service_ def;
  memset(&def, 0, sizeof(def));
  def.pSrcPorts = List({"80-90", "80"});
  const Json::Value object = Fill(&def);
  QLIBCSzListFree(def.pSrcPorts);
  ASSERT_EQ(object["src_port"].size(), 2u);
  std::vector<std::string> got = {object["src_port"][0].asString(),
                                  object["src_port"][1].asString()};
  // The order of equal keys is not fixed, so the texts are sorted here before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"80", "80-90"}));
}

TEST_F(PortInfoRecordTest, AbsentOrEmptyPortListsAreNull) {
  _tag_qiro_firewall_service_ def;
  memset(&def, 0, sizeof(def));
  // The destination list is allocated but empty and the source list is a null pointer: two
  // different inputs with the same result.
  def.pDstPorts = List({});
  const Json::Value object = Fill(&def);
  QLIBCSzListFree(def.pDstPorts);
  EXPECT_TRUE(object["dst_port"].isNull());
  EXPECT_TRUE(object["src_port"].isNull());
  // isNull is also true for a member that does not exist, so this is what proves the key is there
  // with a null value.
  EXPECT_TRUE(object.isMember("dst_port"));
}

// A null definition returns before anything is written: the existing member stays, and none of the
// six usual ones is added.
TEST_F(PortInfoRecordTest, NullDefinitionLeavesTheValueUntouched) {
  Json::Value object = ParseJson(R"({"keep":1})");
  handler_.FillPortInfoObject(nullptr, object);
  EXPECT_EQ(object, ParseJson(R"({"keep":1})"));
}

}  // namespace
