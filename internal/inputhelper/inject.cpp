#include "inputhelper/inject.h"

#include <algorithm>

#include "base/json.h"

namespace vintrel::inputhelper {

namespace json = base::json;

namespace {

// The first n numbers of an array, zeros for what is missing, each cut to
// its low 32 bits as the Windows record stores it.
template <size_t N>
std::optional<std::array<uint32_t, N>> numbers(const json::Value& a) {
  if (!a.is_array()) return std::nullopt;
  std::array<uint32_t, N> out{};
  for (size_t i = 0; i < N && i < a.size(); i++) {
    const auto& v = a[i];
    if (v.is_number_integer())
      out[i] = uint32_t(v.is_number_unsigned() ? v.get<uint64_t>() : uint64_t(v.get<int64_t>()));
    else if (v.is_number_float() && v.get<double>() == double(int64_t(v.get<double>())))
      out[i] = uint32_t(uint64_t(int64_t(v.get<double>())));
    else
      return std::nullopt;
  }
  return out;
}

constexpr auto ev = inputEvent;

// Extended (0xE0) scan codes and their keys.
struct extendedKey {
  uint8_t scan;
  uint16_t code;
};
constexpr extendedKey kExtended[] = {
    {0x1C, KEY_KPENTER},  {0x1D, KEY_RIGHTCTRL}, {0x35, KEY_KPSLASH},  {0x37, KEY_SYSRQ},     {0x38, KEY_RIGHTALT},
    {0x47, KEY_HOME},     {0x48, KEY_UP},        {0x49, KEY_PAGEUP},   {0x4B, KEY_LEFT},      {0x4D, KEY_RIGHT},
    {0x4F, KEY_END},      {0x50, KEY_DOWN},      {0x51, KEY_PAGEDOWN}, {0x52, KEY_INSERT},    {0x53, KEY_DELETE},
    {0x5B, KEY_LEFTMETA}, {0x5C, KEY_RIGHTMETA}, {0x5D, KEY_COMPOSE},  {0x5E, KEY_POWER},     {0x5F, KEY_SLEEP},
    {0x63, KEY_WAKEUP},   {0x10, KEY_PREVIOUSSONG}, {0x19, KEY_NEXTSONG}, {0x20, KEY_MUTE},   {0x21, KEY_CALC},
    {0x22, KEY_PLAYPAUSE}, {0x24, KEY_STOPCD},   {0x2E, KEY_VOLUMEDOWN}, {0x30, KEY_VOLUMEUP}, {0x32, KEY_HOMEPAGE},
    {0x46, KEY_PAUSE},
    // Windows sends NumLock with the extended flag.
    {0x45, KEY_NUMLOCK},
};

// Plain scan codes past the range where set 1 and evdev agree.
constexpr extendedKey kHigh[] = {
    {0x54, KEY_SYSRQ}, {0x56, KEY_102ND},   {0x57, KEY_F11},           {0x58, KEY_F12},    {0x70, KEY_KATAKANAHIRAGANA},
    {0x73, KEY_RO},    {0x79, KEY_HENKAN}, {0x7B, KEY_MUHENKAN},      {0x7D, KEY_YEN},    {0x64, KEY_F13},
    {0x65, KEY_F14},   {0x66, KEY_F15},    {0x67, KEY_F16},           {0x68, KEY_F17},    {0x69, KEY_F18},
    {0x6A, KEY_F19},   {0x6B, KEY_F20},    {0x6C, KEY_F21},           {0x6D, KEY_F22},    {0x6E, KEY_F23},
    {0x76, KEY_F24},
};

void button(std::vector<input_event>& out, uint32_t flags, uint32_t down, uint32_t up, uint16_t code) {
  if (flags & down) out.push_back(ev(EV_KEY, code, 1));
  if (flags & up) out.push_back(ev(EV_KEY, code, 0));
}

// Whole notches of the accumulated amount, the rest kept.
int32_t notches(int32_t& acc, int32_t amount) {
  acc += amount;
  int32_t n = acc / kWheelDelta;
  acc -= n * kWheelDelta;
  return n;
}

}  // namespace

std::string padRefusalLine(std::string_view why) {
  json::Value v = json::Value::object();
  v["pads"] = false;
  v["why"] = why;
  return json::compact(v);
}

std::optional<std::string> padRefusal(std::string_view line) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* pads = json::getMember(*v, "pads");
  if (!pads || !pads->is_boolean() || pads->get<bool>()) return std::nullopt;
  return json::stringOr(*v, "why");
}

