// Hostile documents from the room: entity bombs and every other DOCTYPE,
// external identifiers naming a file or a loopback server, nesting far past
// the limit, a 1 MiB attribute, NUL bytes and broken UTF-8 in names, ids
// beyond 32 bits, payloads without their NUL.
//
// Each row is one document, taken three ways: by the loader straight from a
// heap block of exactly the payload's size (a read past it is an overflow
// the sanitizer reports), as the login reply of a real login, and as the
// join notice of a member once online. Every document carries both shapes:
// a "user" directly inside "root" for the join notice, and one inside a
// "server" for the reply. The row states the loader's result, the table the
// login ends with and the joiner's name. The ctest timeout bounds the time;
// nothing here opens a file, and the only socket is a loopback listener that
// must see no connection.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DIDiroVu.h"
#include "room/RoomCs.h"
#include "tests/testing/NoticeProbe.h"
#include "tests/testing/RecordingSink.h"
#include "tests/testing/ScriptedRoom.h"
#include "wire/Protocol.h"
#include "xml/Markup.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Bounds on waits for notices: far beyond any machine's delay, never the
// expected duration of anything.
const int kBoundMs = 30000;
const int32_t kJoinerId = 9000;
// Replaced by the loopback listener's port in a row's document.
const char kPortMark[] = "@PORT@";

struct Member {
  int32_t id;
  std::string name;
};

struct HostileCase {
  std::string label;
  std::string document;  // the payload's text
  bool withNul;          // a NUL byte follows the text in the payload
  bool loads;            // LoadReplyDocument's result
  std::vector<Member> members;
  std::string joinerName;
};

void PrintTo(const HostileCase& row, std::ostream* out) { *out << row.label; }

std::string Repeat(const std::string& unit, size_t count) {
  std::string text;
  text.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// A document of both shapes: `joiner` as the join notice's name, `users`
// inside the one "server", `inner` after them there, `prolog` in front.
std::string Both(const std::string& joiner, const std::string& users, const std::string& inner = "",
                 const std::string& prolog = "") {
  return prolog + "<root><user name=\"" + joiner + "\"/><server>" + users + inner +
         "</server></root>";
}

std::string User(const std::string& name, const std::string& id) {
  return "<user name=\"" + name + "\" userid=\"" + id + "\"/>";
}

std::string Ann() { return Both("ann", User("ann", "5")); }

std::string BillionLaughs() {
  std::string subset = "<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    subset += "<!ENTITY l" + std::to_string(i) + " \"" +
              Repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
  }
  return Both("&l9;", User("&l9;", "5"), "",
              "<?xml version=\"1.0\"?><!DOCTYPE root [" + subset + "]>");
}

// The outcomes a row can state. Refused: the loader gives 0, the login
// succeeds with an empty table and the joiner is added with an empty name.
// Read: the loader gives nonzero, the login ends with `members` and the
// joiner is added as `joiner`.
HostileCase Refused(const std::string& label, const std::string& document, bool withNul = true) {
  return HostileCase{label, document, withNul, false, {}, ""};
}

HostileCase Read(const std::string& label, const std::string& document,
                 const std::vector<Member>& members, const std::string& joiner,
                 bool withNul = true) {
  return HostileCase{label, document, withNul, true, members, joiner};
}

const bool kWithoutNul = false;

