// HostRoomClient: one room client of the module, set up the way a host sets it
// up: a TcpRoomTransport to the room server, a CRoomNoticeQueue for its
// window and an event sink that hands payloads to a callback.
//
// Uses only the module's public headers and its exported factory.
//
// Threads: the payload handler runs on the module's workers (control lane and
// data lane, possibly at once), with the rules of IRoomEventSink::OnPayload:
// it may send and read the member table, and must not destroy this object.
// Everything else comes from host threads; Login, Logout and destruction one
// at a time.
#ifndef DIDIROVU_TOOLS_HOST_HOSTROOMCLIENT_H_
#define DIDIROVU_TOOLS_HOST_HOSTROOMCLIENT_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "DIDiroVu.h"
#include "DIDiroVu/NoticeQueue.h"
#include "DIDiroVu/TcpRoomTransport.h"

class HostRoomClient final : private IRoomEventSink {
 public:
  // The message number the window's notices carry.
  static constexpr uint32_t kNoticeMessage = 0x8001;

  // `code` is EVT_CTRL_PAYLOAD or EVT_DATA_PAYLOAD; `payload` is valid only
  // during the call.
  using PayloadHandler =
      std::function<void(int32_t code, const uint8_t* payload, uint32_t length, int32_t senderId)>;

  struct Member {
    int32_t userId;
    std::string name;
  };

  HostRoomClient(const std::string& host, uint16_t port,
                 TcpRoomTransport::Options options = TcpRoomTransport::Options());
  // Logs out when logged in, then destroys the room client.
  ~HostRoomClient();
  HostRoomClient(const HostRoomClient&) = delete;
  HostRoomClient& operator=(const HostRoomClient&) = delete;

  // False when the module could not create a room client.
  bool valid() const { return room_ != nullptr; }

  // Sees each notice as the module posts it, before it is queued; on the
  // module's threads, with the rules of IRoomNoticeReceiver::PostNotice: it
  // must return quickly and must not call into the room client.
  using NoticeObserver = std::function<void(uintptr_t code, intptr_t value)>;

  // Both set before Login; not changed while logged in.
  void SetPayloadHandler(PayloadHandler handler) { handler_ = std::move(handler); }
  void SetNoticeObserver(NoticeObserver observer) { window_.observer = std::move(observer); }

  // Starts a login and waits up to `timeoutMs` for its outcome. True once
  // NOTIFY_LOGGED_IN arrived; otherwise false with `error` saying why (the
  // server unreachable, the link lost, no answer in time).
  bool Login(int32_t roomId, int32_t userId, const std::string& name, int64_t timeoutMs,
             std::string* error);

  // Leaves the room (blocks as IUI_RoomCs::Logout does).
  void Logout();

  // The next notice, waiting at most `timeoutMs`; false when none came.
  bool NextNotice(RoomNoticeRecord* notice, int64_t timeoutMs) {
    return window_.queue.Next(notice, timeoutMs);
  }
  size_t PendingNotices() { return window_.queue.Pending(); }

  int32_t SendControl(const void* data, uint32_t length, int32_t param = 0) {
    return room_->SendCtrlPayload(data, length, param);
  }
  int32_t SendData(const void* data, uint32_t length, int32_t param = 0) {
    return room_->SendDataPayload(data, length, param);
  }

  // A copy of the member table, by user id.
  std::vector<Member> Members();
  // The member's name from the table; false when it is not a member.
  bool FindName(int32_t userId, std::string* name);

  int32_t roomId() const { return roomId_; }
  int32_t userId() const { return userId_; }
  TcpRoomTransport& transport() { return transport_; }
  IUI_RoomCs* room() { return room_; }

 private:
  int32_t OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t roomId,
                    int32_t userId) override;

  // The window: shows each notice to the observer, then queues it.
  class Window : public IRoomNoticeReceiver {
   public:
    void PostNotice(uint32_t message, uintptr_t code, intptr_t value) override {
      if (observer) observer(code, value);
      queue.PostNotice(message, code, value);
    }
    NoticeObserver observer;
    CRoomNoticeQueue queue;
  };

  Window window_;
  TcpRoomTransport transport_;
  PayloadHandler handler_;
  IUI_RoomCs* room_;
  int32_t roomId_ = 0;
  int32_t userId_ = 0;
};

#endif  // DIDIROVU_TOOLS_HOST_HOSTROOMCLIENT_H_
