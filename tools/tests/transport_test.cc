// TcpRoomTransport against a raw loopback peer: the framing both ways, the
// callback contract (once per packet, one OnClose, nothing after Close), bad
// frames, connecting, and ownership of what Send is handed.
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DIDiroVu/TcpRoomTransport.h"
#include "gtest/gtest.h"
#include "tools/tests/WireConnection.h"
#include "wire/LinkFrames.h"

namespace {

using testing_wire::Frame;
using testing_wire::LengthPrefix;
using testing_wire::WireConnection;
using testing_wire::WireListener;

// Bound, in milliseconds, on waits for something that should happen; a wait returns as soon as it
// does.
const int kWaitMs = 5000;

// Records callbacks. Optionally holds OnReceive until Release.
class RecordingSink : public IRoomTransportSink {
 public:
  // Copies the packet and wakes waiters before it holds, so a test can see the packet in the list
  // while the callback is still running. Waiting on the condition releases the mutex, which keeps
  // the other methods usable meanwhile. Without HoldReceives the predicate is true at once and
  // nothing blocks.
  void OnReceive(const uint8_t* packet, uint32_t length, int32_t, int32_t) override {
    std::unique_lock<std::mutex> hold(mutex_);
    inReceive_ = true;
    packets_.emplace_back(reinterpret_cast<const char*>(packet), length);
    changed_.notify_all();
    changed_.wait(hold, [this] { return !holdReceives_; });
    inReceive_ = false;
  }
  // Counts the calls instead of setting a flag, so that a second OnClose shows.
  void OnClose(int32_t) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++closes_;
    changed_.notify_all();
  }

  // Has to be called before the frame is sent, or the callback may already have returned.
  void HoldReceives() {
    std::lock_guard<std::mutex> hold(mutex_);
    holdReceives_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    holdReceives_ = false;
    changed_.notify_all();
  }

  // Returns once at least `count` packets are in, so tests compare the whole list afterwards to
  // catch extra ones.
  bool WaitForPackets(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                             [&] { return packets_.size() >= count; });
  }
  bool WaitForClose() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] { return closes_ > 0; });
  }
  bool InReceive() {
    std::lock_guard<std::mutex> hold(mutex_);
    return inReceive_;
  }
  // Returns a copy made under the lock, so a test can go through it while more packets arrive.
  std::vector<std::string> packets() {
    std::lock_guard<std::mutex> hold(mutex_);
    return packets_;
  }
  int closes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return closes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> packets_;
  int closes_ = 0;
  bool holdReceives_ = false;
  // True from the entry of OnReceive until it is released; the Close test uses it to see whether a
  // callback is still running.
  bool inReceive_ = false;
};

// A packet as the room client hands it over: allocated with operator new.
uint8_t* NewPacket(const std::string& bytes) {
  // One byte more than the content, so that even an empty packet has storage of its own.
  auto* packet = static_cast<uint8_t*>(::operator new(bytes.size() + 1));
  memcpy(packet, bytes.data(), bytes.size());
  return packet;
}

// Gives 1 when the transport took the packet for sending and 0 when it refused. The buffer belongs
// to the transport either way, so nothing is freed here.
int32_t Send(TcpRoomTransport* transport, const std::string& bytes) {
  return transport->Send(NewPacket(bytes), static_cast<uint32_t>(bytes.size()), 0, 0, 0);
}

// Bytes that show a shift, a loss or a mix-up: they step by 31 modulo 256, so Pattern(3, 1) is 1,
// 32, 63. Frames with different seeds differ from their first byte on, as long as the seeds differ
// modulo 256.
std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return bytes;
}

// The order of the members matters. The listener comes first because the transport needs its port,
// and the sink comes before the transport so that it is destroyed after it and outlives the
// callbacks.
class TransportTest : public ::testing::Test {
 protected:
  // Connect can return before Accept is called, because the kernel completes the handshake for a
  // listening socket. A fatal failure here ends only this helper, so the tests call it inside
  // ASSERT_NO_FATAL_FAILURE. A second call replaces the peer.
  void ConnectAndAccept() {
    ASSERT_EQ(transport_.Connect(&sink_, 0, 0), 1) << transport_.LastError();
    peer_ = listener_.Accept();
    ASSERT_NE(peer_, nullptr);
    EXPECT_EQ(transport_.Status(), TcpRoomTransport::LinkStatus::kUp);
  }

