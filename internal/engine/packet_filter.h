// The map's packet filter and flow log as the engine hands them to the
// filter layer of its packet chain (package filter): rules read from the
// map's texts, and counted periods written as the request's flow report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/engine_records.h"
#include "filter/flow_counter.h"
#include "filter/rules.h"

namespace vintrel::engine {

// The rules of the map's filter that can be used, in map order: a rule with
// an unknown protocol (upper case included) is dropped, prefixes that don't
// parse are skipped, and a rule left without a source or a destination is
// dropped. Nothing is logged.
std::vector<filter::compiledRule> compileFilter(const client::PacketFilter& f);

// "icmp", "tcp", "udp", or the protocol number in decimal.
std::string protoName(uint8_t proto);

// A counted period as the map request's `flows`.
client::FlowReport flowReport(const filter::flowPeriod& p);

}  // namespace vintrel::engine
