#include "remotedesk/session.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/testing/eventually.h"
#include "remotedesk/fakes_test.h"

namespace vintrel::remotedesk {
namespace {

using namespace testing;
namespace json = base::json;

std::string frame(uint8_t kind, std::string body) { return std::string(1, static_cast<char>(kind)) + body; }

// The binary messages the viewer got, in order.
std::vector<std::string> frames(wire& w) {
  std::vector<std::string> v;
  for (auto& m : w.written())
    if (m.kind == msgKind::binary) v.push_back(m.data);
  return v;
}

// The text messages the viewer got, in order.
std::vector<std::string> texts(wire& w) {
  std::vector<std::string> v;
  for (auto& m : w.written())
    if (m.kind == msgKind::text) v.push_back(m.data);
  return v;
}

void waitReads(wire& w, int n) {
  ASSERT_TRUE(w.waitFor([&] { return w.reads >= n; }));
}

// Everything sent on a capture stream so far has been handled: a thumbnail
// that matches no monitor (and goes nowhere) has been read after it.
void handled(wire& w) {
  int n;
  {
    std::lock_guard l(w.mu);
    n = w.reads + static_cast<int>(w.in.size()) + 1;
  }
  w.text(R"({"t":"thumb","w":1,"h":1,"gray":""})");
  waitReads(w, n);
}

// Sends "ping" and waits for the "pong": everything the reader got before
// has been handled.
void sync(rig& r, int n) {
  r.viewer->text(fmt::format(R"({{"t":"ping","n":{}}})", n));
  ASSERT_TRUE(r.viewer->waitFor([&] {
    for (auto& m : r.viewer->out)
      if (m.data == fmt::format(R"({{"t":"pong","n":{}}})", n)) return true;
    return false;
  }));
}

// The viewer asks for multi-stream framing and gets the switch.
void goMulti(rig& r) {
  r.viewer->text(R"({"t":"multi"})");
  ASSERT_TRUE(r.viewer->waitFor([&] {
    for (auto& m : r.viewer->out)
      if (m.data == R"({"t":"multi"})") return true;
    return false;
  }));
}

TEST(Accept, ViewOnlyInputRightAfterAcceptanceIsNeverInjected) {
  // The viewer floods input from before acceptance on; the flags must be in
  // place by the time the reader takes a message as accepted.
  for (int round = 0; round < 200; round++) {
    rig r;
    r.features["remote-view-only"] = true;  // the limit stays on
    r.start({}, false, false);
    for (int i = 0; i < 64; i++) r.viewer->text(R"({"t":"key","code":"KeyA","down":true})");
    ASSERT_TRUE(r.s->accept({.viewOnly = true, .noClip = false}));
    for (int i = 0; i < 64; i++) r.viewer->text(R"({"t":"down","b":0,"x":0.5,"y":0.5})");
    r.runner = std::jthread([&] { r.s->run(); });
    sync(r, round);
    ASSERT_EQ(r.input.seen(), std::vector<std::string>{}) << "round " << round;
  }
}

TEST(Accept, AcceptedAnnouncesFlagsAndEndedSessionRefuses) {
  rig r;
  r.start({.viewOnly = true, .noClip = true});
  EXPECT_EQ(r.viewer->written()[0].data, R"({"t":"accepted","viewOnly":true,"clipboard":false})");
  r.s->end();
  EXPECT_FALSE(r.s->accept({}));
}

TEST(Framing, SingleThenMultiStream) {
  rig r;
  r.start();
  auto s0 = r.capture(0);
  auto s1 = r.capture(1);
  ASSERT_TRUE(s1->waitFor([&] { return !s1->out.empty(); }));  // helpers start paused
  EXPECT_TRUE(s1->wroteText(R"({"t":"pause"})"));

  s0->text(R"({"t":"config","codec":"avc1.640033","width":1920,"height":1080})");
  s1->text(R"({"t":"config","codec":"avc1.640033","width":1280,"height":1024})");
  s0->send(msgKind::binary, frame(kFrameKey, "AU0"));
  s0->send(msgKind::binary, frame(kFrameAudio, "opus-before-on"));
  handled(*s0);
  handled(*s1);
  r.viewer->text(R"({"t":"audio","on":true})");
  sync(r, 1);
  s0->send(msgKind::binary, frame(kFrameAudio, "opus"));
  handled(*s0);

  goMulti(r);
  s0->text(R"({"t":"config","codec":"avc1.640033","width":1920,"height":1080})");
  s0->send(msgKind::binary, frame(kFrameDelta, "AU1"));
  s0->send(msgKind::binary, frame(kFrameAudio, "opus2"));
  s1->send(msgKind::binary, frame(kFrameKey, "paused"));  // inactive: dropped
  handled(*s0);
  handled(*s1);
  sync(r, 2);

  std::vector<std::string> want = {
      R"({"t":"accepted","viewOnly":false,"clipboard":true})",
      R"({"t":"config","codec":"avc1.640033","width":1920,"height":1080})",
      R"({"t":"pong","n":1})",
      R"({"t":"multi"})",
      R"({"t":"config","codec":"avc1.640033","width":1920,"height":1080,"s":0})",
      R"({"t":"pong","n":2})",
  };
  EXPECT_EQ(texts(*r.viewer), want);
  std::vector<std::string> wantFrames = {frame(kFrameKey, "AU0"), frame(kFrameAudio, "opus"),
                                         frame(kFrameDelta, std::string(1, '\0') + "AU1"), frame(kFrameAudio, "opus2")};
  EXPECT_EQ(frames(*r.viewer), wantFrames);
}

TEST(Sound, RecordedSoundEntersAsStreamZerosOwn) {
  rig r;
  std::mutex mu;
  std::condition_variable cv;
  bool told = false, ended = false;
  r.sound = [&](remoteSession& s) {
    s.soundConfig(48000, 2);
    s.passSound("before-on");  // the viewer hasn't asked for sound yet
    {
      std::lock_guard l(mu);
      told = true;
      cv.notify_all();
    }
    s.done().wait();
    std::lock_guard l(mu);
    ended = true;
  };
  r.start();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, kWait, [&] { return told; }));
  }
  r.viewer->text(R"({"t":"audio","on":true})");
  sync(r, 1);
  EXPECT_TRUE(r.s->soundWanted());
  r.s->passSound("opus1");
  goMulti(r);
  r.s->soundConfig(48000, 2);
  r.s->passSound("opus2");
  sync(r, 2);

  std::vector<std::string> want = {
      R"({"t":"accepted","viewOnly":false,"clipboard":true})",
      R"({"t":"audio-config","sampleRate":48000,"channels":2})",
      R"({"t":"pong","n":1})",
      R"({"t":"multi"})",
      R"({"t":"audio-config","sampleRate":48000,"channels":2,"s":0})",
      R"({"t":"pong","n":2})",
  };
  EXPECT_EQ(texts(*r.viewer), want);
  // No stream index on sound, in either framing.
  EXPECT_EQ(frames(*r.viewer), (std::vector<std::string>{frame(kFrameAudio, "opus1"), frame(kFrameAudio, "opus2")}));

  r.s->end();
  r.runner.join();
  std::lock_guard l(mu);
  EXPECT_TRUE(ended);
}

