#include "x11desk/keys.h"

#include <array>
#include <utility>

#include "inputhelper/inject.h"

namespace vintrel::x11desk {

namespace {

// Scan codes 0x01 to 0x53 in order.
constexpr std::array<std::string_view, 0x53> kInOrder = {
    "Escape",       "Digit1",      "Digit2",       "Digit3",         "Digit4",       "Digit5",     "Digit6",
    "Digit7",       "Digit8",      "Digit9",       "Digit0",         "Minus",        "Equal",      "Backspace",
    "Tab",          "KeyQ",        "KeyW",         "KeyE",           "KeyR",         "KeyT",       "KeyY",
    "KeyU",         "KeyI",        "KeyO",         "KeyP",           "BracketLeft",  "BracketRight", "Enter",
    "ControlLeft",  "KeyA",        "KeyS",         "KeyD",           "KeyF",         "KeyG",       "KeyH",
    "KeyJ",         "KeyK",        "KeyL",         "Semicolon",      "Quote",        "Backquote",  "ShiftLeft",
    "Backslash",    "KeyZ",        "KeyX",         "KeyC",           "KeyV",         "KeyB",       "KeyN",
    "KeyM",         "Comma",       "Period",       "Slash",          "ShiftRight",   "NumpadMultiply", "AltLeft",
    "Space",        "CapsLock",    "F1",           "F2",             "F3",           "F4",         "F5",
    "F6",           "F7",          "F8",           "F9",             "F10",          "NumLock",    "ScrollLock",
    "Numpad7",      "Numpad8",     "Numpad9",      "NumpadSubtract", "Numpad4",      "Numpad5",    "Numpad6",
    "NumpadAdd",    "Numpad1",     "Numpad2",      "Numpad3",        "Numpad0",      "NumpadDecimal",
};

constexpr std::pair<std::string_view, scancode> kOthers[] = {
    {"IntlBackslash", {0x56, false}}, {"F11", {0x57, false}},         {"F12", {0x58, false}},
    {"NumpadEnter", {0x1C, true}},    {"ControlRight", {0x1D, true}}, {"NumpadDivide", {0x35, true}},
    {"PrintScreen", {0x37, true}},    {"AltRight", {0x38, true}},     {"Home", {0x47, true}},
    {"ArrowUp", {0x48, true}},        {"PageUp", {0x49, true}},       {"ArrowLeft", {0x4B, true}},
    {"ArrowRight", {0x4D, true}},     {"End", {0x4F, true}},          {"ArrowDown", {0x50, true}},
    {"PageDown", {0x51, true}},       {"Insert", {0x52, true}},       {"Delete", {0x53, true}},
    {"MetaLeft", {0x5B, true}},       {"MetaRight", {0x5C, true}},    {"ContextMenu", {0x5D, true}},
};

// X numbers its keycodes from 8 above the kernel's.
constexpr uint16_t kXKeycodeOffset = 8;

}  // namespace

std::optional<scancode> scanFor(std::string_view code) {
  for (size_t i = 0; i < kInOrder.size(); i++)
    if (kInOrder[i] == code) return scancode{uint16_t(i + 1), code == "NumLock"};
  for (const auto& [name, sc] : kOthers)
    if (name == code) return sc;
  return std::nullopt;
}

uint8_t xKeycode(std::string_view code) {
  auto sc = scanFor(code);
  if (!sc) return 0;
  uint16_t ev = inputhelper::keyCode(sc->code, sc->ext);
  return ev ? uint8_t(ev + kXKeycodeOffset) : 0;
}

}  // namespace vintrel::x11desk
