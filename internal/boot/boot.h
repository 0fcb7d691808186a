// The firmware's boot entries (UEFI boot options) and its next-boot choice,
// through efivarfs: the list the dashboard and the desktop app show, and
// "BootNext" for a restart into another installed system.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "base/json.h"

namespace vintrel::boot {

inline constexpr size_t kMaxEntries = 32;
inline constexpr size_t kMaxDescriptionUnits = 256;
inline constexpr uint32_t kActive = 0x1;
inline constexpr uint32_t kHidden = 0x8;
// Non-volatile, boot-service and run-time access.
inline constexpr uint32_t kWriteAttributes = 7;
// The EFI global-variable namespace.
inline constexpr char kGlobalGUID[] = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

inline const base::Sentinel ErrNoUEFI{
    "this machine doesn't let us choose what it starts next (it needs UEFI, on Windows or Linux)"};

// Where efivarfs is mounted; its parent is the firmware's folder, missing
// on machines without UEFI. Tests point it at a scratch tree.
extern std::string efivarsDir;

// One listed boot entry; current is left out of the JSON when false.
struct Entry {
  std::string id;    // four upper-case hexadecimal digits
  std::string name;  // the description as stored
  bool current = false;

  base::json::Value toJSON() const;
  static Entry fromJSON(const base::json::Value& v);
  bool operator==(const Entry&) const = default;
};

// The active, visible entries with a description, in boot order (at most
// 32); empty when none qualifies. Fails only when "BootOrder" can't be read.
base::Result<std::vector<Entry>> List();

// Makes the listed entry with this id (four hexadecimal digits, either
// case) the one the firmware starts next, once.
base::Status SetNext(const std::string& id);

struct loadOption {
  uint32_t attributes = 0;
  std::string description;  // UTF-8
};
// The attributes and description of an EFI_LOAD_OPTION; nullopt when short
// or malformed.
std::optional<loadOption> parseLoadOption(std::span<const uint8_t> data);

// A variable of the global namespace, without efivarfs' attribute word.
base::Result<base::Bytes> readVar(const std::string& name);
// Writes a variable of the global namespace with attributes 7.
base::Status writeVar(const std::string& name, std::span<const uint8_t> data);

}  // namespace vintrel::boot