TEST(Sound, HookRunsForViewersOfOtherMachinesOnly) {
  for (bool self : {false, true}) {
    SCOPED_TRACE(self ? "self" : "other machine");
    rig r;
    std::atomic<int> calls{0};
    r.sound = [&](remoteSession&) { calls++; };
    r.start({}, self);
    sync(r, 1);
    r.s->end();
    r.runner.join();  // the session's tasks are over
    EXPECT_EQ(calls.load(), self ? 0 : 1);
  }
}

using ::vintrel::base::testing::eventually;

// Polls until a task waits for room in the viewer's queue.
void waitForRoomWaiter(rig& r) {
  ASSERT_TRUE(eventually([&] { return r.s->waitingForRoom() > 0; }));
}

// Fills the viewer's queue while its socket is stuck: the send loop takes
// the first frame and hangs writing it, the next ones fill the queue.
void fillQueue(rig& r, wire& s0) {
  r.viewer->hold(true);
  s0.send(msgKind::binary, frame(kFrameDelta, "D0"));
  ASSERT_TRUE(r.viewer->waitFor([&] { return r.viewer->blockedWriters == 1; }));
  for (int i = 1; i < 40; i++) s0.send(msgKind::binary, frame(kFrameDelta, "D" + std::to_string(i)));
  waitReads(s0, 40);
  ASSERT_TRUE(eventually([&] { return r.s->queued() == kOutCapacity; }));
}