  WireListener listener_;
  RecordingSink sink_;
  TcpRoomTransport transport_{"127.0.0.1", listener_.port()};
  std::unique_ptr<WireConnection> peer_;
};

TEST_F(TransportTest, FramesEachSentPacketWithItsLittleEndianLength) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  // 258 bytes: the two low length bytes differ, so the byte order shows.
  const std::vector<std::string> sent = {"hello", Pattern(258, 1), Pattern(70000, 2)};
  // All three go out before the first is read. 258 is 0x0102, sent as 02 01 00 00; 70000 is
  // 0x11170, sent as 70 11 01 00, which brings in the third length byte.
  for (const std::string& packet : sent) ASSERT_EQ(Send(&transport_, packet), 1);
  for (const std::string& packet : sent) {
    std::string frame;
    ASSERT_EQ(peer_->ReadFrame(&frame, kWaitMs), WireConnection::ReadResult::kFrame);
    EXPECT_EQ(frame, packet);
  }
}

TEST_F(TransportTest, DeliversEachFrameOnceInOrderHoweverTheStreamIsCut) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  const std::vector<std::string> frames = {Pattern(16, 3), Pattern(300, 4), Pattern(20, 5),
                                           Pattern(1, 6)};
  // Two frames in one write, one a byte at a time, the last whole.
  ASSERT_TRUE(peer_->SendRaw(Frame(frames[0]) + Frame(frames[1])));
  // 24 separate writes, four of them for the length prefix, so even the prefix can arrive in
  // pieces.
  for (char byte : Frame(frames[2])) ASSERT_TRUE(peer_->SendRaw(std::string(1, byte)));
  ASSERT_TRUE(peer_->SendRaw(Frame(frames[3])));
  ASSERT_TRUE(sink_.WaitForPackets(frames.size()));
  EXPECT_EQ(sink_.packets(), frames);
  EXPECT_EQ(sink_.closes(), 0);
}

// The limit is inclusive. One byte more ends the link, as the FrameOverTheLimit case of
// LinkLossTest shows.
TEST_F(TransportTest, AcceptsAFrameOfExactlyTheLimit) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  const std::string largest = Pattern(TcpRoomTransport::kMaxFrameBytes, 7);
  ASSERT_TRUE(peer_->SendFrame(largest));
  ASSERT_TRUE(sink_.WaitForPackets(1));
  EXPECT_EQ(sink_.packets().front(), largest);
  EXPECT_EQ(sink_.closes(), 0);
}

// Frames of every size class in one stream: runs of small ones (more than
// one read holds, so that frames and length prefixes straddle reads), one
// larger than a read, the largest allowed, and small ones after each.
std::vector<std::string> MixedFrames() {
  std::vector<std::string> frames;
  int seed = 0;
  // Sizes run from 1 to 90: 1, 38, 75, 22 and so on. 37 and 90 share no factor, so each size turns
  // up once in 90 frames. The seed goes up with every frame, so neighbours never look alike.
  const auto smallRun = [&] {
    for (int i = 0; i < 700; ++i) frames.push_back(Pattern(1 + (i * 37) % 90, ++seed));
  };
  smallRun();
  frames.push_back(Pattern(100000, ++seed));
  smallRun();
  frames.push_back(Pattern(TcpRoomTransport::kMaxFrameBytes, ++seed));
  smallRun();
  return frames;
}

// How the peer's stream is cut into writes; the frames in it are the same for all cases.
struct StreamCut {
  const char* label;
  size_t chunkBytes;  // the peer's writes; 0: one write for everything
};

class StreamCutTest : public TransportTest, public ::testing::WithParamInterface<StreamCut> {};

