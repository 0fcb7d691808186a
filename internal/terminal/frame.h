// The terminal relay's wire format: typed, length-prefixed frames in both
// directions over the upgraded connection, and the JSON of the start and
// exit frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vintrel::terminal {

// Frame types.
inline constexpr uint8_t kFrameStart = 1;      // server to node, first frame: Start
inline constexpr uint8_t kFrameData = 2;       // both: console output or keyboard input
inline constexpr uint8_t kFrameResize = 3;     // server to node: cols, rows as two big-endian u16
inline constexpr uint8_t kFrameExit = 4;       // node to server, last frame: Exit
inline constexpr uint8_t kFrameKeepAlive = 5;  // both, empty

// Type byte, then the payload length as a big-endian u32.
inline constexpr size_t kHeaderLen = 5;
inline constexpr size_t kMaxPayload = 65536;

inline const base::Sentinel ErrFrameTooLarge{"terminal: frame too large"};

// Where frames are read from and written to: any byte stream.
class Reader {
 public:
  virtual ~Reader() = default;
  // Fills buf completely, or fails (a stream that ends part way is an error).
  virtual base::Status readFull(void* buf, size_t n) = 0;
};
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status write(const void* buf, size_t n) = 0;
};

// Header and payload as one buffer in out (its storage reused);
// ErrFrameTooLarge for a payload over kMaxPayload.
base::Status encodeFrame(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> payload);
// Writes one frame with a single write.
base::Status WriteFrame(Writer& w, uint8_t type, std::span<const uint8_t> payload);

struct Frame {
  uint8_t type = 0;
  // Points into the buffer given to ReadFrame: valid until it is reused.
  std::span<const uint8_t> payload;
};
// Reads exactly one frame; the payload goes into buf, whose storage is kept
// when it is large enough (else replaced by one of exactly the size needed).
// A declared length over kMaxPayload is ErrFrameTooLarge.
base::Result<Frame> ReadFrame(Reader& r, std::vector<uint8_t>& buf);

// The start frame's JSON.
struct Start {
  std::string user;
  int64_t cols = 0;
  int64_t rows = 0;

  std::string encode() const;
  // A JSON object with members of the right types (others are ignored).
  static base::Result<Start> decode(std::span<const uint8_t> payload);
};

// The exit frame's JSON; error is left out when empty.
struct Exit {
  int64_t code = 0;
  std::string error;

  std::string encode() const;
  static base::Result<Exit> decode(std::span<const uint8_t> payload);
};

// A resize frame's payload: exactly 4 bytes, else nothing.
struct Size {
  uint16_t cols = 0;
  uint16_t rows = 0;
};
bool parseResize(std::span<const uint8_t> payload, Size& out);
std::array<uint8_t, 4> encodeResize(Size s);

}  // namespace vintrel::terminal