TEST(Pressure, FullQueueDropsUntilKeyFrameAndAsksForOne) {
  rig r;
  r.start();
  auto s0 = r.capture(0);
  fillQueue(r, *s0);
  ASSERT_TRUE(s0->waitFor([&] {
    for (auto& m : s0->out)
      if (m.data == R"({"t":"keyframe"})") return true;
    return false;
  }));
  r.viewer->hold(false);
  ASSERT_TRUE(r.viewer->waitFor([&] { return r.viewer->out.size() >= 25; }));
  s0->send(msgKind::binary, frame(kFrameDelta, "late-delta"));
  s0->send(msgKind::binary, frame(kFrameKey, "next-key"));
  s0->send(msgKind::binary, frame(kFrameDelta, "after-key"));
  handled(*s0);
  sync(r, 1);
  auto got = frames(*r.viewer);
  ASSERT_GE(got.size(), 3u);
  std::vector<std::string> tail(got.end() - 2, got.end());
  EXPECT_EQ(tail, (std::vector<std::string>{frame(kFrameKey, "next-key"), frame(kFrameDelta, "after-key")}));
  for (auto& f : got) EXPECT_NE(f, frame(kFrameDelta, "late-delta"));
}

// While one task waits (for room in the viewer's queue, or for a stuck
// capture socket), stream 0's reader must go on taking frames: it is
// never held behind a lock that the waiting task keeps.
TEST(Pressure, CaptureReadersNeverWaitBehindAWaitingTask) {
  struct Case {
    const char* name;
    bool multiFirst;
    std::function<void(rig&, wire& s0, wire& s1)> wait;
  };
  const Case cases[] = {
      {"a stream message waits for room", true,
       [](rig& r, wire& s0, wire& s1) {
         fillQueue(r, s0);
         s1.text(R"({"t":"config","codec":"x"})");
         waitForRoomWaiter(r);
       }},
      {"the switch to multi-stream framing waits for room", false,
       [](rig& r, wire& s0, wire&) {
         fillQueue(r, s0);
         r.viewer->text(R"({"t":"multi"})");
         waitForRoomWaiter(r);
       }},
      {"a write to a stuck capture socket", false,
       [](rig& r, wire&, wire& s1) {
         s1.hold(true);
         r.viewer->text(R"({"t":"keyframe","s":1})");
         ASSERT_TRUE(r.viewer->waitFor([&] { return r.viewer->reads >= 1; }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.start();
    auto s0 = r.capture(0);
    auto s1 = r.capture(1);
    ASSERT_TRUE(s1->waitFor([&] { return !s1->out.empty(); }));
    if (c.multiFirst) {
      r.viewer->text(R"({"t":"multi"})");
      sync(r, 1);
    }
    c.wait(r, *s0, *s1);
    int before;
    {
      std::lock_guard l(s0->mu);
      before = s0->reads;
    }
    // The third frame is read only once the first two have been handled.
    s0->send(msgKind::binary, frame(kFrameKey, "A"));
    s0->send(msgKind::binary, frame(kFrameKey, "B"));
    s0->send(msgKind::binary, frame(kFrameKey, "C"));
    EXPECT_TRUE(s0->waitFor([&] { return s0->reads >= before + 3; })) << "stream 0's reader is stuck";
    r.viewer->hold(false);
    s1->hold(false);
  }
}

TEST(Clipboard, LimitsInUTF8BytesAndTheEscapedWorstCaseIsRead) {
  struct Case {
    const char* name;
    std::string text;
    bool applied;
  };
  std::string cjk;
  for (int i = 0; i < 21846; i++) cjk += "\xe6\xbc\xa2";  // 21846 characters, 65538 bytes
  const Case cases[] = {
      {"empty", "", false},
      {"65536 bytes", std::string(65536, 'a'), true},
      {"65537 bytes", std::string(65537, 'a'), false},
      {"fewer characters than the limit, more bytes", cjk, false},
      {"65536 control bytes, each escaped as six", std::string(65536, '\x01'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.start();
    json::Value v = json::Value::object();
    v["t"] = "clip";
    v["text"] = c.text;
    r.viewer->text(json::compact(v));
    sync(r, 1);
    EXPECT_FALSE(r.viewer->closed) << "the message ended the session";
    EXPECT_EQ(r.clipboard.sets().size(), c.applied ? 1u : 0u);
  }
}

TEST(Clipboard, LocalChangesGoOutButTheViewersTextIsNotEchoed) {
  rig r;
  r.clipboard.current = "start";
  r.start();
  r.viewer->text(R"({"t":"clip","text":"from viewer"})");
  sync(r, 1);
  // The clipboard watch, the reports, the local-use notices and the pings.
  ASSERT_TRUE(r.clock.waitForSleepers(4));
  r.clock.advance(1s);
  ASSERT_TRUE(r.clock.waitForSleepers(4));
  {
    std::lock_guard l(r.clipboard.mu);
    r.clipboard.current = "typed here";
  }
  r.clock.advance(1s);
  ASSERT_TRUE(r.viewer->waitFor([&] {
    for (auto& m : r.viewer->out)
      if (m.data == R"({"t":"clip","text":"typed here"})") return true;
    return false;
  }));
  EXPECT_FALSE(r.viewer->wroteText(R"({"t":"clip","text":"from viewer"})"));
  EXPECT_FALSE(r.viewer->wroteText(R"({"t":"clip","text":"start"})"));
}

TEST(InputGate, LocalUserFirst) {
  struct Case {
    const char* name;
    bool localNow;  // someone at this computer used it within 1.5 s
    const char* msg;
    const char* injected;  // nullptr: dropped
  };
  const Case cases[] = {
      {"move while local", true, R"({"t":"move","x":0.1,"y":0.1})", nullptr},
      {"click while local", true, R"({"t":"down","b":0})", nullptr},
      {"key press while local", true, R"({"t":"key","code":"KeyA","down":true})", nullptr},
      {"key release while local", true, R"({"t":"key","code":"KeyA","down":false})", "key KeyA up"},
      {"button release while local stays in place", true, R"({"t":"up","b":0})", "up 0 stay"},
      {"move once idle does not take over", false, R"({"t":"move","x":0.1,"y":0.1})", nullptr},
      {"click once idle takes over", false, R"({"t":"down","b":2})", "down 2"},
      {"key press once idle takes over", false, R"({"t":"key","code":"KeyB","down":true})", "key KeyB down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.start();
    r.input.local = true;  // the local user typed: the session yielded
    r.viewer->text(R"({"t":"move","x":0.5,"y":0.5})");
    sync(r, 0);
    r.input.local = c.localNow;
    r.viewer->text(c.msg);
    sync(r, 1);
    auto seen = r.input.seen();
    if (c.injected) {
      EXPECT_EQ(seen, std::vector<std::string>{c.injected});
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{});
    }
  }
}

TEST(Input, HeldKeysAndButtonsAreReleasedWhenTheViewerGoes) {
  rig r;
  r.start();
  r.viewer->text(R"({"t":"key","code":"ShiftLeft","down":true})");
  r.viewer->text(R"({"t":"down","b":0,"x":0.2,"y":0.2})");
  for (int i = 0; i < 32; i++) r.viewer->text(fmt::format(R"({{"t":"key","code":"K{}","down":true}})", i));
  sync(r, 1);
  ASSERT_EQ(r.input.seen().size(), 34u);
  {
    std::lock_guard l(r.viewer->mu);  // the viewer is gone
    r.viewer->closed = true;
    r.viewer->cv.notify_all();
  }
  ASSERT_TRUE(r.input.waitCount(34 + 33));
  auto seen = r.input.seen();
  std::vector<std::string> released(seen.begin() + 34, seen.end());
  EXPECT_NE(std::find(released.begin(), released.end(), "key ShiftLeft up"), released.end());
  EXPECT_NE(std::find(released.begin(), released.end(), "up 0 stay"), released.end());
  // Shift plus 31 more keys were remembered; the 32nd extra one was not.
  EXPECT_EQ(std::find(released.begin(), released.end(), "key K31 up"), released.end());
  EXPECT_EQ(released.size(), 33u);
}

// The session's own input (its input helper, the local watch) opens before
// the first event and closes only after the held keys were released
// through it; a viewer that is this machine opens none.
TEST(Input, SessionInputOpensFirstAndClosesAfterTheReleases) {
  struct Case {
    const char* name;
    bool self;
    bool accept;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"another machine", false, true, {"open id1", "key ShiftLeft down", "down 0", "key ShiftLeft up", "up 0 stay", "close id1"}},
      {"this machine", true, true, {}},
      {"never accepted", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.start({}, c.self, c.accept);
    r.viewer->text(R"({"t":"key","code":"ShiftLeft","down":true})");
    r.viewer->text(R"({"t":"down","b":0,"x":0.2,"y":0.2})");
    if (c.accept) sync(r, 1);
    r.s->end();
    if (r.runner.joinable()) r.runner.join();
    r.s.reset();  // a session never run closes on its way out
    EXPECT_EQ(r.input.seenOrder(), c.want);
  }
}

TEST(Input, ViewOnlyAndSelfInjectNothingButStillTalk) {
  for (bool self : {false, true}) {
    SCOPED_TRACE(self ? "self" : "view-only");
    rig r;
    r.features["remote-view-only"] = !self;
    r.start({.viewOnly = !self}, self);
    r.viewer->text(R"({"t":"key","code":"KeyA","down":true})");
    r.viewer->text(R"({"t":"clip","text":"hello"})");
    r.viewer->text(R"({"t":"windows"})");
    sync(r, 1);
    EXPECT_EQ(r.input.seen(), std::vector<std::string>{});
    EXPECT_EQ(r.clipboard.sets(), std::vector<std::string>{"hello"});
    EXPECT_TRUE(r.viewer->wroteText(R"({"t":"windows","list":[]})"));
  }
}

TEST(Pads, SlotsLengthsAndOneRefusal) {
  rig r;
  r.input.padFail = base::fail(base::Error("no virtual gamepad driver"));
  r.start();
  r.viewer->text(R"({"t":"pad","i":4,"p":[0,0,0,0,0,0,0]})");
  r.viewer->text(R"({"t":"pad","i":0,"p":[0,0,0,0,0,0]})");
  r.viewer->text(R"({"t":"pad","i":1})");
  r.viewer->text(R"({"t":"pad","i":0,"p":[1,0,0,0,0,0,0]})");
  r.viewer->text(R"({"t":"pad","i":0,"p":[2,0,0,0,0,0,0]})");
  sync(r, 1);
  EXPECT_EQ(r.input.padLog, (std::vector<std::string>{"unplug 1", "update 0", "update 0"}));
  int refusals = 0;
  for (auto& m : r.viewer->written())
    if (m.data == R"({"t":"pads","ok":false,"why":"no virtual gamepad driver"})") refusals++;
  EXPECT_EQ(refusals, 1);
}

// Where another process makes the controllers, it refuses after update()
// returned: the viewer is told that reason once, as for one refused at once.
TEST(Pads, ARefusalThatComesLaterReachesTheViewerOnce) {
  rig r;
  r.start();
  r.viewer->text(R"({"t":"pad","i":0,"p":[1,0,0,0,0,0,0]})");
  sync(r, 1);
  std::function<void(const base::Error&)> refused;
  {
    std::lock_guard l(r.input.mu);
    refused = r.input.refusedLater;
  }
  ASSERT_TRUE(refused);
  std::jthread helper([&] {
    refused(base::Error("controllers need the uinput driver on this computer"));
    refused(base::Error("couldn't add a controller: busy"));
  });
  const std::string told = R"({"t":"pads","ok":false,"why":"controllers need the uinput driver on this computer"})";
  EXPECT_TRUE(r.viewer->waitFor([&] {
    for (const auto& m : r.viewer->out)
      if (m.data == told) return true;
    return false;
  }));
  helper.join();
  r.viewer->text(R"({"t":"pad","i":0,"p":[2,0,0,0,0,0,0]})");
  sync(r, 2);
  int refusals = 0;
  for (auto& m : r.viewer->written()) refusals += m.data.find(R"("t":"pads")") != std::string::npos;
  EXPECT_EQ(refusals, 1);
}

TEST(Ending, ServiceLimitAndCaptureFailureCloseWithTheirReasons) {
  struct Case {
    const char* name;
    std::function<void(rig&)> cause;
    std::string closed;
    std::string event;  // "remote:ended" payload, "" for none
  };
  const Case cases[] = {
      {"time limit", [](rig& r) { r.reportAnswer = "limit"; },
       R"({"t":"closed","reason":"limit","message":"The session reached the time limit your network's admins set."})",
       R"("The session reached your network's time limit")"},
      {"admin", [](rig& r) { r.reportAnswer = "admin"; },
       R"({"t":"closed","reason":"admin","message":"An admin of the network ended the session."})",
       R"("An admin of your network ended the session")"},
      {"capture failed", [](rig& r) { r.s->captureFailed(); },
       R"({"t":"closed","reason":"capture","message":"The screen there couldn't be captured."})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    if (c.event != "") c.cause(r);
    r.start();
    if (c.event == "") c.cause(r);
    ASSERT_TRUE(r.viewer->waitClosed());
    EXPECT_EQ(r.viewer->written().back().data, c.closed);
    r.runner.join();
    std::lock_guard l(r.mu);
    if (c.event != "") {
      ASSERT_FALSE(r.events.empty());
      EXPECT_EQ(r.events[0], std::make_pair(std::string("remote:ended"), c.event));
      EXPECT_EQ(r.reports.back(), "off");
    }
  }
}

TEST(Capture, RequestCheck) {
  struct Case {
    const char* name;
    std::string query;
    std::string current;
    captureVerdict want;
  };
  const std::string tok = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"main window, no screen", "token=" + tok + "&id=s1", "s1", {0, "", 0}},
      {"helper", "token=" + tok + "&id=s1&screen=3", "s1", {0, "", 3}},
      {"not a number", "token=" + tok + "&id=s1&screen=x", "s1", {0, "", 0}},
      {"too high", "token=" + tok + "&id=s1&screen=17", "s1", {0, "", 17}},
      {"negative", "token=" + tok + "&id=s1&screen=-1", "s1", {0, "", -1}},
      {"wrong token", "token=" + tok.substr(1) + "0&id=s1", "s1", {403, "bad token", 0}},
      {"short token", "token=0123&id=s1", "s1", {403, "bad token", 0}},
      {"no token", "id=s1", "s1", {403, "bad token", 0}},
      {"old session", "token=" + tok + "&id=s0", "s1", {409, "no session", 0}},
      {"no session", "token=" + tok + "&id=s1", "", {409, "no session", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = checkCapture(tok, c.query, c.current);
    EXPECT_EQ(v.status, c.want.status);
    EXPECT_EQ(v.body, c.want.body);
    EXPECT_EQ(v.index, c.want.index);
  }
}

// A stream's socket stays the one that came first: a later connection for
// the same index (someone else who learnt the address) is closed, and what
// it sends never reaches the viewer.
TEST(Capture, OutOfRangeClosedAndASecondConnectionForAStreamRefused) {
  rig r;
  r.start();
  auto bad = r.capture(17);
  EXPECT_TRUE(bad->waitClosed());
  auto first = r.capture(0);
  handled(*first);
  auto second = r.capture(0);
  EXPECT_TRUE(second->waitClosed());
  second->send(msgKind::binary, frame(kFrameKey, "fake"));
  first->send(msgKind::binary, frame(kFrameKey, "real"));
  handled(*first);
  sync(r, 1);
  EXPECT_EQ(frames(*r.viewer), std::vector<std::string>{frame(kFrameKey, "real")});
  EXPECT_TRUE(r.s->hasStream(0));
}

// A stream is held from the moment its socket's upgrade is answered: a
// second socket that comes before the first is served is refused too; a
// claim whose socket never came gives the stream back.
TEST(Capture, AClaimHoldsTheStreamUntilItsSocketIsServed) {
  rig r;
  r.start();
  auto claim = r.s->claimStream(0);
  ASSERT_TRUE(claim);
  EXPECT_FALSE(r.s->claimStream(0)) << "a second socket while the first is still upgrading";
  EXPECT_TRUE(r.s->claimStream(1)) << "another stream is free";
  auto first = r.capture(0);
  handled(*first);
  claim.reset();
  EXPECT_TRUE(r.s->hasStream(0));
  EXPECT_FALSE(r.s->claimStream(0)) << "the served socket holds it";

  auto unused = r.s->claimStream(2);
  ASSERT_TRUE(unused);
  unused.reset();  // its upgrade failed: the stream is free again
  EXPECT_TRUE(r.s->claimStream(2));
}

TEST(Capture, StreamsConnectingAfterTheQualityChoiceLearnIt) {
  const std::string smooth = R"({"t":"quality","smooth":true})";
  struct tc {
    int index;
    std::vector<std::string> want;
  };
  for (const auto& c : {tc{0, {smooth}}, tc{1, {R"({"t":"pause"})", smooth}}}) {
    rig r;
    r.start();
    r.viewer->text(smooth);
    sync(r, 1);
    auto w = r.capture(c.index);
    handled(*w);
    EXPECT_EQ(texts(*w), c.want) << "stream " << c.index;
  }
}

TEST(Capture, ThumbRerunsTheViewOnlyWhenTheMonitorChanges) {
  rig r;
  std::atomic<int> resolved{0};
  auto d = r.deps();
  r.s = remoteSession::start({{"id1", "v", "v.ts.net", "linux", false}, false},
                             std::make_unique<fakeChannel>(r.viewer), [&] {
                               d.resolveView = [&](remoteSession&) {
                                 std::lock_guard l(r.viewer->mu);
                                 resolved++;
                                 r.viewer->cv.notify_all();
                               };
                               return d;
                             }());
  ASSERT_TRUE(r.s->accept({}));
  r.runner = std::jthread([&] { r.s->run(); });
  r.viewer->text(R"({"t":"multi"})");
  auto s0 = r.capture(0);
  r.screens.setMatch(screenRect{0, 0, 1920, 1080});
  std::string thumb = R"({"t":"thumb","w":1,"h":1,"gray":")" + base::base64Encode(std::string_view("\x10")) + "\"}";
  ASSERT_TRUE(r.viewer->waitFor([&] { return resolved.load() >= 1; }));  // "multi" resolves once
  const int afterMulti = 1;
  s0->text(thumb);
  s0->text(thumb);
  waitReads(*s0, 2);
  ASSERT_TRUE(r.viewer->waitFor([&] { return resolved.load() >= afterMulti + 1; }));
  // Both were matched against the first monitor before it changes.
  ASSERT_TRUE(eventually([&] { return r.screens.matched() >= 2; }));
  r.screens.setMatch(screenRect{1920, 0, 1920, 1080});
  s0->text(thumb);
  waitReads(*s0, 3);
  ASSERT_TRUE(r.viewer->waitFor([&] { return resolved.load() >= afterMulti + 2; }));
  sync(r, 1);
  EXPECT_EQ(resolved.load(), afterMulti + 2);
  EXPECT_EQ(r.s->inputRect(0), (screenRect{1920, 0, 1920, 1080}));
  for (auto& m : r.viewer->written()) EXPECT_EQ(m.data.find("thumb"), std::string::npos);
}

// A viewer that sends choice after choice while the view is being applied
// gets the latest one applied, once: no task (thread) per message queues
// up behind the one at work.
TEST(View, ChoicesWhileTheViewIsAppliedCoalesce) {
  rig r;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::vector<int> applied;  // the selection each resolution saw
  auto d = r.deps();
  d.resolveView = [&](remoteSession& s) {
    std::unique_lock l(gateMu);
    applied.push_back(s.selection());
    gateCv.notify_all();
    gateCv.wait(l, [&] { return open; });
  };
  r.s = remoteSession::start({{"id1", "v", "v.ts.net", "linux", false}, false}, std::make_unique<fakeChannel>(r.viewer),
                             d);
  ASSERT_TRUE(r.s->accept({}));
  r.runner = std::jthread([&] { r.s->run(); });
  r.viewer->text(R"({"t":"multi"})");
  {
    std::unique_lock l(gateMu);
    ASSERT_TRUE(gateCv.wait_for(l, kWait, [&] { return !applied.empty(); })) << "multi applies the view";
  }
  constexpr int kChoices = 2000;
  for (int i = 0; i < kChoices; i++) r.viewer->text(fmt::format(R"({{"t":"screen","i":{}}})", i % 3));
  r.viewer->text(R"({"t":"screen","i":-1})");
  sync(r, 1);  // every choice has been read
  {
    std::lock_guard l(gateMu);
    open = true;
    gateCv.notify_all();
  }
  std::unique_lock l(gateMu);
  ASSERT_TRUE(gateCv.wait_for(l, kWait, [&] { return applied.size() >= 2 && applied.back() == -1; }))
      << "the latest choice is applied; resolutions so far: " << applied.size();
  l.unlock();
  sync(r, 2);
  l.lock();
  EXPECT_EQ(applied.size(), 2u) << "one resolution at work, then one with the latest choice";
}

}  // namespace
}  // namespace vintrel::remotedesk
