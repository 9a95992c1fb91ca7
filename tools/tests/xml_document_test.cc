// The server's document reader: what it accepts, what it refuses and the
// reason it gives, and that the names it writes read back unchanged.
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/roomd/RoomDocuments.h"
#include "tools/roomd/XmlDocument.h"

namespace roomd {
namespace {

// One row of the login table. The payload is a std::string so that it can hold NUL and malformed
// bytes. The label becomes the end of the test's name, so it must be unique in the suite and made
// of letters, digits and underscores.
struct LoginCase {
  const char* label;
  std::string payload;
  bool accepted;
  std::string name;  // when accepted
};

class LoginRequestTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginRequestTest, ReadsTheNameOrRefuses) {
  const LoginCase& c = GetParam();
  // The starting value is not an expected name, so the EmptyName row proves the reader wrote an
  // empty name rather than just returning true.
  std::string name = "unchanged";
  std::string error;
  // Pointer and length are passed, so a NUL within the payload counts in the size and it is the
  // reader that has to stop there.
  const bool accepted = ReadLoginRequest(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                         c.payload.size(), &name, &error);
  EXPECT_EQ(accepted, c.accepted) << error;
  if (c.accepted) {
    EXPECT_EQ(name, c.name);
  } else {
    EXPECT_FALSE(error.empty());
  }
}

// The NUL is added as a counted string because appending the literal "\0" would add nothing: a C
// string ends at its first NUL.
std::string WithNul(const std::string& text) { return text + std::string(1, '\0'); }

// Many rows come in pairs around one rule. A literal tab in a value reads as a space, as XML
// normalises attributes, while &#9; stays a tab. &#x10FFFF; is the last code point and gives four
// UTF-8 bytes; &#x110000; is one past it and is refused. A name of kMaxNameBytes passes and one
// byte more fails. A user element counts only directly under root, and the first one wins.
INSTANTIATE_TEST_SUITE_P(
    Documents, LoginRequestTest,
    ::testing::Values(
        LoginCase{"Plain", WithNul("<root><user name=\"alice\"/></root>"), true, "alice"},
        LoginCase{"WithoutNul", "<root><user name=\"alice\"/></root>", true, "alice"},
        LoginCase{"TextAfterNulIgnored", WithNul("<root><user name=\"a\"/></root>") + "junk<", true,
                  "a"},
        LoginCase{"SingleQuotes", "<root><user name='bob'/></root>", true, "bob"},
        LoginCase{"EmptyName", "<root><user name=\"\"/></root>", true, ""},
        LoginCase{"PredefinedEntities", "<root><user name=\"&amp;&lt;&gt;&quot;&apos;\"/></root>",
                  true, "&<>\"'"},
        LoginCase{"CharacterReferences", "<root><user name=\"&#65;&#x42;&#x10FFFF;\"/></root>",
                  true, "AB\xF4\x8F\xBF\xBF"},
        LoginCase{"LiteralTabReadsAsSpace", "<root><user name=\"a\tb\"/></root>", true, "a b"},
        LoginCase{"TabReferenceKept", "<root><user name=\"a&#9;b\"/></root>", true, "a\tb"},
        LoginCase{"Utf8Name", "<root><user name=\"Zo\xC3\xAB \xE6\x9D\x8E\"/></root>", true,
                  "Zo\xC3\xAB \xE6\x9D\x8E"},
        LoginCase{"DeclarationCommentsAndSpace",
                  "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- hi -->\n"
                  "<root>\n  <?pi data?><other/><user name=\"c\" extra=\"1\">"
                  "<![CDATA[<x>]]>text</user>\n</root>\n",
                  true, "c"},
        LoginCase{"FirstUserWins", "<root><user name=\"1\"/><user name=\"2\"/></root>", true, "1"},
        LoginCase{"Empty", "", false, ""}, LoginCase{"NotMarkup", "hello", false, ""},
        LoginCase{"Unclosed", "<root><user name=\"a\"/>", false, ""},
        LoginCase{"Mismatched", "<root><user name=\"a\"></root></user>", false, ""},
        LoginCase{"NoRootElement", "<other><user name=\"a\"/></other>", false, ""},
        LoginCase{"NoUser", "<root/>", false, ""},
        LoginCase{"UserNested", "<root><x><user name=\"a\"/></x></root>", false, ""},
        LoginCase{"NoName", "<root><user/></root>", false, ""},
        LoginCase{"DuplicateAttribute", "<root><user name=\"a\" name=\"b\"/></root>", false, ""},
        LoginCase{"UnquotedValue", "<root><user name=a/></root>", false, ""},
        LoginCase{"LessThanInValue", "<root><user name=\"<\"/></root>", false, ""},
        LoginCase{"BareAmpersand", "<root><user name=\"a&b\"/></root>", false, ""},
        LoginCase{"UnknownEntity", "<root><user name=\"&nbsp;\"/></root>", false, ""},
        LoginCase{"ReferenceToNul", "<root><user name=\"&#0;\"/></root>", false, ""},
        LoginCase{"ReferencePastUnicode", "<root><user name=\"&#x110000;\"/></root>", false, ""},
        LoginCase{"Doctype", "<!DOCTYPE root [<!ENTITY a \"b\">]><root><user name=\"&a;\"/></root>",
                  false, ""},
        LoginCase{"InvalidUtf8", "<root><user name=\"\xC3\x28\"/></root>", false, ""},
        LoginCase{"OverlongUtf8", "<root><user name=\"\xC0\xAF\"/></root>", false, ""},
        LoginCase{"ControlCharacter", "<root><user name=\"a\x01\"/></root>", false, ""},
        LoginCase{"SecondRoot", "<root><user name=\"a\"/></root><root/>", false, ""},
        LoginCase{"TextAfterRoot", "<root><user name=\"a\"/></root>x", false, ""},
        LoginCase{"LateDeclaration", " <?xml version=\"1.0\"?><root><user name=\"a\"/></root>",
                  false, ""},
        LoginCase{"OtherEncoding",
                  "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root><user name=\"a\"/></root>",
                  false, ""},
        LoginCase{"DoubleHyphenInComment", "<root><!-- a -- b --><user name=\"a\"/></root>", false,
                  ""},
        LoginCase{"NameTooLong",
                  "<root><user name=\"" + std::string(kMaxNameBytes + 1, 'x') + "\"/></root>",
                  false, ""},
        LoginCase{"LongestName",
                  "<root><user name=\"" + std::string(kMaxNameBytes, 'x') + "\"/></root>", true,
                  std::string(kMaxNameBytes, 'x')}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.label); });

