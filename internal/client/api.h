// The transport to the coordination server: JSON over HTTPS, the node token
// as bearer token, and one error form for every refusal.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/client.h"

namespace vintrel::client {

inline constexpr auto kAPITimeout = std::chrono::seconds(60);
// How much of a refusal's body is read for its message.
inline constexpr size_t kErrorBodyLimit = 4096;

// The coordination server answered with status 300 or more. Found inside a
// wrapped error with err.as<httpError>(); the error's text is Error().
struct httpError : base::ErrorDetail {
  httpError(int s, std::string m) : status(s), msg(std::move(m)) {}
  int status;
  std::string msg;
  std::string Error() const;
};

// The httpError inside err, or nullptr.
const httpError* asHTTPError(const base::Error& err);

// Which program this process is, for the advice when the coordination
// server's certificate comes from an authority it doesn't trust: the trust
// must be given to the program that talks to the server. A command run by
// hand unless the service host says otherwise at start.
enum class serverCaller { command, service, systemdService };
extern serverCaller thisCaller;
// What to do about an untrusted authority, as a sentence for this caller.
std::string untrustedAdvice(std::string_view server);

class api {
 public:
  // base is the server URL; trailing "/" are dropped. A URL that is not
  // https (or plain http to a loopback address) fails every request.
  explicit api(std::string_view serverURL, http::ClientOptions opts = {});

  const std::string& base() const { return base_; }

  // POSTs body as compact JSON to base + path, with "Authorization: Bearer
  // token" when token is not empty. With answer, a success decodes the body
  // into it; without, the body is not read.
  base::Status post(const base::Context& ctx, std::string_view path, std::string_view token,
                    const base::json::Value& body, base::json::Value* answer);
  // GETs base + path, always with "Authorization: Bearer token".
  base::Status get(const base::Context& ctx, std::string_view path, std::string_view token,
                   base::json::Value* answer);
  // get, taking any JSON value as the answer (a list, say).
  base::Status getValue(const base::Context& ctx, std::string_view path, std::string_view token,
                        base::json::Value* answer);

  // post, handing the answer's text to decode.
  base::Status postText(const base::Context& ctx, std::string_view path, std::string_view token,
                        const base::json::Value& body, const std::function<base::Status(std::string_view)>& decode);

  // An answer type with decode(text) reads its own text (a large map is
  // never a whole JSON tree); others go through the tree and fromJSON.
  template <class Req, class Ans>
  base::Status post(const base::Context& ctx, std::string_view path, std::string_view token, const Req& req,
                    Ans* answer) {
    if (!answer) return post(ctx, path, token, req.toJSON(), nullptr);
    if constexpr (requires(std::string_view t) { Ans::decode(t); }) {
      return postText(ctx, path, token, req.toJSON(), [&](std::string_view text) -> base::Status {
        auto a = Ans::decode(text);
        if (!a) return base::fail(std::move(a).error().wrap("decode answer"));
        *answer = std::move(*a);
        return {};
      });
    } else {
      base::json::Value v;
      VTRY(post(ctx, path, token, req.toJSON(), &v));
      *answer = Ans::fromJSON(v);
      return {};
    }
  }

 private:
  base::Status send(const base::Context& ctx, http::Request req, base::json::Value* answer, bool anyValue = false);
  // The body of a successful answer.
  base::Result<std::string> fetch(const base::Context& ctx, http::Request req);
  http::Request postRequest(std::string_view path, std::string_view token, const base::json::Value& body) const;
  http::Request getRequest(std::string_view path, std::string_view token) const;

  std::string base_;
  base::Status urlOK_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace vintrel::client
