#include "wireguard/conn/udp.h"

#include <thread>

#include <gtest/gtest.h>

namespace vintrel::wireguard::conn {
namespace {

struct Receiver {
  std::vector<std::vector<uint8_t>> store = std::vector<std::vector<uint8_t>>(128, std::vector<uint8_t>(65536));
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes = std::vector<size_t>(128);
  std::vector<EndpointPtr> eps = std::vector<EndpointPtr>(128);
  Receiver() {
    for (auto& s : store) bufs.emplace_back(s);
  }
};

// Datagrams of one send batch (equal sizes and a shorter last one, as UDP
// segmentation groups them) arrive whole, in order, with one shared source.
TEST(UDPBind, BatchesArriveInOrder) {
  for (bool offload : {true, false}) {
    auto b = newUDPBind(UDPOptions{offload, offload});
    auto opened = b->open(0);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_NE(opened->port, 0);
    auto ep = b->parseEndpoint(fmt::format("127.0.0.1:{}", opened->port));
    ASSERT_TRUE(ep);
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < 100; i++) msgs.emplace_back(i == 99 ? 500 : 1000, static_cast<uint8_t>(i));
    std::vector<std::span<const uint8_t>> spans(msgs.begin(), msgs.end());
    ASSERT_TRUE(b->send(spans, **ep));

    Receiver r;
    size_t got = 0;
    Endpoint* source = nullptr;
    while (got < msgs.size()) {
      auto n = opened->receivers[0](r.bufs, r.sizes, r.eps);
      ASSERT_TRUE(n);
      for (size_t i = 0; i < *n; i++, got++) {
        ASSERT_EQ(r.sizes[i], msgs[got].size()) << got;
        ASSERT_EQ(r.store[i][0], static_cast<uint8_t>(got));
        EXPECT_EQ(r.eps[i]->dstToString(), fmt::format("127.0.0.1:{}", opened->port));
        if (!source) source = r.eps[i].get();
        EXPECT_EQ(r.eps[i].get(), source) << "one endpoint object per source";
      }
    }
    ASSERT_TRUE(b->close());
  }
}

// The receive without waiting shares its state with the waiting one: taken
// in turns, a coalesced batch comes out whole and in order; the wait ends
// with the transport.
TEST(UDPBind, ReceiveWithoutWaitingSharesTheSocketInOrder) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "with offloads" : "plain");
    auto b = newUDPBind(UDPOptions{offload, offload});
    auto opened = b->open(0);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(opened->tryReceivers.size(), opened->receivers.size());
    ASSERT_EQ(opened->waiters.size(), opened->receivers.size());
    Receiver r;
    auto none = opened->tryReceivers[0](r.bufs, r.sizes, r.eps);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u) << "nothing sent yet";

    auto ep = b->parseEndpoint(fmt::format("127.0.0.1:{}", opened->port));
    ASSERT_TRUE(ep);
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < 60; i++) msgs.emplace_back(1200, static_cast<uint8_t>(i));
    std::vector<std::span<const uint8_t>> spans(msgs.begin(), msgs.end());
    ASSERT_TRUE(b->send(spans, **ep));
    ASSERT_TRUE(opened->waiters[0](kWaitForever));

    // Small batches, so a coalesced read is taken out over several calls.
    std::span<const std::span<uint8_t>> few(r.bufs.data(), 7);
    size_t got = 0;
    for (int turn = 0; got < msgs.size() && turn < 1000; turn++) {
      auto fn = turn % 2 ? opened->tryReceivers[0] : opened->receivers[0];
      if (turn % 2 == 0) ASSERT_TRUE(opened->waiters[0](kWaitForever));
      auto n = fn(few, r.sizes, r.eps);
      ASSERT_TRUE(n);
      for (size_t i = 0; i < *n; i++, got++) {
        ASSERT_EQ(r.sizes[i], msgs[got].size()) << got;
        ASSERT_EQ(r.store[i][0], static_cast<uint8_t>(got));
      }
    }
    EXPECT_EQ(got, msgs.size());
    ASSERT_TRUE(b->close());
    EXPECT_FALSE(opened->waiters[0](kWaitForever)) << "the wait ends with the transport";
  }
}

