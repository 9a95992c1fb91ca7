// RemoteMembers: the members of other nodes made members of this node's
// core. Each is a connection of its own in the core (an id from
// CoreBridge::RemoteSource::kFirstRemoteId on, an outbox of its own that
// is drained and never written anywhere), fed the frames its member's
// client would have sent: a token when identities are checked, the login,
// payloads, the leave; a member lost with its node is Lost, so that the
// room hears MSG_MEMBER_GONE as for a lost connection. The core then does
// the rest as for its own members: the login replies list them, their
// joins, payloads and leaves go into the local members' outboxes.
//
// The same user in the same room at two nodes: the later login by
// (HybridClock stamp, node name) is the member, here as at every node. A
// remote login later than the one present replaces it (the core closes a
// local one as replaced, and its node tells the others); an earlier one is
// not opened (its own node closes it when it hears of the later one) but
// kept aside until its node says it left: should the later one leave
// first, the one kept aside is the member (its node may never have heard
// of the later one, when it missed it within a snapshot).
// (A later local login that leaves does not bring one kept aside back.)
//
// Their logins pass the token check with a secret of this process's
// (WrapTokenCheck); they are proved at the node they logged in at.
//
// Threads: every call under the core's lock (inside CoreBridge::WithRemote
// for the Sink calls, inside the core's calls for the RemoteSource ones).
#ifndef DIDIROVU_TOOLS_ROOMD_REMOTEMEMBERS_H_
#define DIDIROVU_TOOLS_ROOMD_REMOTEMEMBERS_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/roomd/ClusterState.h"
#include "tools/roomd/CoreBridge.h"
#include "tools/roomd/Outbox.h"
#include "tools/roomd/RoomCore.h"

namespace roomd {

class RemoteMembers : public ClusterState::Sink, public CoreBridge::RemoteSource {
 public:
  // `requestSnapshot` takes the ClusterState's snapshot requests.
  explicit RemoteMembers(std::function<void(const std::string& node)> requestSnapshot);

  // This node: its name and the login stamp of its own member of a room,
  // if any (LocalNode::LoginStamp); without it remote logins always win.
  using LocalStamp = std::function<bool(int32_t roomId, int32_t userId, uint64_t* hlc)>;
  void SetLocal(std::string name, LocalStamp stamp);
  void SetReplayRequest(std::function<void(const std::string& node, uint64_t from, uint64_t to)>);
  // Where a login lost to a later one is told (a line, no newline).
  void SetLog(std::function<void(const std::string&)> log);

  // A token check that passes this object's own logins and hands the rest
  // to `inner`; null when `inner` is (identities unchecked).
  RoomCore::TokenCheck WrapTokenCheck(RoomCore::TokenCheck inner);

  // The core and the time for the Sink calls that follow, until the next.
  void Use(RoomCore* core, Clock::time_point now);

  // Whether `id` is one of this object's connections.
  static bool IsRemote(uint64_t id) { return id >= kFirstRemoteId; }
  size_t size() const { return byMember_.size(); }

  // ClusterState::Sink
  void Join(const std::string& node, int32_t roomId, int32_t userId, const std::string& name,
            uint64_t hlc) override;
  void Leave(const std::string& node, int32_t roomId, int32_t userId, bool gone) override;
  void Payload(const std::string& node, int32_t roomId, int32_t userId, uint8_t msgType,
               int32_t param, const std::string& bytes) override;
  void RequestSnapshot(const std::string& node) override;
  void RequestReplay(const std::string& node, uint64_t from, uint64_t to) override;

  // CoreBridge::RemoteSource
  void WriteReady(uint64_t id) override;
  void Closed(uint64_t id) override;
  std::string NodeOf(uint64_t id) const override;

 private:
  using Key = std::tuple<std::string, int32_t, int32_t>;  // node, room, user
  struct Member {
    Key key;
    std::string name;
    uint64_t hlc;
    std::unique_ptr<Outbox> outbox;
  };
  // A login of another node that an earlier-or-later decision put aside
  // while its node may still have it.
  struct Waiting {
    std::string name;
    uint64_t hlc;
  };

  void Feed(uint64_t id, uint8_t msgType, int32_t roomId, int32_t userId, int32_t param,
            const std::string& payload);
  void Forget(uint64_t id);

  const std::function<void(const std::string&)> requestSnapshot_;
  std::function<void(const std::string&, uint64_t, uint64_t)> requestReplay_;
  std::function<void(const std::string&)> log_;
  std::string localName_;
  LocalStamp localStamp_;
  const std::string secret_;
  bool checked_ = false;  // logins need a token
  RoomCore* core_ = nullptr;
  Clock::time_point now_;
  uint64_t nextId_ = kFirstRemoteId;
  std::map<Key, uint64_t> byMember_;
  // (room, user) -> the remote member in the core for it (at most one).
  std::map<std::pair<int32_t, int32_t>, uint64_t> byUser_;
  // (room, user) -> node -> its login put aside for a later one.
  std::map<std::pair<int32_t, int32_t>, std::map<std::string, Waiting>> waiting_;
  std::unordered_map<uint64_t, Member> members_;
  // Outboxes of closed members, kept until the core's call that closed
  // them has returned.
  std::vector<std::unique_ptr<Outbox>> retired_;
};

}  // namespace roomd

#endif  // DIDIROVU_TOOLS_ROOMD_REMOTEMEMBERS_H_
