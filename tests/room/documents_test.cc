// Tests of the room's documents as the room client writes and reads them:
// the login request, the login reply's member list, the join notice, and the
// reading of decimal ids.
#include "room/Documents.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "room/Protocol.h"
#include "room/RoomCs.h"
#include "tests/testing/ShowBytes.h"
#include "xml/Markup.h"

namespace {

TEST(DocumentsTest, ParseDecimalIdReadsALeadingNumberAndSaturates) {
  const struct {
    const char* text;
    int32_t id;
  } kCases[] = {
      {"", 0},
      {"42", 42},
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
  CUserTableEditor editor(&table);
  room::ReadListedMembers(&document, &editor);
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

}  // namespace
