#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "drop/drop.h"
#include "http/beast_io.h"
#include "http/socket.h"
#include "http/url.h"

namespace vintrel::drop {

namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kChunk = 256 << 10;
// Writes go out in slices this large, each within stallLimit: a receiver
// that took nothing for that long has gone (or its network has).
constexpr size_t kSlice = 16 << 10;
constexpr size_t kMaxErrorText = 512;
// After a failed write the answer may already be there (a refusal sent
// before the body was read): this long to read it.
constexpr auto kEarlyAnswerWait = 2s;

// Wraps the reader: counts and reports on the first read, then at most
// every kProgressEvery, and when the last byte is in.
class counter {
 public:
  counter(const Reader& r, uint64_t total, const Progress& p) : r_(r), total_(total), progress_(p) {}

  base::Result<size_t> read(void* buf, size_t n) {
    VASSIGN(size_t got, r_(buf, n));
    n_ += got;
    if (!progress_) return got;
    auto now = std::chrono::steady_clock::now();
    bool first = !reported_;
    if (first || now - last_ > kProgressEvery || n_ == total_) {
      progress_(n_, total_);
      reported_ = true;
      last_ = now;
    }
    return got;
  }

 private:
  const Reader& r_;
  uint64_t n_ = 0;
  uint64_t total_;
  const Progress& progress_;
  std::chrono::steady_clock::time_point last_;
  bool reported_ = false;
};

std::string hostPort(const std::string& addr) {
  if (addr.find(':') != std::string::npos) return fmt::format("[{}]:{}", addr, kPort);
  return fmt::format("{}:{}", addr, kPort);
}

base::Result<std::unique_ptr<http::Stream>> defaultDial(const base::Context& ctx, std::string_view,
                                                         std::string_view address) {
  VASSIGN(auto hp, http::splitHostPort(address));
  VASSIGN(auto s, http::detail::dialTCP(ctx, hp.first, hp.second, std::chrono::steady_clock::now() + kDialTimeout));
  return std::unique_ptr<http::Stream>(std::move(s));
}

struct answer {
  int status = 0;
  std::string reason;
  std::string body;
  std::string savedAs, forWhom;
};

// Why the receiver couldn't be connected to: nothing listens there, no
// answer in time, or what the system said.
base::Error dialFailure(const base::Error& e) {
  if (auto se = e.as<base::SysErrno>(); se && se->err == ECONNREFUSED) return base::Error(ErrNotListening);
  if (e.is(http::ErrIOTimeout))
    return base::errorf("it didn't answer within {}: is it on and connected?", base::formatDuration(kDialTimeout));
  return e.withMessage("couldn't connect to it: " + e.message());
}

// Why no answer came: in time, or at all.
base::Error answerFailure(const base::Error& e, base::Duration waited) {
  if (e.is(http::ErrIOTimeout))
    return base::errorf("it didn't answer within {} after the file was sent: look there whether it arrived",
                        base::formatDuration(waited));
  return base::Error("it ended the connection without an answer");
}

base::Result<answer> readAnswer(http::Stream& s, boost::beast::flat_buffer& buf, base::Duration wait) {
  s.setReadDeadline(std::chrono::steady_clock::now() + wait);
  std::optional<bhttp::response_parser<bhttp::string_body>> p;
  http::detail::BeastIO io(s);
  boost::system::error_code ec;
  // Interim (1xx) answers come before the real one.
  do {
    p.emplace();
    p->header_limit(16 << 10);
    p->body_limit(64 << 10);
    bhttp::read_header(io, buf, *p, ec);
  } while (!ec && p->get().result_int() / 100 == 1);
  if (ec) return base::fail(answerFailure(io.error().value_or(base::Error(ec.message())), wait));
  answer a{int(p->get().result_int()), std::string(p->get().reason())};
  if (auto f = p->get().find(kSavedHeader); f != p->get().end()) {
    std::string path;
    if (http::pathUnescape(std::string(f->value()), path)) a.savedAs = path;
  }
  if (auto f = p->get().find(kForHeader); f != p->get().end()) a.forWhom = std::string(f->value());
  if (!p->is_done()) bhttp::read(io, buf, *p, ec);
  a.body = p->get().body();
  return a;
}

}  // namespace

base::Duration stallLimit = kStallLimit;

