// The development STUN server: answers binding requests with the sender's
// address (XOR-MAPPED-ADDRESS), on one or several UDP addresses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace vintrel::devserver {

class StunServer {
 public:
  // Listens on every "ip:port" given (port 0 picks one).
  static base::Result<std::unique_ptr<StunServer>> start(const std::vector<std::string>& listen,
                                                         base::Logger log = {});
  ~StunServer();
  // The addresses really bound, as "ip:port", in the order given.
  std::vector<std::string> addresses() const;
  // Binding requests answered so far.
  uint64_t answered() const;

  struct Impl;

 private:
  explicit StunServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vintrel::devserver
