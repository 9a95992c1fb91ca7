// The documents: the login request, the login reply's member list, the join
// notice, the document loader and the reading of decimal ids.
#include "room/Documents.h"

#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "room/RoomCs.h"
#include "wire/Protocol.h"
#include "xml/Text.h"

namespace {

// Members' names are any bytes but NUL; XML text carries only UTF-8 of XML
// characters. The request writes each byte it cannot carry (a byte not part
// of such a character: Latin-1, control bytes, broken sequences) as the
// private-use character U+EF00 + the byte, and so also the bytes of any
// character of U+EF00..U+EFFF the name holds itself, so that the mapping is
// reversible; readers of names map U+EF01..U+EFFF back to single bytes. A
// server reads the request as plain XML, and sends the characters back in
// the reply and the join notice as it would any other.
const uint32_t kByteBase = 0xEF00;

// Appends U+EF00 + `byte` in UTF-8.
void AppendByteCharacter(unsigned char byte, std::string* out) {
  const uint32_t cp = kByteBase + byte;
  out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
  out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// The code point of the three-byte sequence at s (REQUIRES: 3 bytes there),
// or 0 when it is not one.
uint32_t ThreeByteCharacter(const unsigned char* s) {
  if ((s[0] & 0xF0) != 0xE0 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
  return (uint32_t(s[0] & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
}

bool IsByteCharacter(uint32_t cp) { return cp >= kByteBase && cp <= kByteBase + 0xFF; }

// Appends text[0, length) with every byte XML cannot carry written as its
// character; when `escapeOwn`, also the bytes of the name's own characters
// of the mapped range. True when any byte was mapped. May throw
// std::bad_alloc.
bool AppendCarriable(const char* text, size_t length, bool escapeOwn, std::string* out) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  bool mapped = false;
  size_t run = 0;  // start of the bytes not yet appended
  size_t i = 0;
  while (i < length) {
    size_t k = xml::XmlCharLength(s + i, length - i);
    if (k != 0 && !(escapeOwn && k == 3 && IsByteCharacter(ThreeByteCharacter(s + i)))) {
      i += k;
      continue;
    }
    out->append(text + run, i - run);
    AppendByteCharacter(s[i], out);
    mapped = true;
    run = ++i;
  }
  out->append(text + run, length - run);
  return mapped;
}

// True when s[0, length) holds a byte from 0x80 up; eight at a time.
inline bool HasWideByte(const unsigned char* s, size_t length) {
  size_t i = 0;
  for (; length - i >= 8; i += 8) {
    uint64_t word;
    memcpy(&word, s + i, 8);
    if ((word & 0x8080808080808080ull) != 0) return true;
  }
  for (; i < length; ++i) {
    if (s[i] >= 0x80) return true;
  }
  return false;
}

// DecodeName for a name that holds a byte from 0x80 up.
void DecodeWideName(CString* name) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(name->GetString());
  const size_t length = name->GetLength();
  // Every byte character starts with 0xEE.
  if (memchr(s, 0xEE, length) == nullptr) return;
  try {
    std::string bytes;
    bytes.reserve(length);
    for (size_t i = 0; i < length;) {
      uint32_t cp = length - i >= 3 ? ThreeByteCharacter(s + i) : 0;
      // U+EF00 (a NUL) is never written; it stays as it is.
      if (IsByteCharacter(cp) && cp != kByteBase) {
        bytes.push_back(static_cast<char>(cp - kByteBase));
        i += 3;
      } else {
        bytes.push_back(static_cast<char>(s[i]));
        ++i;
      }
    }
    name->Assign(bytes.data(), bytes.size());
  } catch (...) {
    // Out of memory: the name stays as the document has it.
  }
}

// A name as read from a document, its byte characters made bytes again.
// Most names are ASCII, which a look at eight bytes at a time tells.
inline void DecodeName(CString* name) {
  if (HasWideByte(reinterpret_cast<const unsigned char*>(name->GetString()), name->GetLength())) {
    DecodeWideName(name);
  }
}

}  // namespace

int32_t CRoomCs::LoadReplyDocument(const uint8_t* payload, int32_t length, CMarkup* document) {
  if (document == nullptr) return 0;
  size_t textLength = 0;
  if (payload != nullptr && length > 0) {
    // The text ends at the first NUL and never runs past the payload.
    const void* nul = memchr(payload, 0, static_cast<size_t>(length));
    textLength = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - payload)
                                : static_cast<size_t>(length);
  }
  const char* text = payload != nullptr ? reinterpret_cast<const char*>(payload) : "";
  if (!document->SetDoc(text, textLength)) {
    // A peer may have written a name as raw bytes XML cannot carry: read
    // those bytes as the characters the request writes them as, so that
    // such a name comes through whole instead of failing every member.
    try {
      std::string carriable;
      if (!AppendCarriable(text, textLength, false, &carriable)) return 0;
      if (!document->SetDoc(carriable.data(), carriable.size())) return 0;
    } catch (...) {
      return 0;
    }
  }
  document->ResetPos();
  return document->FindElem(wire::kElemRoot) ? 1 : 0;
}

namespace room {

CString BuildLoginRequest(const CString& userName) {
  std::string name;
  try {
    const char* bytes = userName.GetString();
    AppendCarriable(bytes, strlen(bytes), true, &name);
  } catch (...) {
    return CString();  // as GetDoc gives when memory runs out
  }
  CMarkup document;
  document.AddElem(wire::kElemRoot);
  document.IntoElem();
  document.AddElem(wire::kElemUser);
  document.SetAttrib(wire::kAttrName, name.c_str());
  return document.GetDoc();
}

namespace {

// The current element's "userid", read in place when it needs no decoding.
int32_t ReadUserId(const CMarkup& element) {
  const char* text = nullptr;
  size_t length = 0;
  if (element.PeekAttrib(wire::kAttrUserId, &text, &length)) return ParseDecimalId(text, length);
  const CString decoded = element.GetAttrib(wire::kAttrUserId);
  return ParseDecimalId(decoded.GetString(), decoded.GetLength());
}

}  // namespace

bool ReadListedMembers(CMarkup* reply, CUserTable* table, GoOn goOn) {
  // How many members are read between two looks at `goOn`.
  const size_t kMembersPerLook = 1024;
  std::vector<UserInfo*> records;
  bool stopped = false;
  try {
    // A small room's list without a growth step on the way.
    records.reserve(32);
    reply->IntoElem();
    while (!stopped && reply->FindElem(wire::kElemServer)) {
      reply->IntoElem();
      while (reply->FindElem(wire::kElemUser)) {
        if (records.size() % kMembersPerLook == 0 && !goOn()) {
          stopped = true;
          break;
        }
        UserInfo* info = new (std::nothrow) UserInfo;
        if (info == nullptr) continue;
        info->name = reply->GetAttrib(wire::kAttrName);
        DecodeName(&info->name);
        info->userId = ReadUserId(*reply);
        try {
          records.push_back(info);
        } catch (...) {
          delete info;
          throw;
        }
      }
      reply->OutOfElem();
    }
  } catch (...) {
    // Out of memory for the list: the members read so far stand.
  }
  if (stopped) {
    for (UserInfo* info : records) delete info;
    return false;
  }
  return CUserTableEditor(table).FillFrom(&records, goOn);
}

CString ReadJoinedName(const uint8_t* payload, int32_t length) {
  // The results are not tested: a document that failed to load yields no
  // element, and so an empty name.
  CMarkup document;
  CRoomCs::LoadReplyDocument(payload, length, &document);
  document.IntoElem();
  document.FindElem(wire::kElemUser);
  CString name = document.GetAttrib(wire::kAttrName);
  DecodeName(&name);
  return name;
}

int32_t ParseDecimalId(const char* text) {
  return text != nullptr ? ParseDecimalId(text, strlen(text)) : 0;
}

int32_t ParseDecimalId(const char* text, size_t length) {
  if (text == nullptr) return 0;
  // The common case, one to nine digits and nothing else, stays in range.
  if (length > 0 && length <= 9) {
    int32_t value = 0;
    size_t i = 0;
    for (; i < length; ++i) {
      const unsigned digit = static_cast<unsigned>(text[i] - '0');
      if (digit > 9) break;
      value = value * 10 + static_cast<int32_t>(digit);
    }
    if (i == length) return value;
  }
  const char* end = text + length;
  // White space: ' ' and '\t' '\n' '\v' '\f' '\r', which are 9 to 13.
  while (text != end && (*text == ' ' || (*text >= '\t' && *text <= '\r'))) ++text;
  bool negative = false;
  if (text != end && (*text == '+' || *text == '-')) {
    negative = *text == '-';
    ++text;
  }
  // Accumulate the magnitude in 64 bits and stop growing once it is past the
  // range, so any number of digits saturates without overflow.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t magnitude = 0;
  for (; text != end; ++text) {
    const unsigned digit = static_cast<unsigned>(*text - '0');
    if (digit > 9) break;
    if (magnitude <= limit) magnitude = magnitude * 10 + digit;
  }
  if (magnitude > limit) magnitude = limit;
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace room