base::Status SendReaderVia(const base::Context& ctx, const Dialer& dial, const std::string& addr,
                           const std::string& name, const Reader& r, uint64_t size, const Progress& progress,
                           Receipt* receipt) {
  if (size > kMaxSize) return base::failf("too big: files up to {} GB are sent", kMaxSizeGB);
  if (CleanName(name).empty()) return base::failf("{} can't be a file name", base::quote(name));

  counter body(r, size, progress);
  std::string address = hostPort(addr);
  bhttp::request<bhttp::empty_body> msg{bhttp::verb::post, std::string(kPath), 11};
  msg.set(bhttp::field::host, address);
  msg.set(bhttp::field::user_agent, "vintrel");
  msg.set(std::string(kNameHeader), http::pathEscape(name));
  msg.set(bhttp::field::content_type, "application/octet-stream");
  msg.set(bhttp::field::content_length, std::to_string(size));
  std::ostringstream head;
  head << msg.base();

  // The context's end goes before whatever else went wrong.
  auto failed = [&ctx](base::Error why) -> base::Status {
    if (ctx.done()) return base::fail(ctx.err());
    return base::fail(std::move(why));
  };

  auto [dctx, dcancel] = base::withTimeout(ctx, kDialTimeout);
  auto dialed = dial ? dial(dctx, "tcp", address) : defaultDial(dctx, "tcp", address);
  dcancel();
  if (!dialed) return failed(dialFailure(dialed.error()));
  std::unique_ptr<http::Stream> s = std::move(*dialed);
  auto reg = s->closeOnCancel(ctx);

  boost::beast::flat_buffer buf;
  base::Status sent = s->write(head.str());
  std::vector<char> chunk(kChunk);
  uint64_t left = size;
  while (sent && left > 0) {
    auto n = body.read(chunk.data(), size_t(std::min<uint64_t>(chunk.size(), left)));
    if (!n) return base::fail(std::move(n).error());
    // A reader that ends early can't make the length it announced.
    if (*n == 0) return base::failf("{} ended after {} of {} bytes", base::quote(name), size - left, size);
    for (size_t off = 0; sent && off < *n; off += kSlice) {
      s->setWriteDeadline(std::chrono::steady_clock::now() + stallLimit);
      sent = s->write(chunk.data() + off, std::min(kSlice, *n - off));
    }
    if (!sent && sent.error().is(http::ErrIOTimeout)) {
      if (ctx.done()) return base::fail(ctx.err());
      return base::failf("the transfer stalled: nothing went through for {}; check that it's on and connected, then "
                         "send it again",
                         base::formatDuration(stallLimit));
    }
    left -= *n;
  }
  if (ctx.done()) return base::fail(ctx.err());
  // A receiver that stopped reading may have said why before it did; else
  // the broken connection is what went wrong.
  auto broke = [&] { return sent.error().withMessage("the connection to it broke: " + sent.error().message()); };
  auto a = readAnswer(*s, buf, sent ? base::Duration(kAnswerTimeout) : base::Duration(kEarlyAnswerWait));
  if (!a) return failed(sent ? a.error() : broke());
  if (a->status == 404) return base::fail(base::Error("it doesn't take files yet: update it to 0.8.7 or later"));
  if (a->status < 300) {
    if (!sent) return failed(broke());
    if (receipt) *receipt = Receipt{a->savedAs, a->forWhom == kForAdmins};
    return {};
  }
  std::string text(base::trimSpace(std::string_view(a->body).substr(0, kMaxErrorText)));
  if (text.empty()) text = a->reason.empty() ? std::to_string(a->status) : fmt::format("{} {}", a->status, a->reason);
  return base::fail(base::Error(text));
}

base::Status SendVia(const base::Context& ctx, const Dialer& dial, const std::string& addr, const std::string& path,
                     const std::string& name, const Progress& progress, Receipt* receipt) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("open " + path, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st {};
  if (::fstat(fd, &st) < 0) return base::fail(base::sysError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return base::failf("{} is a folder: send the files in it, or zip it first", path);
  std::string as = name;
  if (as.empty()) {
    size_t slash = path.find_last_of('/');
    as = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  Reader r = [fd](void* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return size_t(got);
      if (errno != EINTR) return base::fail(base::sysError("read", errno));
    }
  };
  return SendReaderVia(ctx, dial, addr, as, r, uint64_t(st.st_size), progress, receipt);
}

}  // namespace vintrel::drop