TEST_P(StreamCutTest, DeliversEveryFrameOnceInOrder) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  const std::vector<std::string> frames = MixedFrames();
  std::string stream;
  // The frames are joined into one stream first, so that the cuts pay no heed to where a frame
  // begins or ends.
  for (const std::string& frame : frames) stream += Frame(frame);
  // With 0 the chunk is the whole stream and the loop below runs once. Otherwise the last chunk is
  // simply shorter, because substr stops at the end.
  const size_t chunk = GetParam().chunkBytes == 0 ? stream.size() : GetParam().chunkBytes;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    ASSERT_TRUE(peer_->SendRaw(stream.substr(at, chunk)));
  }
  ASSERT_TRUE(sink_.WaitForPackets(frames.size()));
  const std::vector<std::string> got = sink_.packets();
  ASSERT_EQ(got.size(), frames.size());
  // Compares frame by frame so that a failure names the index and stops there.
  for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(got[i], frames[i]) << "frame " << i;
  EXPECT_EQ(sink_.closes(), 0);
}

// With 4093-byte writes the cuts fall at shifting places, inside bodies and inside length
// prefixes.
INSTANTIATE_TEST_SUITE_P(Cuts, StreamCutTest,
                         ::testing::Values(StreamCut{"OneWrite", 0}, StreamCut{"PrimeChunks", 4093},
                                           StreamCut{"ChunksOverARead", 20011}),
                         [](const ::testing::TestParamInfo<StreamCut>& info) {
                           return std::string(info.param.label);
                         });

