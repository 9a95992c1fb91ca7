// Tests of CMarkup: navigation, building, escaping, the well-formedness
// verdicts (with the refusals), bounds on reading, and allocation failure.
#include "xml/Markup.h"
#include "tests/testing/ShowBytes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Allocation failure injection: while armed, operator new succeeds
// `g_allocations_left` more times and then fails on every call until
// disarmed. CString allocates with malloc and is not affected. Every form is
// replaced, so that all of them allocate and free alike. Each block carries
// its size in front, so that the bytes held, and their peak, are known.
namespace {
// The std::atomic constructors used here are constexpr, so these three are ready before any
// dynamic initializer runs. That matters because operator new below may be called by other static
// objects first.
std::atomic<long> g_allocations_left{-1};  // negative: disarmed
// Counts the sizes asked for, without the headers.
std::atomic<size_t> g_bytes_held{0};
// Only rises here; PeakBytesWhileParsing lowers it to the present level before it measures.
std::atomic<size_t> g_peak_bytes_held{0};
// The strictest ordinary alignment, so that a pointer moved past the header is still aligned for
// any ordinary type. The header must also be large enough for the size_t stored in it.
const size_t kHeader = alignof(std::max_align_t);

// Reports failure as null and throws nothing, so that the throwing and the nothrow forms of
// operator new can share it.
void* Allocate(size_t size) noexcept {
  long left = g_allocations_left.load();
  // Zero is tested before the countdown, so the count sticks at 0 and cannot slip to -1, which
  // would disarm it. With a budget of 1 the first call stores 0 and succeeds, and each later call
  // fails here.
  if (left == 0) return nullptr;
  if (left > 0) g_allocations_left.store(left - 1);
  // A request for 0 bytes still allocates the header, so it gets a non-null pointer of its own, as
  // operator new must give.
  char* block = static_cast<char*>(malloc(kHeader + size));
  if (block == nullptr) return nullptr;
  memcpy(block, &size, sizeof size);
  // fetch_add returns the value before the addition, hence the second `+ size`: with 100 held, a
  // request for 50 gives 150.
  size_t held = g_bytes_held.fetch_add(size) + size;
  size_t peak = g_peak_bytes_held.load();
  // A failed exchange loads the current peak into `peak`, so the loop either tries again or ends
  // because another thread has recorded a higher one.
  while (held > peak && !g_peak_bytes_held.compare_exchange_weak(peak, held)) {
  }
  return block + kHeader;
}

// The ordinary operator new may not return null, so failure has to become std::bad_alloc. No
// new-handler is tried first, which keeps each failure to a single call.
void* AllocateOrThrow(size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// The reverse of Allocate: steps back to the header, takes the size from there and frees the block
// from its true start. It must therefore only get pointers that Allocate returned, or null.
void Release(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  size_t size = 0;
  memcpy(&size, block, sizeof size);
  g_bytes_held.fetch_sub(size);
  free(block);
}
}  // namespace

// Replacement forms must be at global scope, outside the unnamed namespace, and they take effect
// for the whole test program, GoogleTest and the standard library included.
void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
// The nothrow forms pass the null on, so callers that check for it see the injected failure
// directly.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
// The size given is ignored, because the header already holds it; the sized and unsized forms thus
// subtract the same amount.
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace {

// Arms the injection for one scope. The destructor disarms even when an ASSERT returns early. It
// stores -1 and not the earlier count, so these objects cannot be nested. Copying is off because a
// copy's destructor would disarm while the original is still in use.
class FailAllocationsAfter {
 public:
  explicit FailAllocationsAfter(long count) { g_allocations_left.store(count); }
  ~FailAllocationsAfter() { g_allocations_left.store(-1); }
  FailAllocationsAfter(const FailAllocationsAfter&) = delete;
  FailAllocationsAfter& operator=(const FailAllocationsAfter&) = delete;
};

// Parses `doc` from a heap block of exactly its size, so that a read past
// the length is a heap overflow the sanitizer reports.
bool SetDocExact(CMarkup* markup, const std::string& doc, size_t length) {
  // `length` may be less than the document but not more, or the range would run past its end. The
  // size header of operator new lies in front of the block, so the end stays exact.
  std::vector<char> block(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(length));
  // An empty vector has no bytes to point to, so "no input" arrives as a null pointer with length
  // 0.
  return markup->SetDoc(block.empty() ? nullptr : block.data(), block.size());
}

// The depth is the same with either ending: Nested(3, false) is "<e><e><e></e></e></e>" and
// Nested(3, true) is "<e><e><e/></e></e>", where the empty tag is the third level.
std::string Nested(int depth, bool innermost_empty) {
  std::string doc;
  for (int i = 0; i < depth - (innermost_empty ? 1 : 0); ++i) doc += "<e>";
  if (innermost_empty) doc += "<e/>";
  for (int i = 0; i < depth - (innermost_empty ? 1 : 0); ++i) doc += "</e>";
  return doc;
}

// The tests count on its layout: <other> comes before the servers, <note> stands between two
// users, and white space separates most of the elements, so each search has something to skip.
const char kReply[] =
    "<?xml version=\"1.0\"?>\n"
    "<root>\n"
    "  <other name=\"x\"/>\n"
    "  <server id=\"s1\">\n"
    "    <user name=\"a\" userid=\"1\"/>\n"
    "    <note>skip</note>\n"
    "    <user name=\"b\" userid=\"2\"/>\n"
    "  </server>\n"
    "  <server id=\"s2\"><user name=\"c\" userid=\"3\"/></server>\n"
    "</root>\n";

// Covers an object that never saw SetDoc: each call has to fail or return empty when there is
// nothing to work on.
TEST(MarkupTest, NewDocumentIsEmptyAndHasNoCurrentElement) {
  CMarkup markup;
  EXPECT_FALSE(markup.FindElem());
  EXPECT_FALSE(markup.IntoElem());
  EXPECT_FALSE(markup.OutOfElem());
  EXPECT_TRUE(markup.GetTagName().IsEmpty());
  EXPECT_TRUE(markup.GetData().IsEmpty());
  EXPECT_TRUE(markup.GetAttrib("name").IsEmpty());
  EXPECT_FALSE(markup.SetAttrib("name", "v"));
  EXPECT_TRUE(markup.GetDoc().IsEmpty());
}

TEST(MarkupTest, FindElemAtDocumentLevelFindsOnlyTheDocumentElement) {
  CMarkup markup;
  ASSERT_TRUE(markup.SetDoc(kReply));
  // The search covers the present level only, which at the start holds just <root>; a miss leaves
  // no element current.
  EXPECT_FALSE(markup.FindElem("server"));  // not at this level
  EXPECT_TRUE(markup.GetTagName().IsEmpty());
  ASSERT_TRUE(markup.FindElem("root"));
  EXPECT_EQ(markup.GetTagName(), "root");
  // The search starts after the current element, so even <root> itself is not found again until
  // ResetPos.
  EXPECT_FALSE(markup.FindElem("root"));  // nothing after it
  EXPECT_EQ(markup.GetTagName(), "root");
  markup.ResetPos();
  EXPECT_TRUE(markup.FindElem());
  EXPECT_EQ(markup.GetTagName(), "root");
}

TEST(MarkupTest, FindElemSkipsOtherNamesAndSearchesAfterTheCurrentElement) {
  CMarkup markup;
  ASSERT_TRUE(markup.SetDoc(kReply));
  ASSERT_TRUE(markup.FindElem("root"));
  ASSERT_TRUE(markup.IntoElem());
  ASSERT_TRUE(markup.FindElem("server"));  // skips <other>
  EXPECT_EQ(markup.GetAttrib("id"), "s1");
  ASSERT_TRUE(markup.IntoElem());
  ASSERT_TRUE(markup.FindElem("user"));
  EXPECT_EQ(markup.GetAttrib("name"), "a");
  ASSERT_TRUE(markup.FindElem("user"));  // skips <note>
  EXPECT_EQ(markup.GetAttrib("name"), "b");
  EXPECT_FALSE(markup.FindElem("user"));
  EXPECT_EQ(markup.GetAttrib("name"), "b");  // a failed search does not move
  EXPECT_FALSE(markup.FindElem("server"));   // not searched below this level

  // From "none current" FindElem starts at the first element again.
  ASSERT_TRUE(markup.OutOfElem());
  // Leaving and entering again drops the position inside the element, which is why the next search
  // gives user a and not what follows b.
  ASSERT_TRUE(markup.IntoElem());
  ASSERT_TRUE(markup.FindElem());
  EXPECT_EQ(markup.GetTagName(), "user");
  EXPECT_EQ(markup.GetAttrib("name"), "a");
  ASSERT_TRUE(markup.FindElem());
  EXPECT_EQ(markup.GetTagName(), "note");
}

TEST(MarkupTest, OutOfElemMakesTheElementLeftCurrent) {
  CMarkup markup;
  ASSERT_TRUE(markup.SetDoc(kReply));
  ASSERT_TRUE(markup.FindElem("root"));
  ASSERT_TRUE(markup.IntoElem());
  ASSERT_TRUE(markup.FindElem("server"));
  ASSERT_TRUE(markup.IntoElem());
  ASSERT_TRUE(markup.FindElem("user"));
  ASSERT_TRUE(markup.OutOfElem());
  EXPECT_EQ(markup.GetTagName(), "server");
  EXPECT_EQ(markup.GetAttrib("id"), "s1");
  // Would find s1 again if OutOfElem had left no element current.
  ASSERT_TRUE(markup.FindElem("server"));  // the search goes on after it
  EXPECT_EQ(markup.GetAttrib("id"), "s2");
  ASSERT_TRUE(markup.OutOfElem());
  EXPECT_EQ(markup.GetTagName(), "root");
  EXPECT_FALSE(markup.OutOfElem());  // at the document level
  EXPECT_EQ(markup.GetTagName(), "root");
}

TEST(MarkupTest, IntoElemWithoutCurrentElementFailsAndDoesNotMove) {
  CMarkup markup;
  ASSERT_TRUE(markup.SetDoc("<root><a><b/></a></root>"));
  EXPECT_FALSE(markup.IntoElem());
  ASSERT_TRUE(markup.FindElem("root"));
  ASSERT_TRUE(markup.IntoElem());
  // Just inside <root> nothing is current, so there is nothing to enter. The FindElem("a") that
  // follows shows that the failed call did not move up or down.
  EXPECT_FALSE(markup.IntoElem());
  ASSERT_TRUE(markup.FindElem("a"));  // still inside root
  ASSERT_TRUE(markup.IntoElem());
  ASSERT_TRUE(markup.FindElem("b"));
  ASSERT_TRUE(markup.IntoElem());  // an empty element has an empty inside
  EXPECT_FALSE(markup.FindElem());
  ASSERT_TRUE(markup.OutOfElem());
  EXPECT_EQ(markup.GetTagName(), "b");
}

// The second document is loaded while the position is deep in the first, so any position left over
// would show in the searches that follow.
TEST(MarkupTest, SetDocResetsThePositionAndEmptiesTheDocumentOnFailure) {
  CMarkup markup;
  ASSERT_TRUE(markup.SetDoc(kReply));
  ASSERT_TRUE(markup.FindElem("root"));
  ASSERT_TRUE(markup.IntoElem());
  ASSERT_TRUE(markup.FindElem("server"));

  ASSERT_TRUE(markup.SetDoc("<other><server/></other>"));
  EXPECT_TRUE(markup.GetTagName().IsEmpty());
  EXPECT_FALSE(markup.FindElem("server"));  // at the document level
  EXPECT_TRUE(markup.FindElem("other"));
  ASSERT_TRUE(markup.IntoElem());

  // A failed parse does not keep the earlier document: the good text loaded before it is gone too.
  EXPECT_FALSE(markup.SetDoc("<root><server></root>"));
  EXPECT_FALSE(markup.OutOfElem());
  EXPECT_FALSE(markup.FindElem());
  EXPECT_TRUE(markup.GetDoc().IsEmpty());
  EXPECT_FALSE(markup.SetDoc(nullptr));
  EXPECT_TRUE(markup.GetDoc().IsEmpty());
}

TEST(MarkupTest, GetAttribIsEmptyWhenMissingOrNoElementIsCurrent) {
  CMarkup markup;
  ASSERT_TRUE(markup.SetDoc("<root a=\"1\" b=''/>"));
  EXPECT_TRUE(markup.GetAttrib("a").IsEmpty());  // none current yet
  ASSERT_TRUE(markup.FindElem());
  EXPECT_EQ(markup.GetAttrib("a"), "1");
  // Present but empty looks the same as missing here; PeekAttrib is the call that tells them
  // apart.
  EXPECT_TRUE(markup.GetAttrib("b").IsEmpty());
  EXPECT_TRUE(markup.GetAttrib("c").IsEmpty());
  EXPECT_TRUE(markup.GetAttrib("A").IsEmpty());  // names are case-sensitive
  EXPECT_TRUE(markup.GetAttrib(nullptr).IsEmpty());
}

// PeekAttrib gives the bytes in place exactly when GetAttrib would give them
// unchanged, and nothing where there is nothing to read.
TEST(MarkupTest, PeekAttribGivesLiteralValuesInPlace) {
  CMarkup markup;
  // c holds a reference and d a raw tab, which reads as a space, so their bytes are not their
  // values and cannot be given in place. The empty b can: it succeeds with length 0, while the
  // missing f fails.
  ASSERT_TRUE(markup.SetDoc("<root a='12' b='' c='x&amp;y' d='x\ty' e='caf\xC3\xA9'/>"));
  const char* value = nullptr;
  size_t length = 0;
  EXPECT_FALSE(markup.PeekAttrib("a", &value, &length));  // none current yet
  ASSERT_TRUE(markup.FindElem());
  const struct {
    const char* name;
    bool in_place;
    const char* expected;
  } kCases[] = {
      {"a", true, "12"},          {"b", true, ""},
      {"c", false, nullptr},      {"d", false, nullptr},
      {"e", true, "caf\xC3\xA9"}, {"f", false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // An ASSERT, because the pointer and length are read below on the strength of this result.
    ASSERT_EQ(markup.PeekAttrib(c.name, &value, &length), c.in_place);
    if (c.in_place) {
      // Built from pointer and length, since a value in place is followed by the rest of the text.
      EXPECT_EQ(std::string(value, length), c.expected);
      EXPECT_EQ(markup.GetAttrib(c.name), c.expected);
    }
  }
  EXPECT_FALSE(markup.PeekAttrib(nullptr, &value, &length));
}

TEST(MarkupTest, ReadingDecodesReferencesAndNormalizesWhiteSpace) {
  CMarkup markup;
  // In w the raw tab, line feed and CR LF pair each read as one space, while &#9; and &#13; stay a
  // tab and a carriage return. In the text, CR LF and a lone CR both read as a line feed.
  ASSERT_TRUE(markup.SetDoc(
      "<root v='&lt;&amp;&gt;&quot;&apos;&#65;&#x42;&#x20AC;' w=\"a\tb\nc\r\nd&#9;e&#13;\">"
      "x&amp;y\r\nz\r<child>not mine</child><![CDATA[<&amp;>\r\n]]><!-- c -->&#x1F600;</root>"));
  ASSERT_TRUE(markup.FindElem("root"));
  EXPECT_EQ(markup.GetAttrib("v"), "<&>\"'AB\xE2\x82\xAC");
  EXPECT_EQ(markup.GetAttrib("w"), "a b c d\te\r");
  // The child's text and the comment add nothing, and "&amp;" inside CDATA stays as written, since
  // references are not decoded there.
  EXPECT_EQ(markup.GetData(), "x&y\nz\n<&amp;>\n\xF0\x9F\x98\x80");
}

// The refused calls come first, so the success of AddElem("root") also shows that none of them
// left an element behind: the document level takes only one.
TEST(MarkupTest, AddElemBuildsTheDocumentInOrder) {
  CMarkup markup;
  EXPECT_FALSE(markup.AddElem(""));
  EXPECT_FALSE(markup.AddElem(nullptr));
  EXPECT_FALSE(markup.AddElem("1st"));
  EXPECT_FALSE(markup.AddElem("a b"));
  EXPECT_FALSE(markup.AddElem("root", nullptr, 1));
  ASSERT_TRUE(markup.AddElem("root"));
  EXPECT_FALSE(markup.AddElem("second"));  // one element at the document level
  ASSERT_TRUE(markup.IntoElem());
  // After this the new <b> is current, so <d> lands behind it. Going out and in again clears the
  // position, and <e> goes to the end. Finding <b> once more puts <c> in between, for the order b,
  // c, d, e.
  ASSERT_TRUE(markup.AddElem("b", "two"));
  ASSERT_TRUE(markup.AddElem("d", ""));  // after the current element
  ASSERT_TRUE(markup.OutOfElem());
  ASSERT_TRUE(markup.IntoElem());  // no element current inside: add at the end
  ASSERT_TRUE(markup.AddElem("e"));
  EXPECT_FALSE(markup.FindElem("b"));  // nothing after <e>
  markup.ResetPos();
  ASSERT_TRUE(markup.FindElem("root"));
  ASSERT_TRUE(markup.IntoElem());
  ASSERT_TRUE(markup.FindElem("b"));
  EXPECT_EQ(markup.GetData(), "two");
  ASSERT_TRUE(markup.AddElem("c"));  // between <b> and <d>
  ASSERT_TRUE(markup.IntoElem());
  ASSERT_TRUE(markup.AddElem("\xC3\xA9l\xC3\xA8ve", "x<y"));
  EXPECT_EQ(
      markup.GetDoc(),
      "<root><b>two</b><c><\xC3\xA9l\xC3\xA8ve>x&lt;y</\xC3\xA9l\xC3\xA8ve></c><d/><e/></root>");
}

TEST(MarkupTest, AddElemInsertsIntoAParsedDocument) {
  CMarkup markup;
  ASSERT_TRUE(markup.SetDoc("<root>\n <a/>text<b/></root>"));
  ASSERT_TRUE(markup.FindElem("root"));
  ASSERT_TRUE(markup.IntoElem());
  ASSERT_TRUE(markup.FindElem("a"));
  // The new element goes directly after <a/>, in front of "text". It also becomes current, so the
  // plain FindElem below moves on to <b>.
  ASSERT_TRUE(markup.AddElem("n", "1"));
  ASSERT_TRUE(markup.FindElem());
  EXPECT_EQ(markup.GetTagName(), "b");
  EXPECT_EQ(markup.GetDoc(), "<root>\n <a/><n>1</n>text<b/></root>");
}

TEST(MarkupTest, SetAttribAddsAndReplaces) {
  CMarkup markup;
  ASSERT_TRUE(markup.SetDoc("<root a='&amp;1' b=\"2\"/>"));
  EXPECT_FALSE(markup.SetAttrib("a", "x"));  // no current element
  ASSERT_TRUE(markup.FindElem("root"));
  EXPECT_FALSE(markup.SetAttrib("", "x"));
  EXPECT_FALSE(markup.SetAttrib("a=", "x"));
  EXPECT_FALSE(markup.SetAttrib(nullptr, "x"));
  // A replaced attribute keeps its place and new ones go at the end, as the written document
  // shows. A null value is stored as "", and output uses double quotes whatever the input had.
  ASSERT_TRUE(markup.SetAttrib("a", "new"));
  ASSERT_TRUE(markup.SetAttrib("c", "3"));
  ASSERT_TRUE(markup.SetAttrib("d", nullptr));
  ASSERT_TRUE(markup.SetAttrib("e", "&<>\"'"));
  EXPECT_EQ(markup.GetAttrib("a"), "new");
  EXPECT_EQ(markup.GetAttrib("b"), "2");
  EXPECT_EQ(markup.GetAttrib("c"), "3");
  EXPECT_EQ(markup.GetAttrib("e"), "&<>\"'");
  EXPECT_EQ(markup.GetDoc(),
            "<root a=\"new\" b=\"2\" c=\"3\" d=\"\" e=\"&amp;&lt;&gt;&quot;&apos;\"/>");
}

// The document never holds what its own text could not carry, so GetDoc
// always writes a document SetDoc reads back.
TEST(MarkupTest, TextXmlCannotCarryIsRefusedWhenBuilding) {
  // In order: a lone Latin-1 byte, two control characters, an overlong form, an encoded surrogate,
  // U+FFFE, and a three-byte sequence cut after two bytes.
  const char* const kRefused[] = {"Jos\xE9",      "a\x01",        "\x1F",    "\xC0\xAF",
                                  "\xED\xA0\x80", "\xEF\xBF\xBE", "\xE6\x9D"};
  for (const char* value : kRefused) {
    SCOPED_TRACE(Show(value));
    CMarkup markup;
    ASSERT_TRUE(markup.AddElem("root"));
    ASSERT_TRUE(markup.SetAttrib("name", "kept"));
    EXPECT_FALSE(markup.SetAttrib("name", value));
    EXPECT_FALSE(markup.SetAttrib("other", value));
    EXPECT_FALSE(markup.AddElem("child", value));
    // "kept" shows that the refused replacement did not drop the old value, and the absence of a
    // child that the refused AddElem added nothing.
    EXPECT_EQ(markup.GetDoc(), "<root name=\"kept\"/>");
  }
  CMarkup markup;
  ASSERT_TRUE(markup.AddElem("root"));
  // Tab, DEL and characters of two and four bytes are legal XML 1.0 text, so they must not be
  // refused along with the values above.
  EXPECT_TRUE(markup.SetAttrib("name", "Jos\xC3\xA9 \t\x7F \xF0\x9F\x98\x80"));
  CString doc = markup.GetDoc();
  EXPECT_TRUE(CMarkup().SetDoc(doc.GetString(), doc.GetLength())) << Show(doc.GetString());
}

TEST(MarkupTest, ValuesHoldingMarkupCharactersRoundTrip) {
  // Raw tabs and line ends in an attribute would read back as spaces, so this name survives only
  // if they are written as references. The literal "&amp;" checks that escaping and decoding each
  // happen once.
  const std::string name = "a&b<c>d\"e'f&amp; ]]> \t\n\r\nz";
  // Raw carriage returns would read back as line feeds, and a raw "]]>" in text is not well
  // formed, so these too must be written as references.
  const std::string text = "t&<>\"' ]]>\r\n\rend";
  CMarkup built;
  ASSERT_TRUE(built.AddElem("root"));
  ASSERT_TRUE(built.IntoElem());
  ASSERT_TRUE(built.AddElem("user", text.c_str()));
  ASSERT_TRUE(built.SetAttrib("name", name.c_str()));
  ASSERT_TRUE(built.SetAttrib("userid", "7"));
  CString doc = built.GetDoc();

  CMarkup read;
  ASSERT_TRUE(read.SetDoc(doc.GetString(), doc.GetLength())) << doc.GetString();
  ASSERT_TRUE(read.FindElem("root"));
  ASSERT_TRUE(read.IntoElem());
  ASSERT_TRUE(read.FindElem("user"));
  EXPECT_EQ(std::string(read.GetAttrib("name").GetString()), name);
  EXPECT_EQ(read.GetAttrib("userid"), "7");
  EXPECT_EQ(std::string(read.GetData().GetString()), text);
  EXPECT_EQ(read.GetDoc(), doc);  // and it is stable
}

TEST(MarkupTest, ManyAttributesAreFoundAndDuplicatesAmongThemRefused) {
  std::string doc = "<root";
  for (int i = 0; i < 300; ++i) doc += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  CMarkup markup;
  ASSERT_TRUE(markup.SetDoc((doc + "/>").c_str()));
  ASSERT_TRUE(markup.FindElem());
  EXPECT_EQ(markup.GetAttrib("a0"), "0");
  EXPECT_EQ(markup.GetAttrib("a299"), "299");
  // Past the first few, names are checked against a set: one put there when
  // it was made, and one added later.
  EXPECT_FALSE(markup.SetDoc((doc + " a3='x'/>").c_str()));
  EXPECT_FALSE(markup.SetDoc((doc + " a250='x'/>").c_str()));
}

// Peak heap bytes held while `markup` parses `doc`, beyond what was held
// before; and whether it parsed.
size_t PeakBytesWhileParsing(CMarkup* markup, const std::string& doc, bool* parsed) {
  // Bytes already held are taken as the base and the old peak is dropped, so neither earlier tests
  // nor the document string counts. The peak cannot fall below the base, so the subtraction does
  // not wrap. Memory a CString takes with malloc is not seen.
  size_t before = g_bytes_held.load();
  g_peak_bytes_held.store(before);
  *parsed = markup->SetDoc(doc.data(), doc.size());
  return g_peak_bytes_held.load() - before;
}

// Memory in proportion to the text, whatever its markup: a comment or a value
// full of '<' and '=' holds no node or attribute space for them, and one
// element with very many attributes no more than its share.
TEST(MarkupTest, ParsingHoldsMemoryInProportionToTheText) {
  // One element with 100,000 attributes, then 5,000 elements with 20 each: space sized for the
  // largest element but kept for every one would go far over the limit.
  std::string many_attributes = "<r><e";
  for (int i = 0; i < 100000; ++i) many_attributes += " a" + std::to_string(i) + "='v'";
  many_attributes += "/>";
  for (int i = 0; i < 5000; ++i) {
    many_attributes += "<e";
    for (int k = 0; k < 20; ++k) many_attributes += " a" + std::to_string(k) + "='v'";
    many_attributes += "/>";
  }
  many_attributes += "</r>";
  const struct {
    const char* label;
    std::string doc;
  } kCases[] = {
      {"comment of '<'", "<r><!--" + std::string(1 << 20, '<') + "--></r>"},
      {"value of '<' and '='", "<r a='" + std::string(1 << 19, '=') + std::string(1 << 19, '>') +
                                   "'>" + std::string(1 << 19, '>') + "</r>"},
      {"many attributes", many_attributes},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    CMarkup markup;
    bool parsed = false;
    size_t peak = PeakBytesWhileParsing(&markup, c.doc, &parsed);
    EXPECT_TRUE(parsed);
    // The text's copy, its nodes and attributes and their growth: a few times
    // the text. Reserving a node per '<' held 73 times it.
    EXPECT_LE(peak, 10 * c.doc.size()) << "text of " << c.doc.size() << " bytes";
  }
}

// Elements that reach the hashed duplicate check after a much larger one:
// names the earlier elements held are not taken for duplicates, and a real
// duplicate is still found.
TEST(MarkupTest, DuplicateCheckAfterALargeElementSeesOnlyTheCurrentElement) {
  // Its 5,000 names include a0 to a39, the very names each of the later elements uses, so a check
  // that mixed elements up would refuse this document.
  std::string big = "<r><e";
  for (int i = 0; i < 5000; ++i) big += " a" + std::to_string(i) + "='v'";
  big += "/>";
  std::string later;
  for (int i = 0; i < 3; ++i) {
    later += "<e";
    for (int k = 0; k < 40; ++k) later += " a" + std::to_string(k) + "='v'";
    later += "/>";
  }
  CMarkup markup;
  ASSERT_TRUE(markup.SetDoc((big + later + "</r>").c_str()));
  ASSERT_TRUE(markup.FindElem("r"));
  ASSERT_TRUE(markup.IntoElem());
  ASSERT_TRUE(markup.FindElem("e"));
  EXPECT_EQ(markup.GetAttrib("a4999"), "v");
  // Nineteen attributes, of which only the last, a6, repeats an earlier name; the duplicate is
  // thus met at the end, after eighteen different names.
  const std::string duplicate =
      "<e a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a9='' b1='' b2='' b3='' b4='' b5='' "
      "b6='' b7='' b8='' b9='' a6=''/>";
  EXPECT_FALSE(markup.SetDoc((big + later + duplicate + "</r>").c_str()));
}

// Only CMarkup's own verdict is recorded, so `well_formed` is false also for documents that are
// good XML but refused by design.
struct VerdictCase {
  const char* label;
  std::string doc;
  bool well_formed;
};

// Each entity holds ten references to the one before it, and lol2 refers to plain lol. Expanded,
// lol9 would be 10^8 times "lol", 300 million bytes. The refusal of the DOCTYPE has to come before
// any such expansion.
std::string BillionLaughs() {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 2; i <= 9; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k)
      doc += "&lol" + (i == 2 ? std::string() : std::to_string(i - 1)) + ";";
    doc += "\">";
  }
  return doc + "]><lolz>&lol9;</lolz>";
}

TEST(MarkupTest, VerdictsOnWellFormedAndBrokenDocuments) {
  using S = std::string;
  // As everywhere in these tables, a text with a NUL needs S and its full length. The nesting rows
  // fix the limit at 256 from both sides, once with an empty innermost element, which counts as a
  // level like any other.
  const VerdictCase kCases[] = {
      {"empty element", "<a/>", true},
      {"start and end", "<a></a>", true},
      {"spaces in tags", "<a\t\r\n></a >", true},
      {"declaration", "<?xml version=\"1.0\"?><a/>", true},
      {"full declaration", "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n<a/>\n",
       true},
      {"lowercase encoding", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", true},
      {"version 1.1", "<?xml version=\"1.1\"?><a/>", true},
      {"byte order mark", "\xEF\xBB\xBF<?xml version='1.0'?><a/>", true},
      {"white space around", " \r\n\t<a/> \r\n\t", true},
      {"attributes in both quotes", "<a b = \"x'y\" c='x\"y' d='>'/>", true},
      {"entities in attribute", "<a b='&amp;&lt;&gt;&quot;&apos;&#65;&#x42;&#x10FFFF;'/>", true},
      {"entities in text", "<a>&amp;&lt;&gt;&quot;&apos;&#9;&#x20AC;&#0065;</a>", true},
      {"CDATA", "<a><![CDATA[<b>&undefined; ]] ]>]]><![CDATA[]]></a>", true},
      {"comments and PIs", "<!-- c --><?pi data?><a><!----><?pi?><!-- - --></a><?pi x?><!---->",
       true},
      {"PI target starting with xml", "<?xml-stylesheet href='a'?><a/>", true},
      {"brackets in text", "<a>]] ]> ]]]</a>", true},
      {"UTF-8 text", "<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F</a>", true},
      {"UTF-8 names", "<\xC3\xA9l\xC3\xA8ve \xE5\x90\x8D='v'/>", true},
      {"colons and punctuation in names", "<a:b x:y='1' _z.-9\xC2\xB7='2'/>", true},
      {"nested and mixed", "<a>t<b><c/>u</b><b/>v</a>", true},

      {"no input", "", false},
      {"only white space", " \n ", false},
      {"only text", "text", false},
      {"only declaration", "<?xml version='1.0'?>", false},
      {"unclosed", "<a>", false},
      {"mismatched end", "<a></b>", false},
      {"end tag prefix", "<ab></a>", false},
      {"two document elements", "<a/><b/>", false},
      {"text after", "<a/>text", false},
      {"text before", "text<a/>", false},
      {"extra end tag", "<a></a></a>", false},
      {"space after <", "< a/>", false},
      {"space in empty tag", "<a/ >", false},
      {"space after </", "<a></ a>", false},
      {"name starting with digit", "<1a/>", false},
      {"duplicate attribute", "<a b='1' b='2'/>", false},
      {"attributes without space", "<a b='1'c='2'/>", false},
      {"unquoted value", "<a b=1/>", false},
      {"attribute without value", "<a b/>", false},
      {"< in attribute", "<a b='x<y'/>", false},
      {"unterminated attribute", "<a b='1/>", false},
      {"undefined entity", "<a>&foo;</a>", false},
      {"undefined entity in attribute", "<a b='&foo;'/>", false},
      {"entity without ;", "<a>&amp</a>", false},
      {"bare &", "<a>a & b</a>", false},
      {"empty char ref", "<a>&#;</a>", false},
      {"empty hex char ref", "<a>&#x;</a>", false},
      {"uppercase X", "<a>&#X41;</a>", false},
      {"char ref 0", "<a>&#0;</a>", false},
      {"char ref control", "<a>&#8;</a>", false},
      {"char ref surrogate", "<a>&#xD800;</a>", false},
      {"char ref FFFE", "<a>&#xFFFE;</a>", false},
      {"char ref above range", "<a>&#x110000;</a>", false},
      {"char ref huge", "<a>&#99999999999999999999;</a>", false},
      {"-- in comment", "<a><!-- x -- y --></a>", false},
      {"comment ending --->", "<a/><!-- x --->", false},
      {"comment <!--->", "<!---><a/>", false},
      {"unterminated comment", "<a><!-- x </a>", false},
      {"second declaration", "<?xml version='1.0'?><?xml version='1.0'?><a/>", false},
      {"declaration not at start", " <?xml version='1.0'?><a/>", false},
      {"declaration after root", "<a/><?xml version='1.0'?>", false},
      {"PI target XML", "<a><?XML x?></a>", false},
      {"PI target xMl", "<?xMl?><a/>", false},
      {"PI without target", "<? pi?><a/>", false},
      {"PI target glued to data", "<?pi?x?><a/>", false},
      {"unterminated PI", "<?pi x><a/>", false},
      {"version 2.0", "<?xml version='2.0'?><a/>", false},
      {"version 1.", "<?xml version='1.'?><a/>", false},
      {"no version", "<?xml encoding='UTF-8'?><a/>", false},
      {"standalone maybe", "<?xml version='1.0' standalone='maybe'?><a/>", false},
      {"standalone before encoding", "<?xml version='1.0' standalone='yes' encoding='UTF-8'?><a/>",
       false},
      {"no space in declaration", "<?xml version='1.0'encoding='UTF-8'?><a/>", false},
      {"mixed quotes in declaration", "<?xml version=\"1.0'?><a/>", false},
      {"other encoding", "<?xml version='1.0' encoding='ISO-8859-1'?><a/>", false},
      {"CDATA outside", "<![CDATA[x]]><a/>", false},
      {"unterminated CDATA", "<a><![CDATA[x</a>", false},
      {"lowercase CDATA", "<a><![cdata[x]]></a>", false},
      {"]]> in text", "<a>x]]>y</a>", false},
      {"control character", "<a>\x01</a>", false},
      {"control character in attribute", "<a b='\x1F'/>", false},
      {"byte FF", "<a>\xFF</a>", false},
      {"lone continuation byte", "<a>\x80</a>", false},
      {"overlong UTF-8", "<a>\xC0\x80</a>", false},
      {"UTF-8 surrogate", "<a>\xED\xA0\x80</a>", false},
      {"UTF-8 above range", "<a>\xF4\x90\x80\x80</a>", false},
      {"truncated UTF-8", "<a>\xE2\x82</a>", false},
      {"UTF-8 FFFF", "<a>\xEF\xBF\xBF</a>", false},
      {"invalid UTF-8 in name", "<a\xE2\x82/>", false},
      {"invalid UTF-8 in comment", "<!--\xC0\xAF--><a/>", false},
      {"U+00D7 in name", "<a\xC3\x97/>", false},
      {"combining mark starting name", "<\xCC\x80/>", false},
      {"byte order mark after root", "<a/>\xEF\xBB\xBF", false},
      {"NUL in text", S("<a>\0</a>", 8), false},
      {"NUL after root", S("<a/>\0", 5), false},
      {"NUL before root", S("\0<a/>", 5), false},
      {"NUL in attribute", S("<a b='\0'/>", 10), false},
      {"NUL in name", S("<a\0/>", 5), false},
      {"NUL in comment", S("<!--\0--><a/>", 12), false},

      // Refused by design.
      {"DOCTYPE", "<!DOCTYPE a><a/>", false},
      {"lowercase doctype", "<!doctype a><a/>", false},
      {"internal subset", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", false},
      {"external DTD",
       "<?xml version='1.0'?>\n<!DOCTYPE a SYSTEM 'http://example.invalid/a.dtd'><a/>", false},
      {"external entity", "<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><a>&e;</a>",
       false},
      {"billion laughs", BillionLaughs(), false},
      {"DOCTYPE inside element", "<a><!DOCTYPE a></a>", false},
      {"nesting 256", Nested(256, false), true},
      {"nesting 256, innermost empty", Nested(256, true), true},
      {"nesting 257", Nested(257, false), false},
      {"nesting 257, innermost empty", Nested(257, true), false},
      {"nesting 100000", Nested(100000, false), false},
  };
  for (const VerdictCase& c : kCases) {
    SCOPED_TRACE(std::string(c.label) + ": " + Show(c.doc.substr(0, 120)));
    CMarkup markup;
    // Parsed from the exact-size block, so that the broken and cut-off documents also check that
    // the parser does not look past the end.
    EXPECT_EQ(SetDocExact(&markup, c.doc, c.doc.size()), c.well_formed);
    CString doc = markup.GetDoc();
    // A refusal must leave nothing behind: no text and no element to find.
    if (!c.well_formed) {
      EXPECT_TRUE(doc.IsEmpty());
      EXPECT_FALSE(markup.FindElem());
      continue;
    }
    // What GetDoc writes parses again, to the same text.
    EXPECT_TRUE(markup.FindElem());
    CMarkup again;
    EXPECT_TRUE(again.SetDoc(doc.GetString(), doc.GetLength())) << Show(doc.GetString());
    // Compared with the first output and not with c.doc, because writing may change the form, for
    // example the quotes, without changing the content.
    EXPECT_EQ(again.GetDoc(), doc);
  }
}

TEST(MarkupTest, ReadsNoFurtherThanTheGivenLength) {
  struct Case {
    const char* label;
    std::string buffer;
    size_t length;
    bool well_formed;
  };
  // The length cuts each buffer in the middle of something: 6 bytes of "<a>&#65;</a>" leave
  // "<a>&#6". "garbage after" is the reverse: its 4 bytes are a whole document, and the second
  // element behind them must go unseen.
  const Case kCases[] = {
      {"whole", "<a></a>", 7, true},
      {"end tag cut", "<a></a>", 6, false},
      {"garbage after", "<a/><b/>", 4, true},
      {"text cut", "<a>text</a>", 9, false},
      {"declaration cut", "<?xml version='1.0'?><a/>", 20, false},
      {"attribute value cut", "<a b='1'/>", 7, false},
      {"char ref cut", "<a>&#65;</a>", 6, false},
      {"comment cut", "<a/><!-- -->", 11, false},
      {"UTF-8 cut", "<a>\xE2\x82\xAC</a>", 5, false},
      {"name cut", "<abc/>", 3, false},
      {"attribute name cut", "<a bc='1'/>", 4, false},
      {"end tag name cut", "<ab></ab>", 7, false},
      {"entity name cut", "<a>&amp;</a>", 6, false},
      {"comment end cut", "<a/><!-- -->", 10, false},
      {"PI end cut", "<a/><?pi ?>", 10, false},
      {"CDATA end cut", "<a><![CDATA[x]]></a>", 15, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    CMarkup markup;
    // Once with the rest of the text right after `length`, once with nothing
    // readable after it.
    EXPECT_EQ(markup.SetDoc(c.buffer.data(), c.length), c.well_formed);
    // This copy ends at `length`, so a parser that peeks at the next byte fails here even where
    // the first call happened to give the right verdict.
    EXPECT_EQ(SetDocExact(&markup, c.buffer, c.length), c.well_formed);
  }
  // The length also bounds a NUL-terminated buffer: the terminator is not
  // taken as the end of the text.
  const char text[] = "<a>xy</a>";
  CMarkup markup;
  // sizeof counts the terminator, 10 bytes for 9 characters, and a NUL after the document element
  // is refused.
  EXPECT_FALSE(markup.SetDoc(text, sizeof(text)));
  EXPECT_TRUE(markup.SetDoc(text, sizeof(text) - 1));
}

TEST(MarkupTest, DeepDocumentIsWrittenWithoutRecursion) {
  const int kDepth = 100000;
  CMarkup markup;
  // The nesting limit belongs to SetDoc and not to AddElem, so building is the way to get a tree
  // this deep. Entering each new element makes the next one its child.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_TRUE(markup.AddElem("e"));
    ASSERT_TRUE(markup.IntoElem());
  }
  // A writer that called itself per level would need 100,000 nested calls here and could run out
  // of stack.
  CString doc = markup.GetDoc();
  EXPECT_EQ(std::string(doc.GetString()), Nested(kDepth, true));
  EXPECT_FALSE(markup.SetDoc(doc.GetString(), doc.GetLength()));  // beyond kMaxDepth
}

// Checks that `markup` still works, by parsing and reading a document.
void ExpectUsable(CMarkup* markup) {
  ASSERT_TRUE(markup->SetDoc(kReply));
  ASSERT_TRUE(markup->FindElem("root"));
  ASSERT_TRUE(markup->IntoElem());
  ASSERT_TRUE(markup->FindElem("server"));
  EXPECT_EQ(markup->GetAttrib("id"), "s1");
}

TEST(MarkupTest, AllocationFailureMakesOperationsFailAndLeavesTheDocumentUsable) {
  {
    // With no allocation allowed, not even the constructor's, the operations still have to return
    // false or empty and let no std::bad_alloc escape.
    FailAllocationsAfter fail(0);
    CMarkup unallocated;  // constructed without its tree
    EXPECT_FALSE(unallocated.SetDoc("<a/>"));
    EXPECT_FALSE(unallocated.AddElem("a"));
    EXPECT_TRUE(unallocated.GetDoc().IsEmpty());
  }
  {
    std::unique_ptr<CMarkup> late;
    {
      FailAllocationsAfter fail(1);  // the object itself, not its tree
      // The single allowed allocation goes to the object, so its constructor runs with none left.
      // Once the injection is disarmed, the object must still become usable.
      late.reset(new CMarkup);
    }
    ExpectUsable(late.get());
  }

  // Enough attributes that the parser turns to its hash set for duplicates,
  // and references, so that reading decodes.
  std::string doc = "<root";
  for (int i = 0; i < 40; ++i)
    doc += " a" + std::to_string(i) + "='&amp;" + std::to_string(i) + "'";
  doc += ">";
  // Each user is followed by CR LF, which reads as one line feed: this is why the expected data of
  // <root> is 200 line feeds.
  for (int i = 0; i < 200; ++i) doc += "<user name='n&lt;" + std::to_string(i) + "'/>\r\n";
  doc += "</root>";
  bool completed = false;
  // Budget n lets n allocations succeed and fails the next, so counting up moves the failure
  // through the allocation points one after another. The sweep ends at the first budget that is
  // enough for everything; the upper limit only keeps it from running on.
  for (long budget = 0; budget < 100000 && !completed; ++budget) {
    SCOPED_TRACE(budget);
    CMarkup markup;
    // Declared outside the armed scope so that the checks run after it: GoogleTest's own
    // allocations would otherwise fail as well.
    bool parsed;
    bool set = false;
    bool added = false;
    {
      FailAllocationsAfter fail(budget);
      parsed = markup.SetDoc(doc.c_str());
    }
    // A parse that ran out of memory must look like a refusal, and once memory is back the same
    // object must parse again.
    if (!parsed) {
      EXPECT_TRUE(markup.GetDoc().IsEmpty());
      EXPECT_FALSE(markup.FindElem());
      ExpectUsable(&markup);
      continue;
    }
    // Done before arming, so that all the calls below start from a current element whatever the
    // budget.
    ASSERT_TRUE(markup.FindElem("root"));
    // Nothing but the operations under test runs while allocations fail.
    CString value, data, whole;
    {
      // Armed afresh with the same budget, which the six calls share: what one uses up is no
      // longer there for the next.
      FailAllocationsAfter fail(budget);
      value = markup.GetAttrib("a39");
      data = markup.GetData();
      whole = markup.GetDoc();
      set = markup.SetAttrib("added", "v");
      // If this fails, the position stays at the document level, where AddElem is refused because
      // <root> is already there, so `added` is false. OutOfElem may only undo a step that was
      // really made; either way <root> ends up current, as checked below.
      bool into = markup.IntoElem();
      added = markup.AddElem("extra", "text");
      if (into) markup.OutOfElem();
    }
    // A read that ran out of memory gives an empty string and not part of the value. "a39" is
    // written '&amp;39', so the full value is "&39".
    EXPECT_TRUE(value.IsEmpty() || value == "&39") << value.GetString();
    EXPECT_TRUE(data.IsEmpty() || data == std::string(200, '\n').c_str());
    // The last user shows that the text was written to its end and not cut off where memory ran
    // out.
    EXPECT_TRUE(whole.IsEmpty() || strstr(whole.GetString(), "<user name=\"n&lt;199\"/>"));
    // All five results must be good under one budget, so the loop does not end while some
    // allocation point is still untried.
    completed = !value.IsEmpty() && !data.IsEmpty() && !whole.IsEmpty() && set && added;
    EXPECT_EQ(markup.GetTagName(), "root");
    EXPECT_EQ(markup.GetAttrib("a0"), "&0");
    // Whatever failed, the tree is still whole: it writes a document that
    // parses again, and holds what was added only where adding succeeded.
    CString written = markup.GetDoc();
    // Compares presence with the returned flag, which catches both a false success and a failure
    // that left something behind.
    EXPECT_EQ(strstr(written.GetString(), "<extra>text</extra>") != nullptr, added);
    EXPECT_EQ(strstr(written.GetString(), " added=\"v\"") != nullptr, set);
    CMarkup again;
    EXPECT_TRUE(again.SetDoc(written.GetString(), written.GetLength()));
    // Comes last because it replaces the document that the checks above read.
    ExpectUsable(&markup);
  }
  // Fails if the loop ran to its limit without one complete pass, in which case the later
  // allocation points would not have been reached.
  EXPECT_TRUE(completed);
}

}  // namespace