std::vector<HostileCase> HostileCases() {
  const std::string mib(1 << 20, 'A');
  const std::vector<Member> ann = {{5, "ann"}};
  const std::string hundredThousandDeep = Repeat("<e>", 100000) + Repeat("</e>", 100000);
  // "root", "server" and the nesting: 2 + 254 levels is the deepest accepted.
  const std::string atTheLimit = Repeat("<e>", 254) + Repeat("</e>", 254);
  const std::string pastTheLimit = Repeat("<e>", 255) + Repeat("</e>", 255);
  const std::string padding = "<!--" + std::string(5000, 'p') + "-->";
  const std::string validUtf8 = "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
  const std::string loopback = std::string("http://127.0.0.1:") + kPortMark;

  return {
      Read("PlainDocumentForComparison", Ann(), ann, "ann"),

      // Every DOCTYPE is refused: nothing declared, defaulted, expanded or
      // fetched ever reaches a name.
      Refused("BillionLaughs", BillionLaughs()),
      Refused("InternalSubsetEntity",
              Both("&who;", User("&who;", "5"), "", "<!DOCTYPE root [<!ENTITY who \"mallory\">]>")),
      Refused("InternalSubsetDefaultAttributes",
              "<!DOCTYPE root [<!ATTLIST user name CDATA \"injected\" userid CDATA \"3\">]>"
              "<root><user/><server><user/></server></root>"),
      Refused("DoctypeWithoutSubset", "<!DOCTYPE root>" + Ann()),
      Refused("DoctypeAfterComment", "<!-- x --><!DOCTYPE root>" + Ann()),
      Refused("ExternalSystemFile", "<!DOCTYPE root SYSTEM \"file:///etc/passwd\">" + Ann()),
      Refused("ExternalEntityFile",
              Both("&pw;", User("&pw;", "5"), "",
                   "<!DOCTYPE root [<!ENTITY pw SYSTEM \"file:///etc/passwd\">]>")),
      Refused("ExternalPublicHttp", "<!DOCTYPE root PUBLIC \"-//Room//Hostile//EN\" \"" + loopback +
                                        "/room.dtd\">" + Ann()),
      Refused("ExternalEntityHttp",
              Both("&remote;", User("&remote;", "5"), "",
                   "<!DOCTYPE root [<!ENTITY remote SYSTEM \"" + loopback + "/e\">]>")),
      Refused("ParameterEntityHttp", "<!DOCTYPE root [<!ENTITY % remote SYSTEM \"" + loopback +
                                         "/p.dtd\"> %remote;]>" + Ann()),
      Read("DoctypeInsideCdataIsText",
           Both("ann", User("ann", "5"), "<![CDATA[<!DOCTYPE root [<!ENTITY x \"y\">]>]]>"), ann,
           "ann"),
      Refused("UndefinedEntity", Both("&l9;", User("&l9;", "5"))),

      // Nesting: refused past the limit, without recursion.
      Refused("Nesting100000Deep", Both("ann", User("ann", "5"), hundredThousandDeep)),
      Refused("Nesting100000DeepUnclosedWithoutNul", "<root>" + Repeat("<e>", 100000), kWithoutNul),
      Read("NestingAtTheLimit", Both("ann", User("ann", "5"), atTheLimit), ann, "ann"),
      Refused("NestingOnePastTheLimit", Both("ann", User("ann", "5"), pastTheLimit)),

      // Size: a 1 MiB name is a name.
      Read("Attribute1MiB", Both(mib, User(mib, "5")), {{5, mib}}, mib),
      Read("Attribute1MiBOfReferences",
           Both(Repeat("&amp;", 200000), User(Repeat("&#x41;", 170000), "5")),
           {{5, std::string(170000, 'A')}}, std::string(200000, '&')),

      // NUL bytes: the text ends at the first one.
      Refused("NulInElementName", std::string("<root><us") + '\0' + "er name=\"ann\"/></root>"),
      Refused("NulInAttributeValue", Both(std::string("an") + '\0' + "n", User("ann", "5"))),
      Read("NulEndsTheText", Ann() + '\0' + "<!DOCTYPE x [<!ENTITY y \"z\">]><garbage", ann, "ann"),
      Refused("EmptyText", ""),
      Refused("EmptyPayload", "", kWithoutNul),

      // UTF-8 that is not: refused in markup; in a name, the bytes a peer sent
      // raw, read back as they are.
      Refused("InvalidUtf8InElementName", Both("ann", User("ann", "5"), "<e\xFF/>")),
      Refused("TruncatedUtf8InAttributeName", Both("ann", "<user n\xC3me=\"ann\" userid=\"5\"/>")),
      Read("OverlongUtf8InName", Both("\xC0\xAF", User("\xC0\xAF", "5")), {{5, "\xC0\xAF"}},
           "\xC0\xAF"),
      Read("SurrogateInName", Both("\xED\xA0\x80", User("\xED\xA0\x80", "5")),
           {{5, "\xED\xA0\x80"}}, "\xED\xA0\x80"),
      Read("BeyondUnicodeInName", Both("\xF4\x90\x80\x80", User("\xF4\x90\x80\x80", "5")),
           {{5, "\xF4\x90\x80\x80"}}, "\xF4\x90\x80\x80"),
      Read("Latin1AmongOtherNames",
           Both("Jos\xE9", User("ann", "1") + User("Jos\xE9", "2") + User("eve", "3")),
           {{1, "ann"}, {2, "Jos\xE9"}, {3, "eve"}}, "Jos\xE9"),
      Refused("TruncatedUtf8AtTheEndWithoutNul", "<root><user name=\"\xE2\x82", kWithoutNul),
      Read("ValidUtf8Name", Both(validUtf8, User(validUtf8, "5")), {{5, validUtf8}}, validUtf8),

      // Ids beyond 32 bits saturate; they never wrap.
      Read("UserIdBeyond32Bits",
           Both("a", User("a", "4294967297") + User("b", "99999999999") +
                         User("c", "-99999999999") + User("d", "  +000000000000000000042")),
           {{INT32_MIN, "c"}, {42, "d"}, {INT32_MAX, "b"}}, "a"),

      // Without a NUL: the payload ends the text, and nothing past it is read.
      // Past 4096 bytes the client's copy is a block of exactly its size too.
      Read("WellFormedWithoutNul", Both("ann", User("ann", "5"), padding), ann, "ann", kWithoutNul),
      Refused("UnterminatedAttributeWithoutNul", "<root><user name=\"" + std::string(5000, 'x'),
              kWithoutNul),
      Refused("UnterminatedCommentWithoutNul", "<root><!--" + std::string(5000, 'c'), kWithoutNul),
      Refused("UnterminatedCdataWithoutNul", "<root><![CDATA[" + std::string(5000, 'c'),
              kWithoutNul),
      Refused("UnterminatedReferenceWithoutNul", "<root><user name=\"&#x" + std::string(5000, '4'),
              kWithoutNul),
  };
}