// What ends the link can arrive in one read with the good frames before it:
// those are delivered, in order, and then the link ends once.
TEST_F(TransportTest, GoodFramesAheadOfAnEndInOneWriteArriveFirst) {
  // Two ways for the peer's bytes to end the link. The text in `error` has to turn up in
  // LastError; for the refusal it is the peer's own word.
  const struct {
    const char* label;
    std::string end;
    const char* error;
  } cases[] = {
      {"bad frame", LengthPrefix(0), "bad frame"},
      {"refusal", link_frames::Encode(link_frames::kRefusalMagic, "full"), "full"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    RecordingSink sink;
    // Each case has a fresh sink and transport on the fixture's listener, since the link of the
    // case before has ended. The sink is declared first, so it outlives the transport.
    TcpRoomTransport transport("127.0.0.1", listener_.port());
    ASSERT_EQ(transport.Connect(&sink, 0, 0), 1);
    std::unique_ptr<WireConnection> peer = listener_.Accept();
    ASSERT_NE(peer, nullptr);
    std::vector<std::string> frames;
    std::string stream;
    for (int i = 0; i < 50; ++i) {
      frames.push_back(Pattern(20, i));
      stream += Frame(frames.back());
    }
    ASSERT_TRUE(peer->SendRaw(stream + test.end + Frame("after the end")));
    ASSERT_TRUE(sink.WaitForClose());
    // The frame written after the end must not be delivered, so the list holds the 50 good frames
    // and nothing more.
    EXPECT_EQ(sink.packets(), frames);
    EXPECT_EQ(sink.closes(), 1);
    EXPECT_NE(transport.LastError().find(test.error), std::string::npos) << transport.LastError();
  }
}

// Closes its transport from inside the callback for the n-th packet.
class ClosingSink : public RecordingSink {
 public:
  // `closeAt` counts from 1: with 3, the third packet is the last one delivered.
  explicit ClosingSink(size_t closeAt) : closeAt_(closeAt) {}
  // Before Connect: the transport is made after the sink, so that it is
  // destroyed (its io thread joined) before the sink.
  void SetTransport(TcpRoomTransport* transport) { transport_ = transport; }
  // Records first, so the packet that triggers the Close is in the list too. The base method has
  // released its lock by the time Close is called.
  void OnReceive(const uint8_t* packet, uint32_t length, int32_t link, int32_t reserved) override {
    RecordingSink::OnReceive(packet, length, link, reserved);
    // Close otherwise waits for a running callback to finish; called from inside one it must not,
    // or it would wait for itself.
    if (++received_ == closeAt_) transport_->Close();
  }

 private:
  TcpRoomTransport* transport_ = nullptr;
  const size_t closeAt_;
  size_t received_ = 0;
};

// Twenty frames go out in one write and the third closes the link, so the other 17 must be dropped
// even if they have already been read.
TEST(TransportCallbackTest, CloseInsideACallbackStopsTheFramesReadWithIt) {
  WireListener listener;
  ClosingSink sink(3);
  TcpRoomTransport transport("127.0.0.1", listener.port());
  sink.SetTransport(&transport);
  ASSERT_EQ(transport.Connect(&sink, 0, 0), 1);
  std::unique_ptr<WireConnection> peer = listener.Accept();
  ASSERT_NE(peer, nullptr);
  std::string stream;
  for (int i = 0; i < 20; ++i) stream += Frame(Pattern(10, i));
  ASSERT_TRUE(peer->SendRaw(stream));
  ASSERT_TRUE(sink.WaitForPackets(3));
  // Waiting for the peer to see the close comes before the count, which gives a wrongly delivered
  // frame time to show.
  EXPECT_TRUE(peer->WaitUntilClosed(kWaitMs));
  EXPECT_EQ(sink.packets().size(), 3u);
  // OnClose reports a link that was lost; a Close of one's own does not lead to it, and the status
  // is kClosed and not kLost.
  EXPECT_EQ(sink.closes(), 0);
  EXPECT_EQ(transport.Status(), TcpRoomTransport::LinkStatus::kClosed);
}

// Inside the first callback of its link, connects the transport anew and
// then closes it: neither may wait for the io thread the call runs on.
class ReconnectingSink : public RecordingSink {
 public:
  void SetTransport(TcpRoomTransport* transport) { transport_ = transport; }
  void OnReceive(const uint8_t* packet, uint32_t length, int32_t link, int32_t reserved) override {
    RecordingSink::OnReceive(packet, length, link, reserved);
    if (++received_ != 1) return;
    connected_.store(transport_->Connect(&next_, 0, 0));
    transport_->Close();  // the new link's, from the old link's thread
    returned_.store(true);
  }
  bool Returned() const { return returned_.load(); }
  int32_t Connected() const { return connected_.load(); }

 private:
  TcpRoomTransport* transport_ = nullptr;
  RecordingSink next_;
  size_t received_ = 0;
  std::atomic<int32_t> connected_{-1};
  std::atomic<bool> returned_{false};
};

TEST(TransportCallbackTest, ConnectAndCloseInsideACallbackNeverWaitForTheirOwnThread) {
  WireListener listener;
  ReconnectingSink sink;
  TcpRoomTransport transport("127.0.0.1", listener.port());
  sink.SetTransport(&transport);
  ASSERT_EQ(transport.Connect(&sink, 0, 0), 1);
  std::unique_ptr<WireConnection> first = listener.Accept();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->SendFrame("one"));
  ASSERT_TRUE(sink.WaitForPackets(1));
  std::unique_ptr<WireConnection> second = listener.Accept();
  ASSERT_NE(second, nullptr);
  // Both calls came back, and the Close ended the link the Connect opened.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!sink.Returned() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(sink.Returned());
  EXPECT_EQ(sink.Connected(), 1);
  EXPECT_TRUE(first->WaitUntilClosed(kWaitMs));
  EXPECT_TRUE(second->WaitUntilClosed(kWaitMs));
  EXPECT_EQ(transport.Status(), TcpRoomTransport::LinkStatus::kClosed);
  EXPECT_EQ(sink.closes(), 0);
}

// What the peer does after one good frame: raw bytes, a hang-up, or both, in that order.
struct LossCase {
  const char* label;
  std::string bytesAfterAGoodFrame;
  bool peerCloses;
};

class LinkLossTest : public TransportTest, public ::testing::WithParamInterface<LossCase> {};

// Whatever ends the link, the good frame before it arrives, OnClose comes
// exactly once, and the link refuses to send from then on.
TEST_P(LinkLossTest, EndsTheLinkWithOneOnClose) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  ASSERT_TRUE(peer_->SendFrame("good"));
  // Waiting for the good frame first makes sure it was delivered before the link is broken.
  ASSERT_TRUE(sink_.WaitForPackets(1));
  const std::string& bytes = GetParam().bytesAfterAGoodFrame;
  if (!bytes.empty()) {
    ASSERT_TRUE(peer_->SendRaw(bytes));
  }
  if (GetParam().peerCloses) peer_->Close();
  ASSERT_TRUE(sink_.WaitForClose());
  EXPECT_EQ(transport_.Status(), TcpRoomTransport::LinkStatus::kLost);
  EXPECT_FALSE(transport_.LastError().empty());
  // Refused because the link is down, though the transport takes the buffer as always.
  EXPECT_EQ(Send(&transport_, "after"), 0);
  if (!GetParam().peerCloses) {
    // The transport itself closed the connection.
    EXPECT_TRUE(peer_->WaitUntilClosed(kWaitMs));
  }
  transport_.Close();  // a Close on a lost link is harmless and calls nothing
  EXPECT_EQ(sink_.closes(), 1);
  EXPECT_EQ(sink_.packets(), std::vector<std::string>{"good"});
}

