// The installer's payload: the programs of the same build appended to the
// installer program itself, then an index of them and a fixed trailer:
//   <program> <file>... <index JSON> <index offset u64 LE> <index size u64 LE> "VLMRPAY1"
// The index names each file's offset, size and SHA-256.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "setup/setup.h"

namespace vintrel::setup {

inline constexpr char kPayloadMagic[] = "VLMRPAY1";
inline constexpr size_t kTrailerSize = 24;
inline constexpr size_t kIndexLimit = 1 << 16;

// Writes out: the program at stub, then each (name, path) file. The index
// keeps the order given.
base::Status packPayload(const std::string& out, const std::string& stub,
                         const std::vector<std::pair<std::string, std::string>>& files);

// The payload of the open file fd (kept open by the caller as long as the
// ranges are used), every file checked against its digest. A file without
// a payload fails with ErrNoPayload.
inline const base::Sentinel ErrNoPayload{"this program carries no programs to install"};
base::Result<Files> readPayload(int fd);

}  // namespace vintrel::setup
