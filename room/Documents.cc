// The documents: the login request, the login reply's member list, the join
// notice, the document loader and the reading of decimal ids.
#include "room/Documents.h"

#include <string.h>

#include <new>

#include "room/Protocol.h"
#include "room/RoomCs.h"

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
  if (!document->SetDoc(text, textLength)) return 0;
  document->ResetPos();
  return document->FindElem(room::kElemRoot) ? 1 : 0;
}

namespace room {

CString BuildLoginRequest(const CString& userName) {
  CMarkup document;
  document.AddElem(kElemRoot);
  document.IntoElem();
  document.AddElem(kElemUser);
  document.SetAttrib(kAttrName, userName.GetString());
  return document.GetDoc();
}

namespace {

// The current element's "userid", read in place when it needs no decoding.
int32_t ReadUserId(const CMarkup& element) {
  const char* text = nullptr;
  size_t length = 0;
  if (element.PeekAttrib(kAttrUserId, &text, &length)) return ParseDecimalId(text, length);
  const CString decoded = element.GetAttrib(kAttrUserId);
  return ParseDecimalId(decoded.GetString(), decoded.GetLength());
}

}  // namespace

void ReadListedMembers(CMarkup* reply, CUserTableEditor* table) {
  reply->IntoElem();
  while (reply->FindElem(kElemServer)) {
    reply->IntoElem();
    while (reply->FindElem(kElemUser)) {
      UserInfo* info = new (std::nothrow) UserInfo;
      if (info == nullptr) continue;
      info->name = reply->GetAttrib(kAttrName);
      info->userId = ReadUserId(*reply);
      table->SetUser(info);
    }
    reply->OutOfElem();
  }
}

CString ReadJoinedName(const uint8_t* payload, int32_t length) {
  // The results are not tested: a document that failed to load yields no
  // element, and so an empty name.
  CMarkup document;
  CRoomCs::LoadReplyDocument(payload, length, &document);
  document.IntoElem();
  document.FindElem(kElemUser);
  return document.GetAttrib(kAttrName);
}

int32_t ParseDecimalId(const char* text) {
  return text != nullptr ? ParseDecimalId(text, strlen(text)) : 0;
}

int32_t ParseDecimalId(const char* text, size_t length) {
  if (text == nullptr) return 0;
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
