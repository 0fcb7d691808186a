#include "http/client.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <optional>
#include <vector>

#include "http/url.h"

namespace vintrel::http {

namespace {

constexpr size_t kMaxIdleSlots = 16;

// Verification results that mean the chain ends at an authority this
// process doesn't trust.
bool unknownAuthority(long verified) {
  switch (verified) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" -> "Post", as the error texts have it.
std::string methodWord(std::string_view m) {
  std::string s(m);
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = char(s[i] - 'A' + 'a');
  return s;
}

std::string durationText(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = char(s[0] - 'A' + 'a');
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// One easy handle with its own multi handle; the multi keeps the finished
// connections so the next request on this slot can reuse them.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// Lets a cancel callback that may run late wake the transfer loop safely.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard l(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

struct Transfer {
  size_t cap = 0;
  bool truncate = false;
  bool tooBig = false;
  Response resp;
  const std::function<base::Status(const Response&, std::string_view)>* sink = nullptr;
  std::optional<base::Error> sinkErr;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->sink && *t->sink) {
    if (auto r = (*t->sink)(t->resp, std::string_view(p, len)); !r) {
      t->sinkErr = r.error();
      return 0;
    }
    return len;
  }
  if (t->resp.body.size() + len > t->cap) {
    if (t->truncate) t->resp.body.append(p, t->cap - t->resp.body.size());
    t->tooBig = true;
    return 0;
  }
  t->resp.body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->resp.headers = Headers();  // a new answer (after 1xx) starts afresh
    // "HTTP/1.1 404 Not Found": the reason is what follows the code.
    size_t code = line.find(' ');
    size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    t->resp.reason = reason == std::string_view::npos ? "" : std::string(line.substr(reason + 1));
    t->resp.status = 0;
    if (code != std::string_view::npos)
      for (size_t i = code + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++)
        t->resp.status = t->resp.status * 10 + (line[i] - '0');
  } else if (size_t c = line.find(':'); c != std::string_view::npos && c > 0) {
    std::string_view v = line.substr(c + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    t->resp.headers.add(line.substr(0, c), v);
  }
  return size * n;
}

bool headerSafe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;

  std::unique_ptr<Slot> take() {
    {
      std::lock_guard l(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }
  void give(std::unique_ptr<Slot> s) {
    std::lock_guard l(mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(s));
  }
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->opts = std::move(opts);
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->opts; }

base::Result<Response> Client::request(const base::Context& ctx, const Request& req) {
  const ClientOptions& o = impl_->opts;
  std::string what = fmt::format("{} \"{}\"", methodWord(req.method), req.url);
  auto failWith = [&](base::Error e) { return base::fail(std::move(e)); };

  auto u = parseURL(req.url);
  if (!u) return failWith(base::Error(what + ": " + u.error().message()));
  if (u->scheme != "http" && u->scheme != "https")
    return failWith(base::errorf("{}: unsupported protocol scheme \"{}\"", what, u->scheme));
  if (req.method.empty() || !headerSafe(req.method) || req.method.find(' ') != std::string::npos)
    return failWith(base::errorf("{}: invalid method", what));
  if (ctx.done()) return failWith(ctx.err().withMessage(what + ": " + ctx.err().message()));

  std::unique_ptr<curl_slist, SlistFree> hdrs;
  auto addHeader = [&](const std::string& line) { hdrs.reset(curl_slist_append(hdrs.release(), line.c_str())); };
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !headerSafe(k) || !headerSafe(v) || k.find(':') != std::string::npos)
      return failWith(base::errorf("{}: invalid header field {:?}", what, k));
    addHeader(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!req.headers.has("Content-Type")) addHeader("Content-Type:");
  if (!req.headers.has("Expect")) addHeader("Expect:");

  auto slot = impl_->take();
  CURL* e = slot->easy;
  curl_easy_reset(e);
  Transfer t;
  t.cap = req.maxBodyBytes ? req.maxBodyBytes : o.maxBodyBytes;
  t.sink = &req.onBody;
  t.truncate = req.truncateBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  base::Duration limit = req.timeout.count() > 0 ? req.timeout : o.timeout;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs.get());
  // A proxy from the environment must never see a request to this machine
  // (it would carry the local API's tokens away) nor one to a mesh peer.
  if (o.noProxy || req.noProxy || isLoopbackHost(u->host) || req.freshConnection)
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (req.freshConnection) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!req.headers.has("User-Agent") && !o.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.userAgent.c_str());
  if (limit.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     long(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob blob{};
  std::string caFile = effectiveCAFile(o.tls);
  if (!o.tls.caPEM.empty()) {
    blob.data = const_cast<char*>(o.tls.caPEM.data());
    blob.len = o.tls.caPEM.size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else if (!caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }

  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLM* m = slot->multi;
  curl_multi_add_handle(m, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  auto reg = ctx.onCancel([waker] { waker->wake(); });

  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<base::Error> loopErr;
  while (!ctx.done()) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      loopErr = base::errorf("{}: {}", what, curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      loopErr = base::errorf("{}: {}", what, curl_multi_strerror(mc));
      break;
    }
  }
  reg.reset();
  {
    std::lock_guard l(waker->mu);
    waker->multi = nullptr;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  long verified = X509_V_OK;
  curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verified);
  // Removing an unfinished transfer closes its connection; a finished one
  // stays cached in the slot's multi handle.
  curl_multi_remove_handle(m, e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  impl_->give(std::move(slot));

  if (!done) {
    if (loopErr) return failWith(std::move(*loopErr));
    return failWith(ctx.err().withMessage(what + ": " + ctx.err().message()));
  }
  if (t.sinkErr) return failWith(std::move(*t.sinkErr));
  if (t.tooBig && t.truncate) {
    t.resp.status = int(status);
    return std::move(t.resp);
  }
  if (t.tooBig) return failWith(base::Error(ErrBodyTooLarge, fmt::format("{}: response body exceeds {} bytes", what, t.cap)));
  if (result == CURLE_OPERATION_TIMEDOUT)
    return failWith(base::Error(ErrTimeout, fmt::format("{}: timeout after {}", what, durationText(limit))));
  if (result != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(result);
    base::Error err = base::errorf("{}: {}", what, lowerFirst(text));
    if (result == CURLE_COULDNT_CONNECT) err = std::move(err).mark(ErrConnect);
    if (result == CURLE_PEER_FAILED_VERIFICATION && unknownAuthority(verified))
      err = std::move(err).mark(ErrUntrustedCert);
    return failWith(std::move(err));
  }
  t.resp.status = int(status);
  return std::move(t.resp);
}

base::Result<Response> request(const base::Context& ctx, const Request& req) {
  static Client* shared = new Client();  // lives for the process
  return shared->request(ctx, req);
}

}  // namespace vintrel::http
