#include "devserver/clips.h"

#include <chrono>

#include "base/codec.h"

namespace vintrel::devserver {

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Reply bad(std::string text) { return Reply{400, Json{{"error", std::move(text)}}}; }

std::string str(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Reply Clips::report(const Json& machine, const Json& body) {
  std::string text = str(body, "text"), image = str(body, "image");
  if (text.empty() == image.empty()) return bad("want {\"text\"} or {\"image\"}");
  if (!image.empty() && !base::base64Decode(image)) return bad("image must be base64");
  Json copy{{"machine", machine["name"]}, {"user", machine["user"]}, {"at", nowMs()}};
  if (!text.empty()) copy["text"] = text;
  if (!image.empty()) copy["image"] = image;
  std::lock_guard l(mu_);
  copies_.push_back(std::move(copy));
  return Reply{200, Json::object()};
}

Reply Clips::drop(const Json& machine, const Json& body) {
  auto size = body.find("size");
  if (str(body, "name").empty() || size == body.end() || !size->is_number_integer()) return bad("want {from, name, size}");
  std::lock_guard l(mu_);
  drops_.push_back(Json{{"machine", machine["name"]}, {"from", str(body, "from")}, {"name", str(body, "name")},
                        {"size", *size}});
  return Reply{200, Json::object()};
}

Reply Clips::webClip(const Json& machine, const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = web_.find(id);
  if (it == web_.end() || it->second["user"] != machine["user"]) return Reply{404, Json{{"error", "no such copy"}}};
  Json out{{"text", it->second["text"]}};
  if (!it->second["image"].get<std::string>().empty()) out["image"] = it->second["image"];
  out["at"] = it->second["at"];
  return Reply{200, out};
}

Reply Clips::addWebClip(const Json& body) {
  std::string user = str(body, "user");
  Json clip{{"user", user.empty() ? "owner@example.com" : user}, {"text", str(body, "text")},
            {"image", str(body, "image")}, {"at", nowMs()}};
  std::lock_guard l(mu_);
  std::string id = "web" + std::to_string(next_++);
  web_[id] = clip;
  return Reply{200, Json{{"id", id}, {"at", clip["at"]}}};
}

Json Clips::show() const {
  std::lock_guard l(mu_);
  return Json{{"copies", copies_}, {"drops", drops_}};
}

}  // namespace vintrel::devserver
