// Tests of the duplicate-attribute set: the verdicts, and that its work is in
// proportion to the attributes it is given, however large an element came
// before.
#include "xml/NameSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Attribute names by index, as the parser hands them to the set.
struct Names {
  std::vector<std::string> names;
  const char* operator()(uint32_t index, uint32_t* len) const {
    *len = static_cast<uint32_t>(names[index].size());
    return names[index].data();
  }
  // Adds the next attribute to `set`; the set's verdict.
  bool Add(xml::NameSet* set, const std::string& name) {
    names.push_back(name);
    uint32_t index = static_cast<uint32_t>(names.size() - 1);
    return set->Insert(index, names[index].data(), static_cast<uint32_t>(name.size()), *this);
  }
  uint32_t next() const { return static_cast<uint32_t>(names.size()); }
};

TEST(NameSetTest, FindsDuplicatesOnlyWithinTheCurrentElement) {
  xml::NameSet set;
  Names names;
  set.Begin(names.next());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(names.Add(&set, "a" + std::to_string(i)));
  EXPECT_FALSE(names.Add(&set, "a0"));
  EXPECT_FALSE(names.Add(&set, "a999"));
  // The same names again, in a new element: none of them is a duplicate.
  set.Begin(names.next());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(names.Add(&set, "a" + std::to_string(i)));
  EXPECT_FALSE(names.Add(&set, "a500"));
  // A small element after the large one, with the table given back.
  set.Begin(names.next());
  EXPECT_TRUE(names.Add(&set, "a1"));
  EXPECT_TRUE(names.Add(&set, "a2"));
  EXPECT_FALSE(names.Add(&set, "a1"));
  EXPECT_TRUE(names.Add(&set, ""));
  EXPECT_FALSE(names.Add(&set, ""));
}

// One element with very many attributes and then many small ones: the work
// stays a small multiple of the attributes plus a fixed amount per element.
// Clearing a table the size of the largest element for each later one is
// what this rules out (200,000 slots for each of 20,000 elements).
TEST(NameSetTest, WorkIsInProportionToTheAttributes) {
  const int kLarge = 200000;
  const int kSmallElements = 20000;
  const int kSmallAttributes = 20;
  xml::NameSet set;
  Names names;
  set.Begin(names.next());
  for (int i = 0; i < kLarge; ++i) ASSERT_TRUE(names.Add(&set, "a" + std::to_string(i)));
  for (int e = 0; e < kSmallElements; ++e) {
    set.Begin(names.next());
    for (int i = 0; i < kSmallAttributes; ++i) {
      ASSERT_TRUE(names.Add(&set, "a" + std::to_string(i)));
    }
  }
  const size_t attributes = size_t(kLarge) + size_t(kSmallElements) * kSmallAttributes;
  const size_t bound = 16 * attributes + 4 * xml::NameSet::kInitialSlots * kSmallElements;
  EXPECT_LE(set.work(), bound) << "attributes: " << attributes;
}

}  // namespace