std::string Repeat(const std::string& text, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += text;
  return out;
}

// Gives a well-formed document, so depth is the only thing wrong with one a single level too deep.
// Nested(2) is <a><a></a></a>.
std::string Nested(int depth) { return Repeat("<a>", depth) + Repeat("</a>", depth); }

// The accepting half of each limit; the documents one past it are rows of RefusalTest.
TEST(XmlDocumentTest, LimitsAcceptTheirEdgeAndRefuseOnePast) {
  XmlDocument document;
  std::string error;
  EXPECT_TRUE(document.Parse(Nested(XmlDocument::kMaxDepth), &error)) << error;
  // The root counts as an element too, so kMaxElements - 1 children bring the total to exactly the
  // limit.
  const std::string elements = "<r>" + Repeat("<e/>", XmlDocument::kMaxElements - 1) + "</r>";
  EXPECT_TRUE(document.Parse(elements, &error)) << error;
  // The same document object has already parsed the nested text, so an exact count also shows that
  // a new Parse drops the earlier elements.
  EXPECT_EQ(document.elements().size(), XmlDocument::kMaxElements);
}

// The reason is searched for inside the error, so the words around it may change freely. The text
// is a std::string because the Nul row has a zero byte in the middle of its 8 bytes.
struct RefusalCase {
  const char* label;
  std::string text;
  const char* reason;  // a part of the error
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, GivesTheReason) {
  XmlDocument document;
  std::string error;
  EXPECT_FALSE(document.Parse(GetParam().text, &error));
  EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
  // A refused parse must leave no partial tree, even where elements were opened before the fault,
  // as in the Unclosed row.
  EXPECT_TRUE(document.elements().empty());
}