std::optional<Record> parseRecord(std::string_view line) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  if (const json::Value* m = json::getMember(*v, "m"); m && !m->is_null()) {
    auto n = numbers<4>(*m);
    if (!n) return std::nullopt;
    Record r;
    r.kind = Record::mouse;
    r.dx = int32_t((*n)[0]);
    r.dy = int32_t((*n)[1]);
    r.mouseData = (*n)[2];
    r.mouseFlags = (*n)[3];
    return r;
  }
  if (const json::Value* k = json::getMember(*v, "k"); k && !k->is_null()) {
    auto n = numbers<2>(*k);
    if (!n) return std::nullopt;
    Record r;
    r.kind = Record::key;
    r.scan = uint16_t((*n)[0]);
    r.keyFlags = (*n)[1];
    return r;
  }
  if (const json::Value* p = json::getMember(*v, "p"); p && p->is_array()) {
    // A slot, then all seven values or none; each a whole 32-bit number.
    if (p->empty() || (p->size() != 1 && p->size() != 1 + kPadNumbers)) return std::nullopt;
    Record r;
    r.kind = Record::pad;
    for (size_t i = 0; i < p->size(); i++) {
      const auto& x = (*p)[i];
      if (!x.is_number_integer()) return std::nullopt;
      int64_t n = x.is_number_unsigned() ? int64_t(std::min<uint64_t>(x.get<uint64_t>(), INT64_MAX)) : x.get<int64_t>();
      if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
      if (i == 0) {
        if (n < 0 || n >= kPadSlotCount) return std::nullopt;
        r.slot = int(n);
      } else {
        r.padValues.push_back(int32_t(n));
      }
    }
    return r;
  }
  return std::nullopt;
}

uint16_t keyCode(uint16_t scan, bool extended) {
  // Some writers put the 0xE0 prefix into the scan code itself.
  if ((scan & 0xFF00) == 0xE000) {
    extended = true;
    scan &= 0xFF;
  }
  if (scan > 0xFF) return 0;
  if (extended) {
    for (const auto& k : kExtended)
      if (k.scan == scan) return k.code;
    return 0;
  }
  for (const auto& k : kHigh)
    if (k.scan == scan) return k.code;
  // Set 1 and evdev number these keys alike (Escape 1 ... F10 68, keypad).
  if (scan >= 1 && scan <= 0x53) return scan;
  return 0;
}

bool Injector::inject(const Record& r) { return r.kind == Record::mouse ? mouse(r) : key(r); }

bool Injector::mouse(const Record& r) {
  uint32_t f = r.mouseFlags;
  bool absolute = f & kMouseAbsolute;
  std::vector<input_event> out;
  if (f & kMouseMove) {
    if (absolute) {
      out.push_back(ev(EV_ABS, ABS_X, std::clamp(r.dx, 0, kAbsMax)));
      out.push_back(ev(EV_ABS, ABS_Y, std::clamp(r.dy, 0, kAbsMax)));
    } else {
      if (r.dx) out.push_back(ev(EV_REL, REL_X, r.dx));
      if (r.dy) out.push_back(ev(EV_REL, REL_Y, r.dy));
    }
  }
  button(out, f, kMouseLeftDown, kMouseLeftUp, BTN_LEFT);
  button(out, f, kMouseRightDown, kMouseRightUp, BTN_RIGHT);
  button(out, f, kMouseMiddleDown, kMouseMiddleUp, BTN_MIDDLE);
  if (r.mouseData & 1) button(out, f, kMouseXDown, kMouseXUp, BTN_SIDE);
  if (r.mouseData & 2) button(out, f, kMouseXDown, kMouseXUp, BTN_EXTRA);
  int32_t amount = int32_t(r.mouseData);
  if (f & kMouseWheel) {
    out.push_back(ev(EV_REL, REL_WHEEL_HI_RES, amount));
    if (int32_t n = notches(wheel_, amount)) out.push_back(ev(EV_REL, REL_WHEEL, n));
  }
  if (f & kMouseHWheel) {
    out.push_back(ev(EV_REL, REL_HWHEEL_HI_RES, amount));
    if (int32_t n = notches(hwheel_, amount)) out.push_back(ev(EV_REL, REL_HWHEEL, n));
  }
  if (out.empty()) return false;
  out.push_back(ev(EV_SYN, SYN_REPORT, 0));
  return bool(sink_.write(absolute ? Device::pointer : Device::mouse, out));
}

bool Injector::key(const Record& r) {
  // A character without a key can't come from a keyboard device.
  if (r.keyFlags & kKeyUnicode) return false;
  uint16_t code = keyCode(r.scan, r.keyFlags & kKeyExtended);
  if (!code) return false;
  input_event e[] = {ev(EV_MSC, MSC_SCAN, r.scan), ev(EV_KEY, code, (r.keyFlags & kKeyUp) ? 0 : 1),
                     ev(EV_SYN, SYN_REPORT, 0)};
  return bool(sink_.write(Device::keyboard, e));
}

}  // namespace vintrel::inputhelper
