// Tests of the room's documents as the room client writes and reads them:
// the login request, the login reply's member list, the join notice, and the
// reading of decimal ids.
#include "room/Documents.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "room/RoomCs.h"
#include "tests/testing/ShowBytes.h"
#include "wire/Protocol.h"
#include "xml/Markup.h"

namespace {

TEST(DocumentsTest, ParseDecimalIdReadsALeadingNumberAndSaturates) {
  const struct {
    const char* text;
    int32_t id;
  } kCases[] = {
      {"", 0},
      {"42", 42},
      {"0", 0},
      {"123456789", 123456789},
      {"999999999", 999999999},
      {"1234567890", 1234567890},
      {"0000000042", 42},
      {"12345678x", 12345678},
      {" \t\n\v\f\r7", 7},
      {"+15", 15},
      {"-15", -15},
      {"12abc", 12},
      {"abc", 0},
      {"- 5", 0},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-99999999999999999999", -2147483647 - 1},
      {"99999999999999999999999999", 2147483647},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Show(c.text));
    EXPECT_EQ(room::ParseDecimalId(c.text), c.id);
    EXPECT_EQ(room::ParseDecimalId(c.text, strlen(c.text)), c.id);
  }
  EXPECT_EQ(room::ParseDecimalId(nullptr), 0);
  EXPECT_EQ(room::ParseDecimalId(nullptr, 3), 0);
  // The length bounds the read: digits after it are not part of the id.
  EXPECT_EQ(room::ParseDecimalId("12345", 3), 123);
  EXPECT_EQ(room::ParseDecimalId("  -", 3), 0);
}

// The member list, read from a reply whose user ids are written plainly and
// with character references (which the reader decodes before the number).
TEST(DocumentsTest, ReplyMembersAreReadWithTheirIds) {
  const std::string reply =
      "<root><server><user name='ann' userid='1'/><user name='bob' userid='&#50;0'/>"
      "<user name='eve' userid=' 30 '/><user name='kim'/></server></root>";
  CMarkup document;
  ASSERT_NE(CRoomCs::LoadReplyDocument(reinterpret_cast<const uint8_t*>(reply.data()),
                                       static_cast<int32_t>(reply.size()), &document),
            0);
  CUserTable table;
  EXPECT_TRUE(room::ReadListedMembers(&document, &table, [] { return true; }));
  ASSERT_EQ(table.GetCount(), 4);
  const struct {
    int32_t id;
    const char* name;
  } kExpected[] = {{0, "kim"}, {1, "ann"}, {20, "bob"}, {30, "eve"}};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(table.GetAt(i)->userId, kExpected[i].id);
    EXPECT_EQ(table.GetAt(i)->info->name, kExpected[i].name);
  }
}

std::string Bytes(const CString& text) { return std::string(text.GetString(), text.GetLength()); }

const uint8_t* Payload(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// Every byte from 1 to 255, in order: a NUL-free binary name.
std::string AllBytes() {
  std::string bytes;
  for (int c = 1; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  return bytes;
}

struct NameCase {
  const char* label;
  std::string name;
};

const NameCase kNames[] = {
    {"ASCII", "ann"},
    {"empty", ""},
    {"markup characters", "Tom & \"Jerry\" <'x'>"},
    {"white space", " a\tb\nc\rd\r\ne "},
    {"UTF-8", "Zo\xC3\xAB \xE6\x9D\x8E \xF0\x9F\x98\x80"},
    {"Latin-1 byte", "Jos\xE9"},
    {"control bytes", "a\x01\x02\x1B\x1F\x7F"},
    {"broken UTF-8", "\xC3 \xE6\x9D \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xFF"},
    {"non-characters XML refuses", "\xEF\xBF\xBE\xEF\xBF\xBF"},
    {"the mapped range itself", "\xEE\xBC\x80 \xEE\xBF\xA9 \xEE\xBF\xBF"},
    {"a mapped byte beside its character", "\xE9\xEE\xBF\xA9"},
    {"every byte", AllBytes()},
};

// The login request for each name is well formed XML, for this facility and
// as plain text of UTF-8 XML characters for any other reader; read back as a
// join notice (the same shape), it gives the name byte for byte.
TEST(DocumentsTest, EveryNameRoundTripsThroughTheRequest) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.label);
    const CString request = room::BuildLoginRequest(CString(c.name.data(), c.name.size()));
    ASSERT_FALSE(request.IsEmpty());
    CMarkup parsed;
    EXPECT_TRUE(parsed.SetDoc(request.GetString(), request.GetLength())) << Show(Bytes(request));
    const std::string payload = Bytes(request) + '\0';
    EXPECT_EQ(
        Show(Bytes(room::ReadJoinedName(Payload(payload), static_cast<int32_t>(payload.size())))),
        Show(c.name));
  }
}

