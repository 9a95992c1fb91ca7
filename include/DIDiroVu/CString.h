/// \file
/// CString: the small text string that carries member names across the
/// public interface.
#ifndef DIDIROVU_CSTRING_H_
#define DIDIROVU_CSTRING_H_

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

/// The small text string that carries member names across the public
/// interface.
///
/// Header-only on purpose: the module exports nothing but its factory, so a
/// host must be able to use every operation of this class without linking to
/// the module. Each side's copy allocates and frees with the C runtime's
/// malloc and free, which the module and its host share (on Windows by the
/// heap rule at IRoomTransport::Send).
///
/// No operation throws. When memory runs out, an operation that needs memory
/// leaves the string empty.
///
/// Thread-safety: none; a string is used by one thread at a time.
class CString {
 public:
  /// An empty string.
  CString() : text_(nullptr), length_(0) {}
  /// A copy of the NUL-terminated `text`; empty when `text` is null.
  CString(const char* text) : text_(nullptr), length_(0) {  // NOLINT: implicit by design
    if (text != nullptr) Assign(text, strlen(text));
  }
  /// A copy of `length` bytes of `text`, which may hold NUL bytes.
  CString(const char* text, size_t length) : text_(nullptr), length_(0) { Assign(text, length); }
  /// A copy of `other`.
  CString(const CString& other) : text_(nullptr), length_(0) { Assign(other.text_, other.length_); }
  /// Takes `other`'s buffer, leaving `other` empty.
  CString(CString&& other) noexcept : text_(other.text_), length_(other.length_) {
    other.text_ = nullptr;
    other.length_ = 0;
  }
  /// Frees the buffer.
  ~CString() { free(text_); }

  /// Replaces the content with a copy of `other`'s.
  CString& operator=(const CString& other) {
    if (this != &other) Assign(other.text_, other.length_);
    return *this;
  }
  /// Takes `other`'s buffer, leaving `other` empty.
  CString& operator=(CString&& other) noexcept {
    if (this != &other) {
      free(text_);
      text_ = other.text_;
      length_ = other.length_;
      other.text_ = nullptr;
      other.length_ = 0;
    }
    return *this;
  }
  /// Replaces the content with a copy of the NUL-terminated `text`; empties
  /// the string when `text` is null.
  CString& operator=(const char* text) {
    if (text == nullptr) {
      Empty();
    } else {
      Assign(text, strlen(text));
    }
    return *this;
  }

  /// Replaces the content with `length` bytes of `text`, which may hold NUL
  /// bytes and may overlap this string's own buffer.
  void Assign(const char* text, size_t length) {
    if (text == nullptr || length == 0) {
      Empty();
      return;
    }
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) {
      Empty();
      return;
    }
    memcpy(copy, text, length);
    copy[length] = '\0';
    free(text_);
    text_ = copy;
    length_ = length;
  }

  /// Makes the string empty and frees its buffer.
  void Empty() {
    free(text_);
    text_ = nullptr;
    length_ = 0;
  }

  /// Number of bytes, not counting the terminating NUL.
  size_t GetLength() const { return length_; }
  /// True when the string holds no bytes.
  bool IsEmpty() const { return length_ == 0; }

  /// The bytes, always NUL-terminated; valid until the string changes or is
  /// destroyed.
  const char* GetString() const { return text_ != nullptr ? text_ : ""; }
  /// The same as GetString().
  operator const char*() const { return GetString(); }  // NOLINT: as the host expects

  /// True when both hold the same bytes.
  bool operator==(const CString& other) const {
    return length_ == other.length_ && memcmp(GetString(), other.GetString(), length_) == 0;
  }
  /// True when the two hold different bytes.
  bool operator!=(const CString& other) const { return !(*this == other); }
  /// True when the string holds exactly the bytes of the NUL-terminated
  /// `text` (null compares as empty).
  bool operator==(const char* text) const {
    const char* other = text != nullptr ? text : "";
    return strlen(other) == length_ && memcmp(GetString(), other, length_) == 0;
  }

 private:
  // Binary interface: text_ at 0, length_ right after it; 8 bytes on 32-bit
  // targets, 16 on 64-bit ones.
  char* text_;
  size_t length_;
};

#endif  // DIDIROVU_CSTRING_H_
