// A layer of the engine's packet chain: it wraps the device below and hands
// every operation but read and write down unchanged.
#pragma once

#include <memory>

#include "wireguard/tun/tun.h"

namespace vintrel::filter {

class layer : public wireguard::tun::Device {
 public:
  explicit layer(std::shared_ptr<wireguard::tun::Device> inner) : inner_(std::move(inner)) {}

  size_t batchSize() const override { return inner_->batchSize(); }
  base::Result<int> mtu() override { return inner_->mtu(); }
  base::Result<std::string> name() override { return inner_->name(); }
  base::Queue<uint32_t>& events() override { return inner_->events(); }
  base::Status close() override { return inner_->close(); }

 protected:
  std::shared_ptr<wireguard::tun::Device> inner_;
};

}  // namespace vintrel::filter