// PeerClosesMidFrame promises 100 bytes and sends 7; the fragment must not be delivered.
// EmptyFrame and HugeLength send a length and no body, so the transport has to judge by the prefix
// and close by itself.
INSTANTIATE_TEST_SUITE_P(
    Causes, LinkLossTest,
    ::testing::Values(LossCase{"PeerCloses", "", true},
                      LossCase{"PeerClosesMidFrame", LengthPrefix(100) + "partial", true},
                      LossCase{"EmptyFrame", LengthPrefix(0), false},
                      LossCase{"FrameOverTheLimit",
                               LengthPrefix(TcpRoomTransport::kMaxFrameBytes + 1) + "xx", false},
                      LossCase{"HugeLength", LengthPrefix(0xFFFFFFFFu), false}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.label); });

// The reason a server's refusal frame gives reaches the host: as a
// CloseReason when it carries a known tag, and its words in LastError.
struct CloseReasonCase {
  const char* label;
  std::string text;  // the refusal frame's text
  TcpRoomTransport::CloseReason reason;
  std::string error;  // LastError
};

class CloseReasonTest : public TransportTest,
                        public ::testing::WithParamInterface<CloseReasonCase> {};

TEST_P(CloseReasonTest, ReachesTheHost) {
  const CloseReasonCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  EXPECT_EQ(transport_.ServerCloseReason(), TcpRoomTransport::CloseReason::kNone);
  ASSERT_TRUE(peer_->SendFrame("before"));
  ASSERT_TRUE(peer_->SendRaw(link_frames::Encode(link_frames::kRefusalMagic, c.text)));
  ASSERT_TRUE(sink_.WaitForClose());
  EXPECT_EQ(sink_.packets(), std::vector<std::string>{"before"});
  EXPECT_EQ(transport_.Status(), TcpRoomTransport::LinkStatus::kLost);
  EXPECT_EQ(transport_.ServerCloseReason(), c.reason);
  EXPECT_EQ(transport_.LastError(), "connection lost: " + c.error);
  // It stays after the Close, and the next link starts without one.
  transport_.Close();
  EXPECT_EQ(transport_.ServerCloseReason(), c.reason);
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  EXPECT_EQ(transport_.ServerCloseReason(), TcpRoomTransport::CloseReason::kNone);
}

using Reason = TcpRoomTransport::CloseReason;
INSTANTIATE_TEST_SUITE_P(
    Reasons, CloseReasonTest,
    ::testing::Values(
        CloseReasonCase{"Replaced", "[replaced] replaced by a new login", Reason::kReplaced,
                        "closed by the server: replaced by a new login"},
        CloseReasonCase{"SlowConsumer", "[slow-consumer] too much queued", Reason::kSlowConsumer,
                        "closed by the server: too much queued"},
        CloseReasonCase{"Idle", "[idle] no login within 300 ms", Reason::kIdle,
                        "closed by the server: no login within 300 ms"},
        CloseReasonCase{"ServerStopping", "[server-stopping] the server is stopping",
                        Reason::kServerStopping, "closed by the server: the server is stopping"},
        CloseReasonCase{"ProtocolError", "[protocol-error] a second login", Reason::kProtocolError,
                        "refused by the server: a second login"},
        CloseReasonCase{"NotAuthorised", "[not-authorised] token refused: expired",
                        Reason::kNotAuthorised, "refused by the server: token refused: expired"},
        CloseReasonCase{"Untagged", "room 1 is full (4 members)", Reason::kUnstated,
                        "refused by the server: room 1 is full (4 members)"},
        CloseReasonCase{"UnknownTag", "[moon-phase] not tonight", Reason::kUnstated,
                        "refused by the server: [moon-phase] not tonight"},
        CloseReasonCase{"Empty", "", Reason::kUnstated, "refused by the server: "}),
    [](const ::testing::TestParamInfo<CloseReasonCase>& info) { return info.param.label; });

