// The body of "POST /clip/v0" read as it arrives: one JSON object with
// "text", "image" (a PNG in standard base64), "at" and "sent". The picture
// is decoded on the way, so a copy never holds its body, a parsed document
// and the decoded bytes at once: only the bytes it keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace vintrel::daemon {

struct clipMsg {
  std::string text;  // at most textMost + 1 bytes are kept
  std::string image;
  int64_t at = 0;
  int64_t sent = 0;
};

// Reads up to n bytes into buf; 0 once the body ended.
using bodyRead = std::function<base::Result<size_t>(char* buf, size_t n)>;

// Why a body isn't a copy: not one JSON object (or longer than limit), or
// an "image" that isn't base64.
inline const base::Sentinel ErrNotAClipMsg{"not a clipboard message"};
inline const base::Sentinel ErrClipImageNotBase64{"the image isn't base64"};

// The message in the body; what follows the object may only be white
// space. A text longer than textMost is kept cut to textMost + 1 bytes,
// enough to tell that it is too long. sizeHint (the body's length when
// known) sizes the picture's buffer once.
base::Result<clipMsg> readClipMsg(const bodyRead& read, size_t limit, size_t textMost, uint64_t sizeHint = 0);

}  // namespace vintrel::daemon