// A server that reads the request's name as XML and writes it back in a
// reply as XML (as roomd does, or one written by others): the table holds
// every name byte for byte.
TEST(DocumentsTest, EveryNameRoundTripsThroughAServersReply) {
  CMarkup reply;
  ASSERT_TRUE(reply.AddElem(wire::kElemRoot));
  ASSERT_TRUE(reply.IntoElem());
  ASSERT_TRUE(reply.AddElem(wire::kElemServer));
  ASSERT_TRUE(reply.IntoElem());
  int32_t id = 0;
  for (const NameCase& c : kNames) {
    const CString request = room::BuildLoginRequest(CString(c.name.data(), c.name.size()));
    CMarkup read;
    ASSERT_TRUE(read.SetDoc(request.GetString(), request.GetLength()));
    ASSERT_TRUE(read.FindElem(wire::kElemRoot));
    ASSERT_TRUE(read.IntoElem());
    ASSERT_TRUE(read.FindElem(wire::kElemUser));
    ASSERT_TRUE(reply.AddElem(wire::kElemUser));
    ASSERT_TRUE(reply.SetAttrib(wire::kAttrName, read.GetAttrib(wire::kAttrName).GetString()));
    ASSERT_TRUE(reply.SetAttrib(wire::kAttrUserId, std::to_string(++id).c_str()));
  }
  const std::string payload = Bytes(reply.GetDoc()) + '\0';
  CMarkup loaded;
  ASSERT_NE(
      CRoomCs::LoadReplyDocument(Payload(payload), static_cast<int32_t>(payload.size()), &loaded),
      0);
  CUserTable table;
  EXPECT_TRUE(room::ReadListedMembers(&loaded, &table, [] { return true; }));
  ASSERT_EQ(table.GetCount(), id);
  for (int32_t i = 0; i < id; ++i) {
    SCOPED_TRACE(kNames[i].label);
    EXPECT_EQ(table.GetAt(i)->userId, i + 1);
    EXPECT_EQ(Show(Bytes(table.GetAt(i)->info->name)), Show(kNames[i].name));
  }
}

// A peer that writes names as raw bytes makes the text ill formed XML: the
// reply still lists every member, the raw name byte for byte, and a join
// notice still names its member.
TEST(DocumentsTest, ARawNameInAReplyLosesNoMember) {
  const struct {
    const char* label;
    std::string reply;
    std::vector<std::pair<int32_t, std::string>> members;
  } kCases[] = {
      {"Latin-1 name",
       "<root><server><user name=\"ann\" userid=\"1\"/><user name=\"Jos\xE9\" userid=\"2\"/>"
       "<user name=\"eve\" userid=\"3\"/></server></root>",
       {{1, "ann"}, {2, "Jos\xE9"}, {3, "eve"}}},
      {"control bytes",
       "<root><server><user name='a\x01\x1F' userid='5'/><user name='b' userid='6'/>"
       "</server></root>",
       {{5, "a\x01\x1F"}, {6, "b"}}},
      {"broken sequence and a raw id byte",
       "<root><server><user name='\xE6\x9D' userid='7\x80'/></server></root>",
       {{7, "\xE6\x9D"}}},
      // What no byte mapping mends: a tag broken by a raw byte in its name.
      {"raw byte in a tag name",
       "<root><server><us\xE9r name='x' userid='8'/><user name='y' userid='9'/></server></root>",
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string payload = c.reply + '\0';
    CMarkup loaded;
    CRoomCs::LoadReplyDocument(Payload(payload), static_cast<int32_t>(payload.size()), &loaded);
    CUserTable table;
    EXPECT_TRUE(room::ReadListedMembers(&loaded, &table, [] { return true; }));
    std::vector<std::pair<int32_t, std::string>> members;
    for (int32_t i = 0; i < table.GetCount(); ++i) {
      members.emplace_back(table.GetAt(i)->userId, Bytes(table.GetAt(i)->info->name));
    }
    EXPECT_EQ(members, c.members);
  }
  const std::string notice = "<root><user name=\"Jos\xE9\x01\"/></root>";
  EXPECT_EQ(Bytes(room::ReadJoinedName(Payload(notice), static_cast<int32_t>(notice.size()))),
            "Jos\xE9\x01");
}

}  // namespace