// A link that ends without a refusal frame has no reason from the server.
TEST_F(TransportTest, ALinkThePeerJustClosedHasNoCloseReason) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  peer_->Close();
  ASSERT_TRUE(sink_.WaitForClose());
  EXPECT_EQ(transport_.ServerCloseReason(), TcpRoomTransport::CloseReason::kNone);
}

TEST_F(TransportTest, CloseWaitsForARunningCallbackAndThenNoneCome) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  // Set before the frame is sent, so that the callback is sure to stop inside OnReceive.
  sink_.HoldReceives();
  ASSERT_TRUE(peer_->SendFrame("first"));
  ASSERT_TRUE(sink_.WaitForPackets(1));
  ASSERT_TRUE(sink_.InReceive());

  std::atomic<bool> closeReturned{false};
  // Close runs on a thread of its own because it blocks for as long as the test holds the
  // callback.
  std::thread closer([&] {
    transport_.Close();
    closeReturned.store(true);
  });
  // While the callback is held, Close must still be waiting for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(closeReturned.load());
  sink_.Release();
  closer.join();
  // Close has returned by now, so the callback must have finished.
  EXPECT_FALSE(sink_.InReceive());

  // The peer keeps talking, then hangs up: nothing reaches the sink.
  peer_->SendFrame("late");
  peer_->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sink_.packets().size(), 1u);
  // Even the peer's hang-up stays unreported, because the link was already closed from this side.
  EXPECT_EQ(sink_.closes(), 0);
  EXPECT_EQ(transport_.Status(), TcpRoomTransport::LinkStatus::kClosed);
}

// The peer starts to read only after Close has returned. All 500 packets must still arrive whole
// and in order, followed by the end of the stream, so Close may not drop what Send accepted.
TEST_F(TransportTest, CloseFirstSendsWhatWasQueued) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  const int kPackets = 500;
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(Send(&transport_, Pattern(1000, i)), 1);
  transport_.Close();
  for (int i = 0; i < kPackets; ++i) {
    std::string frame;
    ASSERT_EQ(peer_->ReadFrame(&frame, kWaitMs), WireConnection::ReadResult::kFrame) << i;
    ASSERT_EQ(frame, Pattern(1000, i)) << i;
  }
  EXPECT_TRUE(peer_->WaitUntilClosed(kWaitMs));
  EXPECT_EQ(sink_.closes(), 0);
}

TEST_F(TransportTest, ConnectsAgainAfterClose) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  transport_.Close();
  EXPECT_TRUE(peer_->WaitUntilClosed(kWaitMs));
  // Between the two links a packet is refused, not kept for the next connection.
  EXPECT_EQ(Send(&transport_, "closed"), 0);

  // The same transport and sink are used again, and the helper accepts a second connection as the
  // new peer.
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  ASSERT_EQ(Send(&transport_, "again"), 1);
  std::string frame;
  ASSERT_EQ(peer_->ReadFrame(&frame, kWaitMs), WireConnection::ReadResult::kFrame);
  EXPECT_EQ(frame, "again");
  ASSERT_TRUE(peer_->SendFrame("back"));
  ASSERT_TRUE(sink_.WaitForPackets(1));
  EXPECT_EQ(sink_.closes(), 0);
}

TEST_F(TransportTest, SendRefusesWhatItCannotCarryAndStillTakesTheBuffer) {
  // Each refused packet is released by the transport: the sanitizer build's
  // leak check fails this test otherwise.
  EXPECT_EQ(Send(&transport_, "no link yet"), 0);
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  // A length of zero is refused, as is one byte over the limit on the next line.
  EXPECT_EQ(transport_.Send(NewPacket("x"), 0, 0, 0, 0), 0);
  EXPECT_EQ(Send(&transport_, std::string(TcpRoomTransport::kMaxFrameBytes + 1, 'x')), 0);
  // A null packet is refused whatever length comes with it.
  EXPECT_EQ(transport_.Send(nullptr, 5, 0, 0, 0), 0);
  EXPECT_EQ(Send(&transport_, "fits"), 1);
  std::string frame;
  ASSERT_EQ(peer_->ReadFrame(&frame, kWaitMs), WireConnection::ReadResult::kFrame);
  // This is the first frame the peer sees, so the refused packets put nothing on the stream.
  EXPECT_EQ(frame, "fits");
}

