// The duplicate-attribute check for an element with many attributes: an
// open-addressing set of attribute indices. Internal to the facility (xml/).
//
// A parse numbers attributes in document order, so one element's attributes
// are the indices from its first on. A slot holding an index below the
// current element's first belongs to an earlier element and counts as empty:
// starting an element clears nothing, and the cost of an element is in
// proportion to its own attributes, never to the largest one seen before.
// The table is sized for the element at hand (it is given back when a far
// larger one came before), so it holds memory in proportion to one element.
#ifndef DIDIROVU_XML_NAMESET_H_
#define DIDIROVU_XML_NAMESET_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace xml {

class NameSet {
 public:
  // Slots a set starts an element with; a power of two.
  static const size_t kInitialSlots = 64;

  // Starts the set for an element whose attributes are numbered from
  // `first`. May throw std::bad_alloc.
  void Begin(uint32_t first) {
    first_ = first;
    count_ = 0;
    if (slots_.size() > 4 * kInitialSlots) std::vector<Slot>().swap(slots_);
    if (slots_.size() < kInitialSlots) Resize(kInitialSlots);
  }

  // Adds attribute `index` (above every index added since Begin) named
  // name[0, len), whose names are read through `names` (a callable taking
  // an index and giving the name's first byte and, in *len, its length).
  // False when the element already has an attribute of that name, which is
  // then not added. May throw std::bad_alloc.
  template <typename Names>
  bool Insert(uint32_t index, const char* name, uint32_t len, const Names& names) {
    uint32_t hash = Hash(name, len);
    if (Find(hash, name, len, names)) return false;
    if (2 * (count_ + 1) > slots_.size()) Grow();
    Place(index, hash);
    ++count_;
    return true;
  }

  // Slots visited or cleared since the set was made: the work it has done.
  size_t work() const { return work_; }

 private:
  struct Slot {
    uint32_t index;  // an attribute index; below first_ (or kEmpty): free
    uint32_t hash;
  };
  static const uint32_t kEmpty = 0xFFFFFFFFu;

  static uint32_t Hash(const char* s, uint32_t len) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (uint32_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
    return h;
  }

  bool Live(const Slot& slot) const { return slot.index != kEmpty && slot.index >= first_; }

  template <typename Names>
  bool Find(uint32_t hash, const char* name, uint32_t len, const Names& names) {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      ++work_;
      const Slot& slot = slots_[i];
      if (!Live(slot)) return false;
      if (slot.hash != hash) continue;
      uint32_t other_len = 0;
      const char* other = names(slot.index, &other_len);
      if (other_len == len && memcmp(other, name, len) == 0) return true;
    }
  }

  void Place(uint32_t index, uint32_t hash) {
    size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
      ++work_;
      if (!Live(slots_[i])) break;
    }
    slots_[i].index = index;
    slots_[i].hash = hash;
  }

  void Resize(size_t size) {
    slots_.assign(size, Slot{kEmpty, 0});
    work_ += size;
  }

  // Doubles the table and puts back this element's attributes.
  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    Resize(old.size() * 2);
    for (const Slot& slot : old) {
      ++work_;
      if (Live(slot)) Place(slot.index, slot.hash);
    }
  }

  std::vector<Slot> slots_;
  uint32_t first_ = 0;
  size_t count_ = 0;
  size_t work_ = 0;
};

}  // namespace xml

#endif  // DIDIROVU_XML_NAMESET_H_
