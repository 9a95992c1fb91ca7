/*
 * Wraps one room client in calls a host program can make directly. The constructor ties the room
 * object to the transport, to this object as payload sink and to the window, whose queue Login
 * waits on for its outcome. Member lookups copy names out of the module's table while it is
 * locked. Payloads come the other way, through OnPayload to the handler.
 */
#include "tools/host/HostRoomClient.h"

HostRoomClient::HostRoomClient(const std::string& host, uint16_t port,
                               TcpRoomTransport::Options options)
    : transport_(host, port, options), room_(CZQ_ManagerCs::IO_CreateInstance()) {
  if (room_ != nullptr) room_->Initialize(&transport_, this, &window_, kNoticeMessage);
}

HostRoomClient::~HostRoomClient() {
  // A failed creation leaves nothing to undo. Otherwise the room client goes first: it holds
  // pointers to transport_ and window_, which are destroyed only after this body.
  if (room_ == nullptr) return;
  room_->Logout();
  CZQ_ManagerCs::IO_DestroyInstance(room_);
}

bool HostRoomClient::Login(int32_t roomId, int32_t userId, const std::string& name,
                           int64_t timeoutMs, std::string* error) {
  if (room_ == nullptr) {
    *error = "the module could not create a room client";
    return false;
  }
  roomId_ = roomId;
  userId_ = userId;
  const UserInfo identity(userId, CString(name.data(), name.size()));
  if (!room_->Login(roomId, 0, &identity)) {
    *error = "the room client refused to start a login";
    return false;
  }
  // The module posts exactly one outcome, before any other notice of the
  // login.
  RoomNoticeRecord notice{};
  if (!window_.queue.Next(&notice, timeoutMs)) {
    *error = "no outcome of the login within " + std::to_string(timeoutMs) + " ms";
    return false;
  }
  if (notice.code == NOTIFY_LOGGED_IN) return true;
  // Any code but NOTIFY_LOGGED_IN counts as failure. The text comes from the transport's state,
  // read before the Logout below.
  switch (transport_.Status()) {
    case TcpRoomTransport::LinkStatus::kConnectFailed:
      *error = "cannot reach the room server: " + transport_.LastError();
      break;
    case TcpRoomTransport::LinkStatus::kLost:
      *error =
          "the room server closed the connection during the login (" + transport_.LastError() + ")";
      break;
    default:
      *error = "the room server did not answer the login in time";
      break;
  }
  room_->Logout();  // back to idle for another try
  return false;
}

void HostRoomClient::Logout() {
  if (room_ != nullptr) room_->Logout();
}

std::vector<HostRoomClient::Member> HostRoomClient::Members() {
  std::vector<Member> members;
  CUserTable* table = room_->LockUserTable();
  for (int32_t i = 0; i < table->GetCount(); ++i) {
    const UserEntry* entry = table->GetAt(i);
    const CString& name = entry->info->name;
    members.push_back(Member{entry->userId, std::string(name.GetString(), name.GetLength())});
  }
  room_->UnlockUserTable();
  return members;
}

bool HostRoomClient::FindName(int32_t userId, std::string* name) {
  // Find and GetAt share one lock, so the index still means the same entry when used. On a miss
  // `name` keeps its old value.
  CUserTable* table = room_->LockUserTable();
  int32_t position = 0;
  const bool found = table->Find(userId, &position) != 0;
  if (found) {
    const CString& text = table->GetAt(position)->info->name;
    name->assign(text.GetString(), text.GetLength());
  }
  room_->UnlockUserTable();
  return found;
}

int32_t HostRoomClient::OnPayload(int32_t code, const uint8_t* payload, uint32_t length, int32_t,
                                  int32_t userId) {
  // With no handler set the payload is dropped, and the result is still 1.
  if (handler_) handler_(code, payload, length, userId);
  return 1;
}