TEST(TransportLimitsTest, SendRefusesOnceTooMuchWaitsForAPeerThatDoesNotRead) {
  WireListener listener;
  RecordingSink sink;
  TcpRoomTransport::Options options;
  // Room for about four of the 64 KiB chunks below, so the limit is reached soon after the kernel
  // stops taking data.
  options.maxPendingSendBytes = 256 * 1024;
  // Keeps the final Close short: the peer never reads, so the queue can never be flushed
  // completely.
  options.closeFlushTimeoutMs = 100;
  TcpRoomTransport transport("127.0.0.1", listener.port(), options);
  ASSERT_EQ(transport.Connect(&sink, 0, 0), 1);
  auto peer = listener.Accept();
  ASSERT_NE(peer, nullptr);
  // The peer never reads: once the kernel's buffers are full, the queue
  // grows to its limit and Send refuses. Bounded: at most 64 MiB offered.
  const std::string chunk(64 * 1024, 'p');
  bool refused = false;
  for (int i = 0; i < 1024 && !refused; ++i) {
    refused = Send(&transport, chunk) == 0;
    // A short pause after each 64 chunks, or 4 MiB, gives the transport time to pass its queue on
    // to the kernel.
    if (!refused && i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused);
  // A full queue refuses the packet but does not end the link.
  EXPECT_EQ(transport.Status(), TcpRoomTransport::LinkStatus::kUp);
  transport.Close();  // gives up flushing after its bound
  EXPECT_EQ(sink.closes(), 0);
}

// Order is promised for each sender, not between them, so the frames of the four threads may mix
// freely. Each frame says who sent it and which one it is.
TEST_F(TransportTest, ConcurrentSendersKeepEachPacketWholeAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndAccept());
  const int kThreads = 4;
  const int kPerThread = 1000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string packet = std::to_string(t) + ":" + std::to_string(i) + ":";
        // Packet 205 of thread 2 is "2:205:" followed by Pattern(5, 2), since 205 % 200 is 5. The
        // changing sizes would show frames that ran into each other.
        packet += Pattern(static_cast<size_t>(i % 200), t);
        ASSERT_EQ(Send(&transport_, packet), 1);
      }
    });
  }
  // The next number expected from each sender; a lost, repeated or overtaken packet breaks the
  // count.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    std::string frame;
    ASSERT_EQ(peer_->ReadFrame(&frame, kWaitMs), WireConnection::ReadResult::kFrame);
    const size_t colon = frame.find(':');
    // Only the first two colons separate fields; the pattern behind them may contain colon bytes
    // of its own.
    const size_t second = frame.find(':', colon + 1);
    const int t = std::stoi(frame.substr(0, colon));
    const int i = std::stoi(frame.substr(colon + 1, second - colon - 1));
    ASSERT_EQ(i, next[t]) << "sender " << t;
    EXPECT_EQ(frame.substr(second + 1), Pattern(static_cast<size_t>(i % 200), t));
    ++next[t];
  }
  for (std::thread& sender : senders) sender.join();
}

TEST(TransportConnectTest, FailsWhenNothingListens) {
  uint16_t port = 0;
  {
    // The listener lives only in this block. Its port was valid a moment ago and nobody listens on
    // it afterwards, so the connect is refused.
    WireListener listener;
    port = listener.port();
  }
  RecordingSink sink;
  TcpRoomTransport transport("127.0.0.1", port);
  EXPECT_EQ(transport.Connect(&sink, 0, 0), 0);
  EXPECT_EQ(transport.Status(), TcpRoomTransport::LinkStatus::kConnectFailed);
  EXPECT_NE(transport.LastError().find("refused"), std::string::npos) << transport.LastError();
  EXPECT_EQ(Send(&transport, "nowhere"), 0);
}