// Batches that fit no segmented run still arrive whole: datagrams too large
// to share a message, an empty one after a run. A marker sent after each
// batch shows when all of it is in.
TEST(UDPBind, BatchesThatFitNoRunArriveWhole) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"over the segmented byte limit", {65100, 65100, 1000}},
      {"empty after a run", {100, 100, 0}},
  };
  auto sender = newUDPBind(UDPOptions{true, true});
  auto receiver = newUDPBind(UDPOptions{false, false});
  auto out = sender->open(0);
  auto in = receiver->open(0);
  ASSERT_TRUE(out && in);
  auto ep = sender->parseEndpoint(fmt::format("127.0.0.1:{}", in->port));
  ASSERT_TRUE(ep);
  constexpr size_t kMarker = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> msgs;
    for (size_t i = 0; i < c.sizes.size(); i++) msgs.emplace_back(c.sizes[i], static_cast<uint8_t>(i));
    std::vector<std::span<const uint8_t>> spans(msgs.begin(), msgs.end());
    ASSERT_TRUE(sender->send(spans, **ep));
    std::vector<uint8_t> marker(kMarker, 0xee);
    std::span<const uint8_t> one[] = {marker};
    ASSERT_TRUE(sender->send(one, **ep));

    Receiver r;
    std::vector<size_t> got;
    for (bool end = false; !end;) {
      auto n = in->receivers[0](r.bufs, r.sizes, r.eps);
      ASSERT_TRUE(n);
      for (size_t i = 0; i < *n && !end; i++) {
        end = r.sizes[i] == kMarker && r.store[i][0] == 0xee;
        if (!end) got.push_back(r.sizes[i]);
      }
    }
    EXPECT_EQ(got, c.sizes);
  }
}

TEST(UDPBind, CloseEndsBlockedReceiveAndAllowsReopen) {
  auto b = newUDPBind();
  auto opened = b->open(0);
  ASSERT_TRUE(opened);
  std::vector<base::Result<size_t>> results;
  std::vector<std::thread> ts;
  std::mutex mu;
  for (auto& fn : opened->receivers)
    ts.emplace_back([&, fn] {
      Receiver r;
      auto res = fn(r.bufs, r.sizes, r.eps);
      std::lock_guard l(mu);
      results.push_back(res);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(b->close());
  for (auto& t : ts) t.join();
  for (auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrClosed));
  }
  // The sockets go with the last function of the open.
  uint16_t port = opened->port;
  opened->receivers.clear();
  opened->tryReceivers.clear();
  opened->waiters.clear();
  auto again = b->open(port);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->port, port);
  EXPECT_FALSE(b->open(0)) << "a second open without close";
}

TEST(UDPBind, ParseEndpointTable) {
  auto b = newUDPBind();
  struct Case {
    const char* text;
    const char* want;  // null: an error
  };
  const Case cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"}, {"[2001:db8::1]:5", "[2001:db8::1]:5"},
      {"[::ffff:192.0.2.1]:7", "192.0.2.1:7"}, {"192.0.2.1", nullptr},
      {"2001:db8::1:5", nullptr},             {"host.example:5", nullptr},
      {"192.0.2.1:65536", nullptr},           {"192.0.2.1:", nullptr},
      {"[192.0.2.1]:5", nullptr},             {"", nullptr},
  };
  for (const auto& c : cases) {
    auto ep = b->parseEndpoint(c.text);
    EXPECT_EQ(ep.has_value(), c.want != nullptr) << c.text;
    if (ep && c.want) {
      EXPECT_EQ((*ep)->dstToString(), c.want);
    }
  }
  auto ep = b->parseEndpoint("192.0.2.1:258");
  ASSERT_TRUE(ep);
  EXPECT_EQ((*ep)->dstToBytes(), std::string("\xc0\x00\x02\x01\x02\x01", 6));
}

}  // namespace
}  // namespace vintrel::wireguard::conn
