// A data-path thread's buffers for batches of either direction: each slot
// holds a pool element between reads, so reads allocate nothing.
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "wireguard/device/device.h"

namespace vintrel::wireguard::device {

// One peer's packets of a TUN batch.
struct OutGroup {
  Peer* peer = nullptr;
  size_t n = 0;
  Element* elems[kMaxBatch];
};

// One keypair's datagrams of a transport batch.
struct InGroup {
  uint32_t index = 0;
  KeypairPtr keypair;
  std::shared_ptr<Peer> peer;
  size_t n = 0;
  Element* elems[kMaxBatch];
};

template <class G>
struct Scratch {
  Scratch(Device& d, size_t batch, size_t room)
      : dev(d), bs(std::max<size_t>(1, std::min(kMaxBatch, batch))), room(room), elems(bs), bufs(bs), sizes(bs),
        groups(bs) {
    dev.elements.get(elems);
    for (size_t i = 0; i < bs; i++) bufs[i] = std::span<uint8_t>(elems[i]->buf, room);
  }
  ~Scratch() { dev.elements.put(elems); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // The buffers to read into. They follow the slots as refill() fills
  // them, so a look that finds nothing touches no element: walking every
  // slot's element on each look cost a cache miss per slot.
  std::span<const std::span<uint8_t>> prepare() const { return bufs; }
  // Gives the slots among the first n whose elements were taken fresh ones.
  void refill(size_t n) {
    uint16_t taken[kMaxBatch];
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
      if (!elems[i]) taken[k++] = static_cast<uint16_t>(i);
    if (k == 0) return;
    dev.elements.refill(std::span<Element*>(elems.data(), n));
    for (size_t j = 0; j < k; j++) bufs[taken[j]] = std::span<uint8_t>(elems[taken[j]]->buf, room);
  }
  Device& dev;
  const size_t bs, room;
  std::vector<Element*> elems;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  std::vector<G> groups;
};

struct OutScratch : Scratch<OutGroup> {
  explicit OutScratch(Device& d)
      : Scratch(d, d.tunDev->batchSize(), kBufferSize - kPaddingMultiple - noise::kTagSize), refs(bs) {}
  std::vector<std::shared_ptr<Peer>> refs;
};

struct InScratch : Scratch<InGroup> {
  explicit InScratch(Device& d) : Scratch(d, d.bind->batchSize(), kBufferSize), eps(bs) {}
  std::vector<conn::EndpointPtr> eps;
};

}  // namespace vintrel::wireguard::device
