// The viewer protocol and the capture wire format: message records, limits
// and the small encoders both ends share.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::remotedesk {

using namespace std::chrono_literals;

// Frame kinds, byte 0 of a binary message.
inline constexpr uint8_t kFrameDelta = 0;
inline constexpr uint8_t kFrameKey = 1;
inline constexpr uint8_t kFrameAudio = 2;

inline constexpr int kMaxStream = 16;
// Clipboard texts in either direction, counted in UTF-8 bytes.
inline constexpr size_t kClipMaxBytes = 65536;
// A viewer message: the largest "clip" with every byte escaped as \u00XX
// (6 bytes each) plus room for the keys around it. Input messages are far
// smaller.
inline constexpr size_t kViewerReadLimit = 6 * kClipMaxBytes + 4096;
inline constexpr size_t kCaptureReadLimit = 16 << 20;
inline constexpr size_t kCaptureReadBuffer = 256 << 10;
inline constexpr size_t kHeldKeysMax = 32;
inline constexpr int kPadSlots = 4;
inline constexpr size_t kPadNumbers = 7;

// Monitor geometry in physical pixels of the virtual desktop.
struct screenRect {
  int32_t X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const screenRect&) const = default;
};

// One viewer message, read leniently: absent members are zero values.
struct inputEvent {
  std::string T;
  double X = 0, Y = 0;
  int64_t B = 0;
  double DX = 0, DY = 0;
  std::string Code;
  bool Down = false;
  bool Raw = false;
  std::string Text;
  uint64_t ID = 0;
  int64_t S = 0;
  int64_t I = 0;
  bool Here = false;
  int64_t N = 0;
  bool Smooth = false;
  bool On = false;
  std::vector<int32_t> P;  // empty: a "pad" that unplugs
  bool stay = false;  // press or release without moving the pointer
};

// Decodes a text message as a JSON object with a string "t"; nullopt for
// anything else (binary messages included, by the caller).
std::optional<inputEvent> decodeInput(std::string_view text);

}  // namespace vintrel::remotedesk
