// Test maps for the benchmarks: n peers, each with an endpoint and a disco
// key; every tenth peer offers a subnet route. salt moves every endpoint.
#pragma once

#include <string>
#include <vector>

#include "base/codec.h"
#include "client/map_records.h"

namespace vintrel::bench {

inline client::mapResponse bigMap(int n, int salt = 0) {
  client::mapResponse m;
  m.self.ipv4 = "100.64.0.1";
  m.self.nodeKey = base::base64Encode(std::vector<uint8_t>(32, 0xee));
  for (int i = 0; i < n; ++i) {
    client::Peer p;
    std::vector<uint8_t> k(32, 0);
    k[0] = static_cast<uint8_t>(i);
    k[1] = static_cast<uint8_t>(i >> 8);
    k[2] = 1;
    p.nodeKey = base::base64Encode(k);
    k[3] = 2;
    p.discoKey = base::base64Encode(k);
    p.name = "peer" + std::to_string(i);
    p.ipv4 = fmt::format("100.64.{}.{}", 1 + i / 250, 1 + i % 250);
    p.endpoints = {fmt::format("198.18.{}.{}:{}", i / 250, 1 + i % 250, 41642 + salt)};
    p.online = true;
    if (i % 10 == 0) p.routes = {fmt::format("10.{}.{}.0/24", i / 250, i % 250)};
    m.peers.push_back(std::move(p));
  }
  return m;
}

}  // namespace vintrel::bench
