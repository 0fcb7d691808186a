#include "wireguard/conn/udp_send.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/loopback.h"

namespace vintrel::wireguard::conn {
namespace {

// Datagrams of the given sizes, each tagged with its index in its first byte.
struct Batch {
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<const uint8_t>> bufs;
  explicit Batch(const std::vector<size_t>& sizes) {
    for (size_t i = 0; i < sizes.size(); ++i) store.emplace_back(sizes[i], static_cast<uint8_t>(i));
    for (auto& d : store) bufs.emplace_back(d);
  }
};

sockaddr_in destination(uint16_t port) { return base::testing::loopbackAddr(port); }

// The segment size a message carries, 0 when it is a single datagram.
int segmentOf(msghdr& h) {
  if (h.msg_controllen == 0) return 0;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  if (!c || c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_SEGMENT) return -1;
  uint16_t seg;
  std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
  return seg;
}

std::vector<size_t> repeat(size_t n, size_t size, std::vector<size_t> tail = {}) {
  std::vector<size_t> v(n, size);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

struct Msg {
  size_t datagrams;
  int segment;  // 0: a single datagram, no segment size
  bool operator==(const Msg&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Msg& r) { return o << "{" << r.datagrams << "," << r.segment << "}"; }

TEST(PlanSend, GroupsRunsWithinTheKernelLimits) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool segment;
    std::vector<Msg> want;
  };
  const Case cases[] = {
      {"equal sizes", repeat(5, 1000), true, {{5, 1000}}},
      {"shorter last", {1000, 1000, 500}, true, {{3, 1000}}},
      {"a shorter one closes the run", {1000, 500, 1000, 1000}, true, {{2, 1000}, {2, 1000}}},
      {"a longer one starts a run", {500, 1000, 1000}, true, {{1, 0}, {2, 1000}}},
      {"two shorter in a row", {1000, 500, 500}, true, {{2, 1000}, {1, 0}}},
      {"segment count limit", repeat(70, 100), true, {{64, 100}, {6, 100}}},
      {"byte limit", repeat(50, 1400), true, {{46, 1400}, {4, 1400}}},
      {"shorter last over the byte limit", repeat(46, 1400, {700}), true, {{46, 1400}, {1, 0}}},
      {"shorter last at the segment limit", repeat(64, 100, {50}), true, {{64, 100}, {1, 0}}},
      {"empty datagrams go alone", {100, 100, 0, 0}, true, {{2, 100}, {1, 0}, {1, 0}}},
      {"datagrams over the byte limit go alone", {65100, 65100}, true, {{1, 0}, {1, 0}}},
      {"without segmentation", repeat(3, 1000), false, {{1, 0}, {1, 0}, {1, 0}}},
      {"one plan holds a batch", repeat(200, 10), false, std::vector<Msg>(kSendBatch, Msg{1, 0})},
  };
  auto to = destination(51820);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b(c.sizes);
    SendScratch s;
    auto plan = planSend(b.bufs, reinterpret_cast<const sockaddr*>(&to), sizeof to, c.segment, s);
    std::vector<Msg> got;
    size_t next = 0;
    for (size_t m = 0; m < plan.messages; ++m) {
      auto& h = s.msgs[m].msg_hdr;
      EXPECT_EQ(h.msg_name, &to);
      EXPECT_EQ(h.msg_namelen, sizeof to);
      got.push_back({h.msg_iovlen, segmentOf(h)});
      for (size_t k = 0; k < h.msg_iovlen; ++k, ++next) {
        EXPECT_EQ(h.msg_iov[k].iov_base, b.bufs[next].data()) << "datagram " << next << " in place and in order";
        EXPECT_EQ(h.msg_iov[k].iov_len, b.bufs[next].size());
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(plan.datagrams, next);
  }
}

// Scratch used for one destination and then another: each plan's messages
// carry their own destination and no control left from the run before.
TEST(PlanSend, ReusedScratchKeepsNothingOfTheLastPlan) {
  auto a = destination(1000), b = destination(2000);
  Batch runs(repeat(4, 1000)), singles({1000, 1000});
  SendScratch s;
  planSend(runs.bufs, reinterpret_cast<const sockaddr*>(&a), sizeof a, true, s);
  ASSERT_EQ(segmentOf(s.msgs[0].msg_hdr), 1000);
  auto plan = planSend(singles.bufs, reinterpret_cast<const sockaddr*>(&b), sizeof b, false, s);
  ASSERT_EQ(plan.messages, 2u);
  for (size_t m = 0; m < plan.messages; ++m) {
    EXPECT_EQ(s.msgs[m].msg_hdr.msg_name, &b);
    EXPECT_EQ(s.msgs[m].msg_hdr.msg_control, nullptr);
    EXPECT_EQ(s.msgs[m].msg_hdr.msg_controllen, 0u);
  }
}

// A socket that answers each sendmmsg from a script: a number of messages
// it takes, or -errno; once the script runs out it takes everything.
struct FakeSocket {
  std::deque<int> script;
  bool writable = false;
  std::vector<int> sent;          // datagram tags, in the order they left
  std::vector<Msg> messages;      // as they left
  int waits = 0;
  SendOps ops{[this](int, mmsghdr* msgs, unsigned n) { return take(msgs, n); },
              [this](int) {
                ++waits;
                return writable;
              }};

  int take(mmsghdr* msgs, unsigned n) {
    int r = static_cast<int>(n);
    if (!script.empty()) {
      r = script.front();
      script.pop_front();
    }
    if (r < 0) {
      errno = -r;
      return -1;
    }
    r = std::min(r, static_cast<int>(n));
    for (int m = 0; m < r; ++m) {
      auto& h = msgs[m].msg_hdr;
      messages.push_back({h.msg_iovlen, segmentOf(h)});
      for (size_t k = 0; k < h.msg_iovlen; ++k) sent.push_back(static_cast<const uint8_t*>(h.msg_iov[k].iov_base)[0]);
    }
    return r;
  }
};

// The two transports' policies: the plain transport waits out a full
// buffer and reports other errors; the magic socket waits once and drops.
const SendPolicy kReport{};
const std::atomic<bool> kOpen{false}, kClosed{true};
const SendPolicy kDrop{.noBufsIsFull = true, .invalidIsNoSegment = true, .dropFailed = true, .closed = &kOpen};
const SendPolicy kDropClosed{.noBufsIsFull = true, .invalidIsNoSegment = true, .dropFailed = true, .closed = &kClosed};

TEST(SendBatch, PolicyDecidesWhatAFailedMessageDoes) {
  // Runs: {0,1,2} of 1000 (the last 500), {3,4} of 800; plainly five messages.
  const std::vector<size_t> sizes{1000, 1000, 500, 800, 800};
  const std::vector<int> all{0, 1, 2, 3, 4};
  struct Case {
    const char* name;
    const SendPolicy* policy;
    bool segment;
    std::deque<int> script;
    bool writable;
    std::vector<int> wantSent;
    std::string wantError;  // empty: the send succeeds
    bool wantSegmentAfter;
    int wantWaits;
  };
  const Case cases[] = {
      {"everything at once", &kReport, true, {}, false, all, "", true, 0},
      {"partial sends go on from where they stopped", &kReport, false, {2, 1, 2}, false, all, "", false, 0},
      {"interrupted call tried again", &kDrop, true, {-EINTR}, false, all, "", true, 0},
      {"full buffer waited out however long", &kReport, true, {-EAGAIN, -EAGAIN, -EAGAIN}, false, all, "", true, 3},
      {"full buffer waited for once", &kDrop, true, {-EAGAIN}, true, all, "", true, 1},
      {"full buffer after the wait: the run is dropped", &kDrop, true, {-EAGAIN}, false, {3, 4}, "", true, 1},
      {"full buffer when closed: dropped without a wait", &kDropClosed, false, {-EAGAIN}, true, {1, 2, 3, 4}, "",
       false, 0},
      {"no buffers reported", &kReport, false, {1, -ENOBUFS}, true, {0}, "udp: send", false, 0},
      {"no buffers waited for", &kDrop, false, {1, -ENOBUFS}, true, all, "", false, 1},
      {"device cannot segment: the failed run goes plainly", &kReport, true, {1, -EIO}, false, all, "", false, 0},
      {"device cannot segment, magic socket", &kDrop, true, {1, -EIO}, false, all, "", false, 0},
      {"invalid with segments reported", &kReport, true, {1, -EINVAL}, false, {0, 1, 2}, "udp: send", true, 0},
      {"invalid with segments: plain from then on", &kDrop, true, {-EOPNOTSUPP}, false, all, "", false, 0},
      {"input/output error without segments reported", &kReport, false, {-EIO}, false, {}, "udp: send", false, 0},
      {"input/output error without segments dropped", &kDrop, false, {-EIO}, false, {1, 2, 3, 4}, "", false, 0},
      {"other errors end the send", &kReport, false, {2, -EPERM}, false, {0, 1}, "udp: send", false, 0},
      {"other errors drop one message", &kDrop, true, {-EPERM}, false, {3, 4}, "", true, 0},
  };
  auto to = destination(51820);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b(sizes);
    FakeSocket sock{.script = c.script, .writable = c.writable};
    std::atomic<bool> segment{c.segment};
    auto st = sendBatch(3, b.bufs, reinterpret_cast<const sockaddr*>(&to), sizeof to, segment, *c.policy, sock.ops);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.wantError), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(sock.sent, c.wantSent) << "each datagram once, in order";
    EXPECT_EQ(segment.load(), c.wantSegmentAfter);
    EXPECT_EQ(sock.waits, c.wantWaits);
  }
}

// After the device refused segments the runs left go as single datagrams,
// in later batches too.
TEST(SendBatch, RefusedSegmentsStayOff) {
  auto to = destination(51820);
  std::atomic<bool> segment{true};
  FakeSocket sock{.script = {-EIO}};
  Batch b(repeat(3, 1000));
  ASSERT_TRUE(sendBatch(3, b.bufs, reinterpret_cast<const sockaddr*>(&to), sizeof to, segment, kReport, sock.ops));
  ASSERT_TRUE(sendBatch(3, b.bufs, reinterpret_cast<const sockaddr*>(&to), sizeof to, segment, kReport, sock.ops));
  EXPECT_EQ(sock.messages, std::vector<Msg>(6, Msg{1, 0}));
  EXPECT_EQ(sock.sent, (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

// A batch longer than one plan goes out whole, in order, in segmented runs.
TEST(SendBatch, LongBatchesGoInSeveralPlans) {
  auto to = destination(51820);
  std::atomic<bool> segment{true};
  FakeSocket sock;
  Batch b(repeat(300, 100));
  ASSERT_TRUE(sendBatch(3, b.bufs, reinterpret_cast<const sockaddr*>(&to), sizeof to, segment, kReport, sock.ops));
  ASSERT_EQ(sock.sent.size(), 300u);
  for (size_t i = 0; i < sock.sent.size(); ++i) ASSERT_EQ(sock.sent[i], static_cast<uint8_t>(i)) << i;
  for (const auto& m : sock.messages) EXPECT_EQ(m.segment, 100);
}

}  // namespace
}  // namespace vintrel::wireguard::conn