// A TCP listener on 127.0.0.1 that only records whether anybody connected.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool Listening() const { return port_ != 0; }
  int Port() const { return port_; }
  // True when a connection waits to be accepted.
  bool Contacted() const;

 private:
#if defined(_WIN32)
  // ws2_32 is loaded at run time: the tests link no network library.
  struct Api {
    decltype(&WSAStartup) startup;
    decltype(&WSACleanup) cleanup;
    decltype(&::socket) socket;
    decltype(&::bind) bind;
    decltype(&::listen) listen;
    decltype(&::getsockname) getsockname;
    decltype(&::select) select;
    decltype(&::closesocket) closesocket;
  };
  HMODULE library_ = nullptr;
  Api api_ = {};
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
#else
  int socket_ = -1;
#endif
  int port_ = 0;
};

#if defined(_WIN32)

template <typename T>
bool Resolve(HMODULE library, const char* name, T* function) {
  *function = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  return *function != nullptr;
}

LoopbackListener::LoopbackListener() {
  library_ = LoadLibraryA("ws2_32.dll");
  if (library_ == nullptr) return;
  if (!Resolve(library_, "WSAStartup", &api_.startup) ||
      !Resolve(library_, "WSACleanup", &api_.cleanup) ||
      !Resolve(library_, "socket", &api_.socket) || !Resolve(library_, "bind", &api_.bind) ||
      !Resolve(library_, "listen", &api_.listen) ||
      !Resolve(library_, "getsockname", &api_.getsockname) ||
      !Resolve(library_, "select", &api_.select) ||
      !Resolve(library_, "closesocket", &api_.closesocket)) {
    return;
  }
  WSADATA data;
  if (api_.startup(MAKEWORD(2, 2), &data) != 0) return;
  started_ = true;
  socket_ = api_.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket_ == INVALID_SOCKET) return;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  // 127.0.0.1 and port 0 in network byte order, spelled out: no helper needed.
  const unsigned char loopback[4] = {127, 0, 0, 1};
  memcpy(&address.sin_addr, loopback, 4);
  int size = sizeof(address);
  if (api_.bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      api_.listen(socket_, 8) != 0 ||
      api_.getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  const unsigned char* port = reinterpret_cast<const unsigned char*>(&address.sin_port);
  port_ = (port[0] << 8) | port[1];
}

LoopbackListener::~LoopbackListener() {
  if (socket_ != INVALID_SOCKET) api_.closesocket(socket_);
  if (started_) api_.cleanup();
  if (library_ != nullptr) FreeLibrary(library_);
}

bool LoopbackListener::Contacted() const {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket_, &readable);
  timeval now = {0, 0};
  return api_.select(0, &readable, nullptr, nullptr, &now) > 0;
}

#else

LoopbackListener::LoopbackListener() {
  socket_ = socket(AF_INET, SOCK_STREAM, 0);
  if (socket_ < 0) return;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(socket_, 8) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (socket_ >= 0) close(socket_);
}

bool LoopbackListener::Contacted() const {
  pollfd waiting = {socket_, POLLIN, 0};
  return poll(&waiting, 1, 0) > 0;
}

#endif

std::string WithPort(std::string text, int port) {
  const size_t at = text.find(kPortMark);
  if (at != std::string::npos) text.replace(at, strlen(kPortMark), std::to_string(port));
  return text;
}

