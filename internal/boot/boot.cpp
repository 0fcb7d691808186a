#include "boot/boot.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace vintrel::boot {

namespace json = base::json;

namespace {

std::string hexID(uint16_t n) { return fmt::format("{:04X}", n); }

uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

}  // namespace

json::Value Entry::toJSON() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["name"] = name;
  if (current) v["current"] = true;
  return v;
}

Entry Entry::fromJSON(const json::Value& v) {
  return Entry{json::stringOr(v, "id"), json::stringOr(v, "name"), json::boolOr(v, "current")};
}

std::optional<loadOption> parseLoadOption(std::span<const uint8_t> data) {
  if (data.size() < 8) return std::nullopt;
  loadOption o;
  o.attributes = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
  std::vector<uint16_t> units;
  for (size_t at = 6;; at += 2) {
    if (at + 2 > data.size()) return std::nullopt;  // no terminating zero
    uint16_t u = le16(data, at);
    if (u == 0) break;
    if (units.size() == kMaxDescriptionUnits) return std::nullopt;
    units.push_back(u);
  }
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t r = units[i];
    if (r >= 0xD800 && r < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r < 0xE000) {
      r = 0xFFFD;
    }
    base::detail::appendUtf8(o.description, r);
  }
  return o;
}

base::Result<std::vector<Entry>> List() {
  VASSIGN(base::Bytes order, readVar("BootOrder"));
  std::optional<std::string> current;
  if (auto c = readVar("BootCurrent"); c && c->size() >= 2) current = hexID(le16(*c, 0));
  std::vector<Entry> out;
  for (size_t at = 0; at + 2 <= order.size() && out.size() < kMaxEntries; at += 2) {
    std::string id = hexID(le16(order, at));
    auto data = readVar("Boot" + id);
    if (!data) continue;
    auto opt = parseLoadOption(*data);
    if (!opt || !(opt->attributes & kActive) || (opt->attributes & kHidden)) continue;
    if (base::trimSpace(opt->description).empty()) continue;
    out.push_back(Entry{id, opt->description, current == id});
  }
  return out;
}

base::Status SetNext(const std::string& id) {
  bool hex = id.size() == 4 && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (!hex) return base::failf("{} isn't a boot entry", base::quote(id));
  VASSIGN(std::vector<Entry> entries, List());
  std::string upper = id;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == upper; });
  if (it == entries.end()) return base::failf("this machine has no boot entry {}", id);
  uint16_t n = uint16_t(std::stoul(upper, nullptr, 16));
  const uint8_t next[2] = {uint8_t(n & 0xff), uint8_t(n >> 8)};
  return writeVar("BootNext", next);
}

}  // namespace vintrel::boot
