#include "wireguard/device/pools.h"

#include <algorithm>
#include <cstdlib>

namespace vintrel::wireguard::device {

ElementPool::~ElementPool() {
  for (Element* e : all_) {
    std::free(e->buf);
    delete e;
  }
}

Element* ElementPool::takeLocked() {
  Element* e;
  if (!free_.empty()) {
    e = free_.back();
    free_.pop_back();
  } else {
    e = new Element;
    e->buf = static_cast<uint8_t*>(std::aligned_alloc(64, (kBufferSize + 63) / 64 * 64));
    e->slot = all_.size();
    all_.push_back(e);
    free_.reserve(all_.capacity());  // put() never grows it
  }
  peak_ = std::max(peak_, all_.size() - free_.size());
  return e;
}

size_t ElementPool::shrink() {
  std::vector<Element*> drop;
  {
    std::lock_guard l(mu_);
    size_t inUse = all_.size() - free_.size();
    while (all_.size() > peak_ && !free_.empty()) {
      Element* e = free_.back();
      free_.pop_back();
      // The last of every element takes the freed one's place.
      all_[e->slot] = all_.back();
      all_[e->slot]->slot = e->slot;
      all_.pop_back();
      drop.push_back(e);
    }
    peak_ = inUse;
  }
  for (Element* e : drop) {
    std::free(e->buf);
    delete e;
  }
  return drop.size();
}

void ElementPool::get(std::span<Element*> out) {
  std::lock_guard l(mu_);
  for (auto& slot : out) slot = takeLocked();
}

void ElementPool::refill(std::span<Element*> slots) {
  std::lock_guard l(mu_);
  for (auto& slot : slots)
    if (!slot) slot = takeLocked();
}

Element* ElementPool::getOne() {
  Element* e;
  get(std::span<Element*>(&e, 1));
  return e;
}

void ElementPool::put(std::span<Element* const> elems) {
  for (Element* e : elems) e->ep.reset();  // outside the lock
  std::lock_guard l(mu_);
  for (Element* e : elems) {
    e->len = 0;
    e->ok = false;
    free_.push_back(e);
  }
}

size_t ElementPool::allocated() const {
  std::lock_guard l(mu_);
  return all_.size();
}

size_t ElementPool::inUse() const {
  std::lock_guard l(mu_);
  return all_.size() - free_.size();
}

size_t BatchPool::allocated() {
  std::lock_guard l(mu_);
  return all_.size();
}

BatchPool::~BatchPool() {
  for (Batch* b : all_) delete b;
}

Batch* BatchPool::get() {
  std::lock_guard l(mu_);
  if (free_.empty()) {
    all_.push_back(new Batch);
    free_.reserve(all_.capacity());  // put() never grows it
    return all_.back();
  }
  Batch* b = free_.back();
  free_.pop_back();
  return b;
}

void BatchPool::put(Batch* b) {
  b->peer.reset();
  b->keypair.reset();
  b->n = 0;
  std::lock_guard l(mu_);
  free_.push_back(b);
}

}  // namespace vintrel::wireguard::device
