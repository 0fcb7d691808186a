// A layer of a packet chain over a device: it wraps the device below and
// hands every operation but read and write down unchanged.
#pragma once

#include <memory>

#include "wireguard/tun/tun.h"

namespace vintrel::wireguard::tun {

class layer : public Device {
 public:
  explicit layer(std::shared_ptr<Device> inner) : inner_(std::move(inner)) {}

  // Reads go down and come back through afterRead, waiting or not.
  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    return afterRead(inner_->read(bufs, sizes, offset), bufs, sizes, offset);
  }
  bool pollable() const override { return inner_->pollable(); }
  base::Result<size_t> tryRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               size_t offset) override {
    return afterRead(inner_->tryRead(bufs, sizes, offset), bufs, sizes, offset);
  }
  base::Status waitReadable(std::chrono::steady_clock::time_point until) override {
    return inner_->waitReadable(until);
  }

  size_t batchSize() const override { return inner_->batchSize(); }
  base::Result<int> mtu() override { return inner_->mtu(); }
  base::Result<std::string> name() override { return inner_->name(); }
  base::Queue<uint32_t>& events() override { return inner_->events(); }
  base::Status close() override { return inner_->close(); }

 protected:
  // What the layer does to a batch read from below (r: its result).
  virtual base::Result<size_t> afterRead(base::Result<size_t> r, std::span<const std::span<uint8_t>>,
                                         std::span<size_t>, size_t) {
    return r;
  }
  std::shared_ptr<Device> inner_;
};

}  // namespace vintrel::wireguard::tun
