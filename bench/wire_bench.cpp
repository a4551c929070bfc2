// A snapshot-sized round trip of the digest protocol (hello, request, a 10-turn digest reply),
// against the same bytes exchanged with raw syscalls on a plain abstract Unix socket written
// here, both per new connection and on a kept connection. The protocol side is the project's
// own on both ends: its listener, frames, handshake and payload codecs. Timed by alternating
// rounds; targets: at most 1.5x raw on a new connection and on a kept one.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "common/json_schema.hpp"
#include "daemon/client.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"
#include "daemon/payloads.hpp"
#include "platform/local_socket.hpp"
#include "rounds.hpp"

namespace {

using namespace kav;
using namespace kav::daemon;

std::string endpoint_name(const char* what) {
  std::random_device rd;
  return std::string("kav-bench-") + what + "-" + std::to_string(rd());
}

term::Digest ten_turn_digest() {
  term::Digest d;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    term::Turn t;
    t.input = "please look at module " + n + " and fix the failing test in it";
    t.entries.push_back(term::digest_entry_agent(
        "I read the module and the test. The failure comes from an off-by-one in the loop that "
        "walks the buffer; I changed the bound and added a case for the empty input."));
    std::vector<term::ToolUse> tools;
    tools.push_back({"Read", "src/module_" + n + ".cpp"});
    tools.push_back({"Edit", "src/module_" + n + ".cpp"});
    tools.push_back({"Bash", "ctest -R module_" + n});
    t.entries.push_back(term::digest_entry_tool_sprint(std::move(tools)));
    term::DigestEntry context;
    context.value = term::DigestEntry::Context{"git", "M src/module.cpp", "2024-05-01T10:00:00Z"};
    t.entries.push_back(std::move(context));
    d.turns.push_back(std::move(t));
  }
  return d;
}

// The project's listener: accepts connections on its own thread until destroyed; each is handed
// to `serve`.
class Server {
 public:
  Server(const char* what, std::function<void(platform::LocalStream&)> serve)
      : name_(endpoint_name(what)) {
    auto l = platform::listen(name_);
    if (!l) {
      std::fprintf(stderr, "listen failed: %s\n", l.error().to_string().c_str());
      std::exit(1);
    }
    thread_ = std::thread([this, l = std::move(*l), serve = std::move(serve)]() mutable {
      for (;;) {
        auto s = l.accept();
        if (!s || stop_) return;
        serve(*s);
      }
    });
  }
  ~Server() {
    stop_ = true;
    (void)platform::connect(name_);
    thread_.join();
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Bytes {
  std::string hello;    // the hello frame
  std::string request;  // the digest_snapshot frame
  std::string reply;    // the digest_result frame
};

class StringStream final : public platform::ByteStream {
 public:
  std::string out;
  std::expected<std::size_t, IoError> read(void*, std::size_t) override { return 0; }
  std::expected<std::size_t, IoError> write(const void* d, std::size_t n) override {
    out.append(static_cast<const char*>(d), n);
    return n;
  }
  std::expected<void, IoError> flush() override { return {}; }
};

const Bytes& wire_bytes() {
  static const Bytes bytes = [] {
    StringStream hello, req, rep;
    (void)send_hello(hello, Role::brain);
    (void)send_frame(req, snapshot_kind, DigestReq{"session-1", 0, {}});
    (void)send_frame(rep, result_kind, DigestResult{ten_turn_digest(), 3});
    return Bytes{std::move(hello.out), std::move(req.out), std::move(rep.out)};
  }();
  return bytes;
}

// --- raw syscalls on a plain abstract socket ------------------------------------------------

struct RawAddress {
  sockaddr_un addr{};
  socklen_t length = 0;

  explicit RawAddress(const std::string& name) {
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // a leading NUL: abstract
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
};

bool raw_write(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool raw_read(int fd, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, into + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int raw_connect(const RawAddress& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the greeting's bytes, then answers each request's bytes with the reply's, on each
// connection in turn, until destroyed.
class RawServer {
 public:
  RawServer() : address_(endpoint_name("raw")) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address_.addr), address_.length) !=
            0 ||
        ::listen(listener_, 64) != 0) {
      std::perror("raw listen");
      std::exit(1);
    }
    thread_ = std::thread([this] {
      const Bytes& b = wire_bytes();
      std::string in(b.hello.size() + b.request.size(), '\0');
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        if (fd < 0) continue;
        if (raw_read(fd, in.data(), b.hello.size())) {
          while (raw_read(fd, in.data(), b.request.size()) && raw_write(fd, b.reply)) {
          }
        }
        ::close(fd);
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    const int fd = raw_connect(address_);
    if (fd >= 0) ::close(fd);
    thread_.join();
    ::close(listener_);
  }
  const RawAddress& address() const { return address_; }

 private:
  RawAddress address_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- the protocol ---------------------------------------------------------------------------

// The hub's side: greeting, then requests answered from the digest, as the server does it.
void serve_snapshots(platform::LocalStream& s) {
  static const term::Digest digest = ten_turn_digest();
  if (!read_hello(s, Role::brain)) return;
  for (;;) {
    auto frame = receive_frame(s);
    if (!frame) return;
    auto req = frame->payload_as<DigestReq>();
    if (!req) return;
    if (!send_frame(s, "digest_result", DigestResult{digest, 3})) return;
  }
}

// One request and its decoded reply on a kept connection.
bool snapshot_on(platform::LocalStream& s) {
  if (!send_frame(s, "digest_snapshot", DigestReq{"session-1", 0, {}})) return false;
  auto reply = receive_frame(s);
  if (!reply) return false;
  auto result = reply->payload_as<DigestResult>();
  return result && result->digest;
}

}  // namespace

int main() {
  const Bytes& b = wire_bytes();
  Server hub("proto", serve_snapshots);
  RawServer raw;
  std::string in(b.reply.size(), '\0');
  bool failed = false;

  // Per new connection: connect, greet, ask, read (and, for the protocol, decode) the reply.
  constexpr int rounds = 2000;
  const auto [raw_call, proto_call] = kav::bench::alternating_medians(
      rounds,
      [&] {
        const int fd = raw_connect(raw.address());
        failed |= fd < 0 || !raw_write(fd, b.hello) || !raw_write(fd, b.request) ||
                  !raw_read(fd, in.data(), in.size());
        if (fd >= 0) ::close(fd);
      },
      [&] {
        auto r = request_snapshot(hub.name(), "session-1");
        failed |= !r || !*r;
      });

  // On a kept connection: the request and the reply only.
  const int raw_fd = raw_connect(raw.address());
  auto kept = connect_hub(hub.name());
  if (raw_fd < 0 || !raw_write(raw_fd, b.hello) || !kept) {
    std::printf("connecting failed\n");
    return 1;
  }
  const auto [raw_kept, proto_kept] = kav::bench::alternating_medians(
      rounds,
      [&] { failed |= !raw_write(raw_fd, b.request) || !raw_read(raw_fd, in.data(), in.size()); },
      [&] { failed |= !snapshot_on(*kept); });
  ::close(raw_fd);
  if (failed) {
    std::printf("a round trip failed\n");
    return 1;
  }

  std::printf("per new connection, medians of %d alternating round trips:\n", rounds);
  kav::bench::print_comparison("raw syscalls", raw_call, "request_snapshot", proto_call, 1.5);
  std::printf("\non a kept connection, medians of %d alternating round trips:\n", rounds);
  kav::bench::print_comparison("raw syscalls", raw_kept, "request + decoded reply", proto_kept,
                               1.5);
  return 0;
}