// Equality of long texts, reported by size and first difference.
::testing::AssertionResult SameText(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure()
         << "text of " << actual.size() << " bytes, expected " << expected.size()
         << "; first difference at byte " << at << ": \"" << actual.substr(at, 40) << "\" vs \""
         << expected.substr(at, 40) << "\"";
}

::testing::AssertionResult TableHolds(IUI_RoomCs* room, const std::vector<Member>& expected) {
  CUserTable* table = room->LockUserTable();
  std::vector<Member> members;
  for (int32_t i = 0; i < table->GetCount(); ++i) {
    const UserEntry* entry = table->GetAt(i);
    members.push_back(Member{
        entry->userId, std::string(entry->info->name.GetString(), entry->info->name.GetLength())});
  }
  room->UnlockUserTable();
  if (members.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << members.size() << " members, expected " << expected.size();
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].id != expected[i].id) {
      return ::testing::AssertionFailure()
             << "member " << i << " has id " << members[i].id << ", expected " << expected[i].id;
    }
    ::testing::AssertionResult name = SameText(members[i].name, expected[i].name);
    if (!name)
      return ::testing::AssertionFailure() << "member " << members[i].id << ": " << name.message();
  }
  return ::testing::AssertionSuccess();
}

std::string NameOf(IUI_RoomCs* room, int32_t id) {
  CUserTable* table = room->LockUserTable();
  std::string name = "(absent)";
  int32_t position = 0;
  if (table->Find(id, &position)) {
    const CString& found = table->GetAt(position)->info->name;
    name.assign(found.GetString(), found.GetLength());
  }
  room->UnlockUserTable();
  return name;
}

struct LogoutAndDestroy {
  void operator()(IUI_RoomCs* room) const {
    room->Logout();
    CZQ_ManagerCs::IO_DestroyInstance(room);
  }
};

class HostileInputTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputTest, IsHandledAsItsRowStates) {
  const HostileCase& row = GetParam();
  // Only a row that names the loopback server opens a socket.
  std::unique_ptr<LoopbackListener> listener;
  if (row.document.find(kPortMark) != std::string::npos) {
    listener.reset(new LoopbackListener);
    ASSERT_TRUE(listener->Listening()) << "no loopback listener";
  }
  const std::string text = WithPort(row.document, listener ? listener->Port() : 0);
  const std::string payload = row.withNul ? text + std::string(1, '\0') : text;

  // The loader, from a block of exactly the payload's size.
  {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size()]);
    if (!payload.empty()) memcpy(exact.get(), payload.data(), payload.size());
    CMarkup document;
    EXPECT_EQ(CRoomCs::LoadReplyDocument(exact.get(), static_cast<int32_t>(payload.size()),
                                         &document) != 0,
              row.loads);
  }

  // As the reply of a real login, then as a join notice once online.
  NoticeProbe probe;
  ScriptedRoom transport;
  RecordingSink sink;
  transport.SetAutoReply(MakePacket(wire::MSG_JOIN_REPLY, 0, text, row.withNul));
  // Logs out and destroys on every way out, before the collaborators go.
  std::unique_ptr<IUI_RoomCs, LogoutAndDestroy> owner(CZQ_ManagerCs::IO_CreateInstance());
  IUI_RoomCs* room = owner.get();
  ASSERT_NE(room, nullptr);
  room->Initialize(&transport, &sink, probe.Window(), NoticeProbe::kMessage);
  UserInfo identity(100, CString("me"));
  ASSERT_EQ(room->Login(7, 3, &identity), 1);
  ASSERT_TRUE(probe.WaitFor(NOTIFY_LOGGED_IN, kBoundMs)) << "the login did not succeed";
  EXPECT_TRUE(TableHolds(room, row.members));

  transport.Deliver(MakePacket(wire::MSG_JOIN, kJoinerId, text, row.withNul));
  Notice joined;
  ASSERT_TRUE(probe.WaitFor(NOTIFY_USER_JOINED, kBoundMs, &joined)) << "nobody joined";
  EXPECT_EQ(joined.value, kJoinerId);
  EXPECT_TRUE(SameText(NameOf(room, kJoinerId), row.joinerName));

  transport.DeliverClose();
  ASSERT_TRUE(probe.WaitFor(NOTIFY_DISCONNECTED, kBoundMs));
  owner.reset();

  // Only the login request left the client, and nothing reached the
  // loopback server a document named.
  EXPECT_EQ(transport.Sent().size(), 1u);
  if (listener) {
    EXPECT_FALSE(listener->Contacted()) << "something fetched " << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, HostileInputTest, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return info.param.label;
                         });

}  // namespace
