#include "tools/roomd/LoginReader.h"

#include "tools/roomd/RoomDocuments.h"
#include "wire/LinkFrames.h"
#include "wire/Protocol.h"

namespace roomd {

using link_frames::kLengthPrefixBytes;

const PreparedLogin* LoginReader::Ahead(const uint8_t* data, size_t length, const Rules& rules) {
  // Bytes handed in again (the core stopped short of them) were seen.
  size_t at = scannedTo_ > streamAt_ ? static_cast<size_t>(scannedTo_ - streamAt_) : 0;
  while (!done_ && at < length) {
    // A prefix or a frame split across reads: the core frames it alone.
    if (length - at < kLengthPrefixBytes) {
      done_ = true;
      break;
    }
    const uint32_t frameLength = wire::GetLe32(data + at);
    if (frameLength > rules.maxLoginFrameBytes || frameLength < link_frames::kMagicBytes ||
        length - at - kLengthPrefixBytes < frameLength) {
      done_ = true;
      break;
    }
    const uint8_t* body = data + at + kLengthPrefixBytes;
    at += kLengthPrefixBytes + frameLength;
    const uint64_t index = frames_++;
    if (link_frames::HasMagic(body, frameLength, link_frames::kTokenMagic)) {
      // Only a first token frame of a sane length counts (the core drops
      // the connection for any other).
      if (index != 0 || frameLength - link_frames::kMagicBytes > link_frames::kMaxTokenBytes) {
        done_ = true;
        break;
      }
      hasToken_ = true;
      token_ = link_frames::TextOf(body, frameLength);
      continue;
    }
    done_ = true;
    wire::Header header;
    if (frameLength < wire::kHeaderSize || !wire::ReadHeader(body, frameLength, &header) ||
        header.msgType != wire::MSG_JOIN) {
      break;
    }
    Prepare(header, body, frameLength, rules);
    ready_->frame = index;
    readyEnd_ = streamAt_ + at;
  }
  if (streamAt_ + at > scannedTo_) scannedTo_ = streamAt_ + at;
  return ready_.get();
}

void LoginReader::Taken(size_t taken) {
  streamAt_ += taken;
  // The core has handled the login's frame: what it needed is spent.
  if (ready_ != nullptr && streamAt_ >= readyEnd_) ready_.reset();
  if (done_) token_.clear();
}

void LoginReader::Prepare(const wire::Header& header, const uint8_t* packet, uint32_t length,
                          const Rules& rules) {
  ready_ = std::make_unique<PreparedLogin>();
  PreparedLogin& login = *ready_;
  login.roomId = header.roomId;
  login.userId = header.userId;
  if (rules.checkToken && hasToken_) {
    login.tokenChecked = true;
    login.token = token_;
    login.tokenValid = rules.checkToken(token_, header.roomId, header.userId, &login.tokenError);
  }
  login.documentRead = ReadLoginRequest(packet + header.headerSize, length - header.headerSize,
                                        &login.name, &login.error);
  if (login.documentRead) login.notice = BuildJoinNotice(login.name);
}

}  // namespace roomd
