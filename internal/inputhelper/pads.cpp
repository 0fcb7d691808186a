#include "inputhelper/pads.h"

#include <algorithm>

#include "inputhelper/inject.h"

namespace vintrel::inputhelper {

namespace {

constexpr auto ev = inputhelper::inputEvent;

// XInput's button bits and the keys they press.
struct padButton {
  uint16_t bit;
  uint16_t code;
};
constexpr padButton kButtons[] = {
    {0x1000, BTN_A},      {0x2000, BTN_B},     {0x4000, BTN_X},      {0x8000, BTN_Y},
    {0x0100, BTN_TL},     {0x0200, BTN_TR},    {0x0020, BTN_SELECT}, {0x0010, BTN_START},
    {0x0400, BTN_MODE},   {0x0040, BTN_THUMBL}, {0x0080, BTN_THUMBR},
};
constexpr uint16_t kUp = 0x1, kDown = 0x2, kLeft = 0x4, kRight = 0x8;

int32_t axis(int32_t v) { return std::clamp(v, -32768, 32767); }
// Up is negative on evdev, positive in XInput.
int32_t flipped(int32_t v) { return ~axis(v); }
int32_t hat(bool less, bool more) { return int32_t(more) - int32_t(less); }

}  // namespace

std::vector<input_event> padEvents(std::span<const int32_t, kPadValues> v) {
  std::vector<input_event> out;
  uint16_t b = uint16_t(uint32_t(v[0]) & 0xFFFF);
  for (const auto& k : kButtons) out.push_back(ev(EV_KEY, k.code, (b & k.bit) ? 1 : 0));
  out.push_back(ev(EV_ABS, ABS_HAT0X, hat(b & kLeft, b & kRight)));
  out.push_back(ev(EV_ABS, ABS_HAT0Y, hat(b & kUp, b & kDown)));
  out.push_back(ev(EV_ABS, ABS_Z, std::clamp(v[1], 0, 255)));
  out.push_back(ev(EV_ABS, ABS_RZ, std::clamp(v[2], 0, 255)));
  out.push_back(ev(EV_ABS, ABS_X, axis(v[3])));
  out.push_back(ev(EV_ABS, ABS_Y, flipped(v[4])));
  out.push_back(ev(EV_ABS, ABS_RX, axis(v[5])));
  out.push_back(ev(EV_ABS, ABS_RY, flipped(v[6])));
  out.push_back(ev(EV_SYN, SYN_REPORT, 0));
  return out;
}

void busPads::close() {
  for (int s = 0; s < kPadSlots; s++) unplug(s);
}

void busPads::unplug(int slot) {
  if (slot >= 0 && slot < kPadSlots) slots_[size_t(slot)].reset();
}

base::Status busPads::update(int slot, std::span<const int32_t> values) {
  if (slot < 0 || slot >= kPadSlots) return base::failf("controller slot {} is not 0 to 3", slot);
  if (values.size() != kPadValues) return base::failf("controller state: {} values, not 7", values.size());
  if (err_) return base::fail(*err_);
  if (!opened_) {
    if (auto r = bus_->open(); !r) {
      err_ = r.error();
      return r;
    }
    opened_ = true;
  }
  auto& dev = slots_[size_t(slot)];
  if (!dev) {
    // A failed plug is tried again on the slot's next update.
    VASSIGN_WRAP(dev, bus_->plug(slot), "couldn't add a controller");
  }
  return dev->write(padEvents(values.first<kPadValues>()));
}

}  // namespace vintrel::inputhelper