// The entity rows all expect the DOCTYPE reason: the declaration itself is refused, whatever it
// defines. FarTooDeep is 700000 bytes, 7 for each level, so it stays under the size limit and has
// to fail on depth. TooManyElements has 4096 children plus the root, 4097 in all. The reasons
// spell the limits out as numbers, so a changed limit needs these strings changed with it.
INSTANTIATE_TEST_SUITE_P(
    Documents, RefusalTest,
    ::testing::Values(
        RefusalCase{"PlainDoctype", "<!DOCTYPE root><root/>", "a DOCTYPE"},
        RefusalCase{"BillionLaughs",
                    "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">"
                    "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;\">]><r>&c;&c;&c;&c;</r>",
                    "a DOCTYPE"},
        RefusalCase{"ExternalEntity",
                    "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>",
                    "a DOCTYPE"},
        RefusalCase{"ExternalSubset", "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/d.dtd\"><r/>",
                    "a DOCTYPE"},
        RefusalCase{"ParameterEntity", "<!DOCTYPE r [<!ENTITY % p \"x\"> %p;]><r/>", "a DOCTYPE"},
        RefusalCase{"TooDeep", Nested(XmlDocument::kMaxDepth + 1), "nested deeper than 64"},
        RefusalCase{"FarTooDeep", Nested(100000), "nested deeper than 64"},
        RefusalCase{"TooManyElements", "<r>" + Repeat("<e/>", XmlDocument::kMaxElements) + "</r>",
                    "more than 4096 elements"},
        RefusalCase{"TooLong", "<r>" + std::string(XmlDocument::kMaxBytes, ' ') + "</r>",
                    "over 1048576 bytes"},
        RefusalCase{"Nul", std::string("<r>\0</r>", 8), "a NUL byte"},
        RefusalCase{"Utf16ByteOrderMark", "\xFF\xFE<", "an encoding other than UTF-8"},
        RefusalCase{"DeclaredLatin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>",
                    "an encoding other than UTF-8"},
        RefusalCase{"DuplicateAttribute", "<r a=\"1\" a=\"2\"/>", "redefined"},
        RefusalCase{"Unclosed", "<r>", "end"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
      return std::string(info.param.label);
    });

// Each name is hard on the writer in its own way. "&amp;" must come back as five characters, so
// the ampersand itself has to be escaped. Tab, newline and carriage return have to be written as
// references, or they would read back as spaces.
TEST(XmlDocumentTest, EscapedNamesReadBackUnchanged) {
  const std::vector<std::string> names = {
      "Tom & \"Jerry\" <'x'>", "&amp;", "]]>", "a\tb\nc\rd", "\xE6\x9D\x8E \xF0\x9F\x98\x80", ""};
  for (const std::string& name : names) {
    const std::string reply = BuildJoinReply({{-5, name}, {7, "plain"}});
    ASSERT_EQ(reply.back(), '\0');
    XmlDocument document;
    std::string error;
    // Parse refuses a NUL, so the reply's closing one is cut off here. ReadLoginRequest below
    // takes its bytes whole, since it ignores a NUL and what follows.
    ASSERT_TRUE(document.Parse(std::string_view(reply.data(), reply.size() - 1), &error))
        << error << " in " << reply;
    const XmlElement* server = document.FindChild(document.root(), "server");
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->children.size(), 2u);
    // Children are held as indexes into elements(), not as pointers.
    const XmlElement& first = document.elements()[server->children[0]];
    EXPECT_EQ(*first.FindAttribute("name"), name);
    EXPECT_EQ(*first.FindAttribute("userid"), "-5");

    // The notice has the shape of a login request, a user with a name under root, so the login
    // reader can check it.
    const std::string notice = BuildJoinNotice(name);
    std::string read;
    ASSERT_TRUE(ReadLoginRequest(reinterpret_cast<const uint8_t*>(notice.data()), notice.size(),
                                 &read, &error))
        << error;
    EXPECT_EQ(read, name);
  }
}

// The roster a login copies its reply from must say what building the reply
// from the members would: puts in any order, a name replaced, removals from
// the front, middle and back, and the size it predicts for one more login.
TEST(MemberRosterTest, ReplyEqualsOneBuiltFromTheMembers) {
  MemberRoster roster;
  // The model the roster is checked against. Being a map, it lists members by ascending signed id,
  // whatever order they were put in.
  std::map<int32_t, std::string> members;
  const auto expect_same = [&] {
    std::vector<MemberEntry> sorted;
    for (const auto& member : members) sorted.push_back(MemberEntry{member.first, member.second});
    EXPECT_EQ(roster.Reply(), BuildJoinReply(sorted));
    EXPECT_EQ(roster.size(), members.size());
    // One more (new id, and an id already there under a new name).
    for (const int32_t id : {int32_t{-7}, int32_t{40}, int32_t{2000000000}}) {
      // Works on a copy, so the prediction is checked without adding a member. The id -7 is never
      // a member and is always an insertion; 40 is an insertion at first and a replacement once it
      // has been put, when the old name's bytes must drop out of the size. The name has characters
      // that need escaping, so counting its raw length would not do.
      std::map<int32_t, std::string> with = members;
      with[id] = "Tom & \"Jerry\"";
      std::vector<MemberEntry> withList;
      for (const auto& member : with) withList.push_back(MemberEntry{member.first, member.second});
      EXPECT_EQ(roster.ReplySizeWith(id, "Tom & \"Jerry\""), BuildJoinReply(withList).size())
          << "with " << id;
    }
  };
  // The empty roster must already match, and its predictions cover the very first login.
  expect_same();
  // The order makes entries land at the back, front and middle: -3 goes before 40, then 7 between
  // them. The two large ids are 4000000000 apart, more than an int32_t holds, so ordering ids by
  // subtraction would fail.
  for (const int32_t id : {40, -3, 7, 2000000000, 12, -2000000000, 8}) {
    const std::string name = "user <" + std::to_string(id) + ">";
    roster.Put(id, name);
    members[id] = name;
    expect_same();
  }
  // Replaces a name in the middle of the order: the id keeps its place and the size stays at
  // seven.
  roster.Put(7, "renamed \"7\"");
  members[7] = "renamed \"7\"";
  expect_same();
  // Takes the front, a middle and the back entry in turn. 99 was never put, so removing it must
  // change nothing, leaving -3, 7, 8 and 40.
  for (const int32_t id : {-2000000000, 12, 2000000000, 99}) {
    roster.Remove(id);
    members.erase(id);
    expect_same();
  }
}

}  // namespace
}  // namespace roomd
