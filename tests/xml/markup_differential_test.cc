// Differential test of CMarkup against libxml2: the same documents, the same
// verdicts (but for CMarkup's documented refusals), and for the documents
// both accept, the same content read back. Linux only: the Windows cross
// build has no libxml2.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/testing/PlainXml.h"
#include "tests/testing/ShowBytes.h"
#include "xml/Markup.h"

namespace {

// The signature is the one libxml2 calls its generic error handler with. Dropping the messages
// keeps the many cases that are not well formed from filling the test output; the verdict still
// comes back as a null document.
void IgnoreLibxmlError(void*, const char*, ...) {}

// Installing the handler is work for a constructor, so that a function-local static can run it
// exactly once.
class Libxml {
 public:
  Libxml() { xmlSetGenericErrorFunc(nullptr, IgnoreLibxmlError); }
};

// Parses as plain XML 1.0, as CMarkup does (names whole, no namespaces),
// with the network off and without entity substitution options. Null when
// libxml2 finds the document not well formed.
xmlDocPtr ReadWithLibxml(const std::string& doc) {
  // Built on the first call, before that call parses, and not again: the handler is global to
  // libxml2, so one installation serves every later call.
  static Libxml quiet;
  // The caller owns the tree that comes back. Both callers put it straight into a Doc.
  return plain_xml::Read(doc, XML_PARSE_NONET);
}

// xmlFreeDoc frees the whole tree, so any node or attribute pointer taken from a Doc is dead once
// the Doc goes. Text that must live longer has to be copied first, as NameOf and Property do by
// returning std::string.
struct DocFree {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// A node's name as written: the plain reading declares no namespace.
std::string NameOf(const xmlChar* name) { return reinterpret_cast<const char*>(name); }

// A missing attribute and an empty one both come back as "", which is how GetAttrib reports them
// on the CMarkup side, so the two walks can be compared without a special case.
std::string Property(xmlNodePtr node, const char* name) {
  // libxml2 returns a fresh copy here, not a pointer into the tree. It must be freed, and only
  // after it has been copied into `text`.
  xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

// Gives `depth` elements, each the only child of the one before: Nested(2) is "<e><e></e></e>".
// The length is 7 bytes per level, and depth 0 gives an empty string.
std::string Nested(int depth) {
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<e>";
  for (int i = 0; i < depth; ++i) doc += "</e>";
  return doc;
}

// How CMarkup's verdict must relate to libxml2's.
enum class Expect {
  kSame,     // the same verdict
  kRefused,  // CMarkup refuses by design, whatever libxml2 says
};

struct Case {
  const char* label;
  // A std::string and not a char pointer, because some documents hold a NUL byte that has to count
  // as part of the text.
  std::string doc;
  Expect expect;
};

// The root's own character data as libxml2 has it: its text and CDATA
// children, in order.
std::string LibxmlRootData(xmlNodePtr root) {
  // Only direct children are read, so text inside child elements stays out:
  // "<a>t<b><c/>u</b><b/>v</a>" gives "tv". Comments and processing instructions add nothing and
  // do not break the run.
  std::string data;
  for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
    // A CDATA section can stand in the tree as a node of its own, so both kinds must be joined for
    // the data to match GetData.
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      data += reinterpret_cast<const char*>(child->content);
    }
  }
  return data;
}

// Each document goes through both parsers. A kRefused case ends at CMarkup's verdict; a kSame case
// compares the two verdicts and, if both accept, goes on to the name, attributes and own character
// data of the document element.
TEST(MarkupDifferentialTest, VerdictsAndContentAgreeWithLibxml) {
  using S = std::string;
  const Expect kSame = Expect::kSame;
  const Expect kRefused = Expect::kRefused;
  // Documents with a NUL are built with S(pointer, length), since the plain conversion from a
  // literal would stop at the NUL. The length must count it: "<a>\0</a>" is 3 + 1 + 4 = 8. A hex
  // escape also swallows every hex digit after it, so the character following one such as \xA9
  // must not be 0-9 or a-f, or the literal has to be split.
  const Case kCases[] = {
      // Well formed for both.
      {"empty element", "<a/>", kSame},
      {"start and end", "<a></a >", kSame},
      {"spaces in tag", "<a\t\r\nb = '1'\n/>", kSame},
      {"declaration", "<?xml version=\"1.0\"?><a/>", kSame},
      {"full declaration", "<?xml version='1.0' encoding='UTF-8' standalone='no' ?>\n<a/>", kSame},
      {"version 1.1", "<?xml version='1.1'?><a/>", kSame},
      {"byte order mark", "\xEF\xBB\xBF<?xml version='1.0'?><a/>", kSame},
      {"white space around", " \r\n\t<a/> \r\n\t", kSame},
      {"both quotes", "<a b=\"x'y\" c='x\"y' d='>'/>", kSame},
      {"entities in attribute", "<a b='&amp;&lt;&gt;&quot;&apos;&#65;&#x42;&#x10FFFF;'/>", kSame},
      {"white space in attribute", "<a b='x\ty\nz\r\nw\rv&#9;&#10;&#13;'/>", kSame},
      {"entities in text", "<a>&amp;&lt;&gt;&quot;&apos;&#9;&#x20AC;&#0065;</a>", kSame},
      {"line ends in text", "<a>x\r\ny\rz\n\r</a>", kSame},
      {"CDATA", "<a>t<![CDATA[<b>&undefined; ]] ]>\r\n]]>u<![CDATA[]]></a>", kSame},
      {"comments and PIs", "<!-- c --><?pi data?><a><!----><?pi?><!-- - --></a><?pi x?><!---->",
       kSame},
      {"comment with -> inside", "<!--->x--><a/>", kSame},
      {"PI target starting with xml", "<?xml-stylesheet href='a'?><a/>", kSame},
      {"brackets in text", "<a>]] ]> ]]]</a>", kSame},
      {"UTF-8 text", "<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F</a>", kSame},
      {"UTF-8 names", "<\xC3\xA9l\xC3\xA8ve \xE5\x90\x8D='v'/>", kSame},
      {"plane 1 name", "<\xF0\x90\x80\x80/>", kSame},
      {"combining mark inside name", "<a\xCC\x80/>", kSame},
      {"punctuation in names", "<a_b.c-d x.y='1' _z-9\xC2\xB7='2'/>", kSame},
      {"prefixed names", "<p:a xmlns:p='u' p:x='1' y='2'><p:b/></p:a>", kSame},
      // Names with colons: XML 1.0 Names, read whole, whatever a namespace
      // reading would make of them.
      {"several colons, digit after the last", "<ua:bseA a:b:8='n' name='q'/>", kSame},
      {"several colons in a child", "<root><ua:bseA a:b:8='n' name='q'/></root>", kSame},
      {"leading colon", "<:a :b='1' :='2'/>", kSame},
      {"trailing colon", "<a: b:='1'/>", kSame},
      {"only colons", "<:: :::='1'/>", kSame},
      {"digit after colon", "<a:1 b:2='x'/>", kSame},
      {"undeclared prefix on attributes", "<p:a q:name='n' name='m' q:userid='1'/>", kSame},
      {"xmlns attributes", "<a xmlns='u' xmlns:p='v' xmlns:q='' p:name='n'/>", kSame},
      {"reserved prefixes rebound", "<xml:a xmlns:xml='u' xmlns:xmlns='v' xml:lang='x'/>", kSame},
      {"one local name under two prefixes of one namespace",
       "<a p:x='1' q:x='2' xmlns:p='u' xmlns:q='u'/>", kSame},
      {"prefixed end tag", "<p:a><q:b></q:b></p:a>", kSame},
      {"nested and mixed", "<a>t<b><c/>u</b><b/>v</a>", kSame},
      {"nesting 256", Nested(256), kSame},

      // Not well formed for either.
      {"no input", "", kSame},
      {"only white space", " \n ", kSame},
      {"only text", "text", kSame},
      {"only declaration", "<?xml version='1.0'?>", kSame},
      {"unclosed", "<a>", kSame},
      {"mismatched end", "<a></b>", kSame},
      {"end tag prefix", "<ab></a>", kSame},
      {"two document elements", "<a/><b/>", kSame},
      {"text after", "<a>x</a>y", kSame},
      {"text before", "y<a/>", kSame},
      {"space after <", "< a/>", kSame},
      {"space in empty tag", "<a/ >", kSame},
      {"space after </", "<a></ a>", kSame},
      {"name starting with digit", "<1a/>", kSame},
      {"prefix starting with digit", "<1:a/>", kSame},
      {"end tag without the prefix", "<p:a></a>", kSame},
      {"end tag with another prefix", "<p:a></q:a>", kSame},
      {"duplicate prefixed attribute", "<a p:x='1' p:x='2'/>", kSame},
      {"duplicate colon attribute", "<a :='1' :='2'/>", kSame},
      {"duplicate attribute", "<a b='1' b='2'/>", kSame},
      {"attributes without space", "<a b='1'c='2'/>", kSame},
      {"unquoted value", "<a b=1/>", kSame},
      {"< in attribute", "<a b='x<y'/>", kSame},
      {"unterminated attribute", "<a b='1/>", kSame},
      {"undefined entity", "<a>&foo;</a>", kSame},
      {"undefined entity in attribute", "<a b='&foo;'/>", kSame},
      {"entity without ;", "<a>&amp</a>", kSame},
      {"bare &", "<a>a & b</a>", kSame},
      {"uppercase X", "<a>&#X41;</a>", kSame},
      {"char ref control", "<a>&#8;</a>", kSame},
      {"char ref surrogate", "<a>&#xD800;</a>", kSame},
      {"char ref FFFE", "<a>&#xFFFE;</a>", kSame},
      {"char ref above range", "<a>&#x110000;</a>", kSame},
      {"char ref huge", "<a>&#99999999999999999999;</a>", kSame},
      {"-- in comment", "<a/><!-- a -- b -->", kSame},
      {"comment ending --->", "<a/><!-- a --->", kSame},
      {"unterminated comment", "<a><!-- x </a>", kSame},
      {"declaration not at start", "<a/>\n<?xml version='1.0'?>", kSame},
      {"declaration inside", "<a> <?xml version='1.0'?></a>", kSame},
      {"PI target XmL", "<?XmL x?><a/>", kSame},
      {"PI target xml alone", "<?xml?><a/>", kSame},
      {"PI without target", "<? pi?><a/>", kSame},
      {"PI target glued to data", "<?pi?x?><a/>", kSame},
      {"version 2.0", "<?xml version='2.0'?><a/>", kSame},
      {"no version", "<?xml encoding='UTF-8'?><a/>", kSame},
      {"standalone maybe", "<?xml version='1.0' standalone='maybe'?><a/>", kSame},
      {"standalone before encoding", "<?xml version='1.0' standalone='yes' encoding='UTF-8'?><a/>",
       kSame},
      {"no space in declaration", "<?xml version='1.0'encoding='UTF-8'?><a/>", kSame},
      {"mixed quotes in declaration", "<?xml version=\"1.0'?><a/>", kSame},
      {"unknown encoding", "<?xml version='1.0' encoding='no-such-thing'?><a/>", kSame},
      {"CDATA outside", "<![CDATA[x]]><a/>", kSame},
      {"lowercase CDATA", "<a><![cdata[x]]></a>", kSame},
      {"unterminated CDATA", "<a><![CDATA[x</a>", kSame},
      {"]]> in text", "<a>x]]>y</a>", kSame},
      {"control character", "<a>\x01</a>", kSame},
      {"control character in attribute", "<a b='\x1F'/>", kSame},
      {"byte FF", "<a>\xFF</a>", kSame},
      {"lone continuation byte", "<a>\x80</a>", kSame},
      {"overlong UTF-8", "<a>\xC0\x80</a>", kSame},
      {"UTF-8 surrogate", "<a>\xED\xA0\x80</a>", kSame},
      {"UTF-8 above range", "<a>\xF4\x90\x80\x80</a>", kSame},
      {"UTF-8 FFFE", "<a>\xEF\xBF\xBE</a>", kSame},
      {"U+00D7 in name", "<a\xC3\x97/>", kSame},
      {"combining mark starting name", "<\xCC\x80/>", kSame},
      {"NUL in text", S("<a>\0</a>", 8), kSame},
      {"NUL before root", S("\0<a/>", 5), kSame},
      {"NUL in attribute", S("<a b=\"\0\"/>", 10), kSame},
      {"NUL in comment", S("<!--\0--><a/>", 12), kSame},

      // Refused by CMarkup by design.
      {"DOCTYPE", "<!DOCTYPE a><a/>", kRefused},
      {"internal subset", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", kRefused},
      {"external DTD", "<!DOCTYPE a SYSTEM 'http://example.invalid/a.dtd'><a/>", kRefused},
      {"external entity", "<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///nonexistent'>]><a>&e;</a>",
       kRefused},
      {"billion laughs",
       "<!DOCTYPE l [<!ENTITY l0 'lol'><!ENTITY l1 '&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;'>"
       "<!ENTITY l2 '&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;'><!ENTITY l3 '&l2;&l2;&l2;&l2;&l2;&l2;'>"
       "]><l>&l3;</l>",
       kRefused},
      // libxml2 takes a version without a digit after the dot.
      {"version 1.", "<?xml version='1.'?><a/>", kRefused},
      {"nesting 257", Nested(257), kRefused},
      {"nesting 100000", Nested(100000), kRefused},
      // The text is read as UTF-8 only.
      {"Latin-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>", kRefused},
      // libxml2 stops reading at a NUL after the document element.
      {"NUL after root", S("<a/>\0", 5), kRefused},
  };
  for (const Case& c : kCases) {
    // Only the start is shown: Nested(100000) alone is 700,000 bytes, too long for a failure
    // message.
    SCOPED_TRACE(std::string(c.label) + ": " + Show(c.doc.substr(0, 100)));
    // Owning the tree per iteration frees it on each way out of the loop body: the `continue`s, a
    // failed ASSERT and the normal end.
    Doc theirs(ReadWithLibxml(c.doc));
    CMarkup mine;
    // Pointer and size, not a C string: through a NUL-terminated call "<a>\0</a>" would reach the
    // parser as "<a>", and the NUL cases would test something else.
    bool accepted = mine.SetDoc(c.doc.data(), c.doc.size());
    // libxml2's verdict is deliberately left unread here, since it accepts some of these
    // documents, such as the one with version '1.'.
    if (c.expect == Expect::kRefused) {
      EXPECT_FALSE(accepted);
      continue;
    }
    // An ASSERT, because after a split verdict one side has no document to compare. It returns
    // from the whole test, so the cases after the failing one do not run.
    ASSERT_EQ(accepted, theirs != nullptr);
    if (!accepted) continue;

    // Both accept: the document element, its attributes and its own
    // character data read the same.
    xmlNodePtr root = xmlDocGetRootElement(theirs.get());
    ASSERT_NE(root, nullptr);
    // A freshly parsed CMarkup has no current element, and the getters below would all return
    // empty without this step.
    ASSERT_TRUE(mine.FindElem());
    EXPECT_EQ(std::string(mine.GetTagName()), NameOf(root->name));
    // The loop is driven from libxml2's list because CMarkup is asked by name. Names cannot repeat
    // in it: a document with a duplicate attribute was refused by both above.
    for (xmlAttrPtr attr = root->properties; attr != nullptr; attr = attr->next) {
      // The value is a list of child nodes; this call joins them into one newly allocated string,
      // with entities replaced. An attribute with no children, such as xmlns:q='', can give null,
      // which the comparison reads as "".
      xmlChar* value = xmlNodeListGetString(theirs.get(), attr->children, 1);
      std::string name = NameOf(attr->name);
      EXPECT_EQ(Show(std::string(mine.GetAttrib(name.c_str()))),
                Show(value != nullptr ? reinterpret_cast<const char*>(value) : ""))
          << name;
      xmlFree(value);
    }
    EXPECT_EQ(Show(std::string(mine.GetData())), Show(LibxmlRootData(root)));
  }
}

using Members = std::vector<std::pair<std::string, std::string>>;

// The (name, userid) of every <user> directly in a <server> directly in the
// document element <root>, the walk the login reply is read with.
Members WalkWithMarkup(const std::string& doc) {
  Members members;
  CMarkup markup;
  // A refused document, a document element of another name and a failed step inside all give the
  // same empty list. Names are compared whole, so <p:root> is not "root".
  if (!markup.SetDoc(doc.data(), doc.size()) || !markup.FindElem("root") || !markup.IntoElem()) {
    return members;
  }
  // A document cannot hold more elements than bytes: past that, FindElem is
  // going round in circles, and the walk stops with what it has.
  size_t steps = 0;
  // FindElem stands first, so only elements found are counted. Once the bound is passed in the
  // inner loop, the next increment here is past it too, and both loops end.
  while (markup.FindElem("server") && ++steps <= doc.size()) {
    // Inside the server no element is current, so the inner search starts at its first child.
    markup.IntoElem();
    while (markup.FindElem("user") && ++steps <= doc.size()) {
      members.emplace_back(markup.GetAttrib("name").GetString(),
                           markup.GetAttrib("userid").GetString());
    }
    // Makes the server just left current again, so the next FindElem("server") continues after it.
    // Without this the search would stay among the users and miss later servers.
    markup.OutOfElem();
  }
  return members;
}

// The type has to be tested first: text and CDATA nodes sit in the same child lists, and a CDATA
// node has a null name, from which NameOf could not build a string.
bool IsElementNamed(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && NameOf(node->name) == name;
}

Members WalkWithLibxml(const std::string& doc) {
  Members members;
  // The tree dies with this function, but Property returns copies, so the members do not point
  // into it.
  Doc tree(ReadWithLibxml(doc));
  if (tree == nullptr) return members;
  xmlNodePtr root = xmlDocGetRootElement(tree.get());
  if (root == nullptr || !IsElementNamed(root, "root")) return members;
  // Follows the same path as WalkWithMarkup by the tree's own links. Only direct children are
  // visited at both levels, so a <user> nested in another <user> is not found.
  for (xmlNodePtr server = root->children; server != nullptr; server = server->next) {
    if (!IsElementNamed(server, "server")) continue;
    for (xmlNodePtr user = server->children; user != nullptr; user = user->next) {
      if (!IsElementNamed(user, "user")) continue;
      members.emplace_back(Property(user, "name"), Property(user, "userid"));
    }
  }
  return members;
}

// Every seventh name carries an entity and every name a character reference: member 0 is written
// "member&#32;0 &amp; co" and reads "member 0 & co", with userid 100000.
std::string LargeReply(int count) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n<server>\n";
  for (int i = 0; i < count; ++i) {
    doc += "  <user name=\"member&#32;" + std::to_string(i) + (i % 7 == 0 ? " &amp; co" : "") +
           "\" userid=\"" + std::to_string(100000 + i) + "\"/>\n";
    // Every thousandth user is followed by a comment and another element, ten times for 10000
    // users, so the walk must also skip within a long list.
    if (i % 1000 == 0) doc += "  <!-- block --><status online='1'/>\n";
  }
  return doc + "</server>\n</root>\n";
}

TEST(MarkupDifferentialTest, LoginReplyMembersAgreeWithLibxml) {
  const struct {
    const char* label;
    std::string doc;
    // A count fixed by hand: two walks that both found nothing would agree with each other, and
    // only this number would show it.
    size_t members;  // how many the walk finds
  } kReplies[] = {
      {"plain",
       "<root><server><user name=\"a\" userid=\"1\"/><user name=\"b\" userid=\"2\"/>"
       "</server></root>",
       2},
      {"declaration and white space",
       "<?xml version=\"1.0\"?>\n<root>\n  <server>\n    <user name='a' userid='1' />\n"
       "    <user userid=\"2\" name=\"b\"></user>\n  </server>\n</root>\n",
       2},
      {"several servers",
       "<root><server><user name='a' userid='1'/></server><other/>"
       "<server><user name='b' userid='2'/><user name='c' userid='3'/></server></root>",
       3},
      {"skipped elements",
       "<root><users><user name='no' userid='0'/></users><server><status/>"
       "<user name='a' userid='1'><user name='inner' userid='9'/></user><users/>"
       "<User name='case' userid='8'/><user name='b' userid='2'/></server>"
       "<user name='root level' userid='7'/></root>",
       2},
      {"comments, PIs and CDATA",
       "<!-- head --><?app x?><root><!-- c --><server><![CDATA[<user name='fake' userid='6'/>]]>"
       "<?pi <user/> ?><user name='a' userid='1'/><!-- <user name='x' userid='5'/> -->"
       "<user name='b' userid='2'/></server></root><!-- tail -->",
       2},
      {"entities in names",
       "<root><server><user name='&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos;' userid='&#49;'/>"
       "<user name=\"&#x20AC;&#233;&#x1F600;\" userid='2'/></server></root>",
       2},
      {"white space in names",
       "<root><server><user name='a\tb\nc\r\nd&#9;e&#10;f&#13;' userid=' 1 '/></server></root>", 1},
      {"quotes inside values",
       "<root><server><user name=\"it's\" userid='2'/><user name='say \"hi\"' userid=\"3\"/>"
       "</server></root>",
       2},
      {"UTF-8 names",
       "<root><server><user name='\xC3\xA9l\xC3\xA8ve \xE5\x90\x8D\xF0\x9F\x98\x80' userid='4'/>"
       "</server></root>",
       1},
      {"missing attributes",
       "<root><server><user name='a'/><user userid='2'/><user/></server></root>", 3},
      {"prefixed names",
       "<root><p:server><user name='no' userid='0'/></p:server><server>"
       "<ua:user name='no' userid='0'/><user a:b:8='' p:name='no' name='a' userid='1'/>"
       "</server></root>",
       1},
      {"namespace declarations",
       "<root xmlns='u' xmlns:p='v'><server xmlns=''>"
       "<user name='a' userid='1' xmlns:q='w'/></server></root>",
       1},
      {"prefixed document element",
       "<p:root xmlns:p='u'><server><user name='a' userid='1'/>"
       "</server></p:root>",
       0},
      {"other document element", "<reply><server><user name='a' userid='1'/></server></reply>", 0},
      {"broken", "<root><server><user name='a' userid='1'/></root>", 0},
      {"many members", LargeReply(10000), 10000},
  };
  for (const auto& reply : kReplies) {
    SCOPED_TRACE(reply.label);
    Members mine = WalkWithMarkup(reply.doc);
    EXPECT_EQ(mine.size(), reply.members);
    // Compares names, ids and their order, since both walks append in document order.
    EXPECT_EQ(mine, WalkWithLibxml(reply.doc));
  }
}

}  // namespace