// The failure names the server as a user writes it, an IPv6 address in
// brackets.
TEST(TransportConnectTest, NamesTheServerInTheFailure) {
  uint16_t port = 0;
  {
    WireListener listener;
    port = listener.port();
  }
  for (const std::string& host : {std::string("127.0.0.1"), std::string("::1")}) {
    RecordingSink sink;
    TcpRoomTransport transport(host, port);
    EXPECT_EQ(transport.Connect(&sink, 0, 0), 0);
    const std::string named = (host == "::1" ? "[::1]" : host) + ":" + std::to_string(port) + ": ";
    EXPECT_EQ(transport.LastError().rfind("connect to " + named, 0), 0u) << transport.LastError();
  }
}

TEST(TransportConnectTest, ResolvesAHostName) {
  WireListener listener;
  RecordingSink sink;
  TcpRoomTransport transport("localhost", listener.port());
  // "localhost" may resolve to ::1 first, where nothing listens; any address
  // that works will do.
  ASSERT_EQ(transport.Connect(&sink, 0, 0), 1) << transport.LastError();
  EXPECT_NE(listener.Accept(), nullptr);
}

// A listener whose accept queue is full: Linux then drops further handshakes,
// so a connect to it neither succeeds nor fails until it gives up.
class FullListener {
 public:
  // Binds to port 0 so that the system picks a free one, then connects fillers that are never
  // accepted. The first that cannot connect within 300 ms shows that the queue is full. If all 16
  // get through, full() stays false and the tests skip themselves.
  FullListener() : acceptor_(io_) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(0);
    port_ = acceptor_.local_endpoint().port();
    for (int i = 0; i < 16; ++i) {
      auto filler = std::make_unique<WireConnection>();
      const bool connected = filler->Connect(port_, 300);
      // Kept even when it failed to connect, so that the fillers stay open for as long as the
      // listener exists.
      fillers_.push_back(std::move(filler));
      if (!connected) {
        full_ = true;
        break;
      }
    }
  }
  bool full() const { return full_; }
  uint16_t port() const { return port_; }

 private:
  // Never run: the kernel completes handshakes for a listening socket without it. It is declared
  // before the acceptor, which needs it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  bool full_ = false;
  std::vector<std::unique_ptr<WireConnection>> fillers_;
};

TEST(TransportConnectTest, GivesUpAtItsTimeLimit) {
  FullListener listener;
  if (!listener.full()) GTEST_SKIP() << "this kernel accepts past the backlog";
  RecordingSink sink;
  TcpRoomTransport::Options options;
  // Short, so the test ends quickly; the listener never answers, so only this limit can end the
  // connect.
  options.connectTimeoutMs = 300;
  TcpRoomTransport transport("127.0.0.1", listener.port(), options);
  EXPECT_EQ(transport.Connect(&sink, 0, 0), 0);
  EXPECT_NE(transport.LastError().find("timed out"), std::string::npos) << transport.LastError();
}

TEST(TransportConnectTest, CloseDuringConnectMakesItFail) {
  FullListener listener;
  if (!listener.full()) GTEST_SKIP() << "this kernel accepts past the backlog";
  RecordingSink sink;
  TcpRoomTransport::Options options;
  // Far beyond what the test would wait, so an early return can only come from the Close.
  options.connectTimeoutMs = 60000;
  TcpRoomTransport transport("127.0.0.1", listener.port(), options);
  // Starts at -1, a value the checks do not accept, so the 0 expected below must have come from
  // Connect.
  std::atomic<int32_t> result{-1};
  std::thread connector([&] { result.store(transport.Connect(&sink, 0, 0)); });
  // Gives the other thread time to be inside Connect before Close is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  transport.Close();
  connector.join();  // returns long before the connect's own limit
  EXPECT_EQ(result.load(), 0);
  EXPECT_NE(transport.LastError().find("interrupted"), std::string::npos) << transport.LastError();
  // A connect that fails reports it through its return value; OnClose is not called for a link
  // that never came up.
  EXPECT_EQ(sink.closes(), 0);
}

}  // namespace
