// A snapshot-sized round trip of the digest protocol (hello, request, a 10-turn digest reply),
// against the same bytes exchanged with raw syscalls on a plain abstract Unix socket written
// here, both per new connection and on a kept connection. The protocol side is the project's
// own on both ends: its listener, frames, handshake and payload codecs. Timed by alternating
// rounds with both ends on one processor; target: at most 1.5x raw on a new connection. A kept
// connection has none: there the raw side costs little beyond the kernel's copies, and the
// encoding and decoding the protocol adds (timed alone at the end) keep it near 1.8x.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
#include "daemon/hub.hpp"
#include "daemon/payloads.hpp"
#include "daemon/server.hpp"
#include "one_cpu.hpp"
#include "platform/local_socket.hpp"
#include "raw_socket.hpp"
#include "rounds.hpp"

namespace {

using namespace kav;
using namespace kav::daemon;
using kav::bench::raw_connect;
using kav::bench::raw_listen;
using kav::bench::raw_read;
using kav::bench::raw_write;
using kav::bench::RawFd;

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

// Writes append to `out`; reads take `in` from `at` on.
class StringStream final : public platform::ByteStream {
 public:
  std::string out;
  std::string_view in;
  std::size_t at = 0;
  std::expected<std::size_t, IoError> read(void* d, std::size_t n) override {
    n = std::min(n, in.size() - at);
    std::memcpy(d, in.data() + at, n);
    at += n;
    return n;
  }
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

// Reads the greeting's bytes, then answers each request's bytes with the reply's, on each
// connection in turn, until destroyed.
class RawServer {
 public:
  RawServer() : name_(endpoint_name("raw")), listener_(raw_listen(name_)) {
    if (!listener_.valid()) {
      std::perror("raw listen");
      std::exit(1);
    }
    thread_ = std::thread([this] {
      const Bytes& b = wire_bytes();
      std::string in(b.hello.size() + b.request.size(), '\0');
      for (;;) {
        const RawFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (stop_) return;
        if (!fd.valid()) continue;
        if (raw_read(fd.get(), in.data(), b.hello.size())) {
          while (raw_read(fd.get(), in.data(), b.request.size()) && raw_write(fd.get(), b.reply)) {
          }
        }
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    (void)raw_connect(name_);  // wakes the accept
    thread_.join();
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  RawFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- the protocol ---------------------------------------------------------------------------

// The hub's side, as the daemon runs it: each connection served by the server's own
// handle_connection over one hub, every request projecting the same digest.
const term::Digest& served_digest() {
  static const term::Digest digest = ten_turn_digest();
  return digest;
}

void serve_snapshots(platform::LocalStream& s) {
  static DigestHub hub;
  static const Projector project = [](std::string_view, const DigestOverride&) {
    return served_digest();
  };
  (void)handle_connection(s, hub, project);
}

// One request and its decoded reply on a kept connection.
bool snapshot_on(platform::LocalStream& s) {
  if (!send_frame(s, snapshot_kind, DigestReq{"session-1", 0, {}})) return false;
  auto reply = receive_frame(s);
  if (!reply) return false;
  auto result = reply->payload_as<DigestResult>();
  return result && result->digest;
}

}  // namespace

int main() {
  kav::bench::run_on_one_cpu();
  const Bytes& b = wire_bytes();
  Server hub("proto", serve_snapshots);
  RawServer raw;
  std::string in(b.reply.size(), '\0');
  bool failed = false;

  // Per new connection: connect, greet, ask, read (and, for the protocol, decode) the reply.
  constexpr int runs = 7;
  constexpr int rounds = 1000;
  const auto new_connection = kav::bench::alternating_runs(
      runs, rounds,
      [&] {
        const RawFd fd = raw_connect(raw.name());
        failed |= !fd.valid() || !raw_write(fd.get(), b.hello) || !raw_write(fd.get(), b.request) ||
                  !raw_read(fd.get(), in.data(), in.size());
      },
      [&] {
        auto r = request_snapshot(hub.name(), "session-1");
        failed |= !r || !*r;
      });

  // On a kept connection: the request and the reply only.
  RawFd raw_fd = raw_connect(raw.name());
  auto kept = connect_hub(hub.name());
  if (!raw_fd.valid() || !raw_write(raw_fd.get(), b.hello) || !kept) {
    std::printf("connecting failed\n");
    return 1;
  }
  const auto kept_connection = kav::bench::alternating_runs(
      runs, rounds,
      [&] {
        failed |=
            !raw_write(raw_fd.get(), b.request) || !raw_read(raw_fd.get(), in.data(), in.size());
      },
      [&] { failed |= !snapshot_on(*kept); });
  raw_fd.reset();  // the raw server's thread ends its connection before it can stop
  if (failed) {
    std::printf("a round trip failed\n");
    return 1;
  }

  // The work the protocol side adds to a round trip, timed alone in memory: the server's
  // projection (a copy of the digest), the decoded reply's values made and freed (a copy of the
  // result: what any decoder must allocate), and the client's whole decode of the reply.
  StringStream reply_bytes;
  reply_bytes.in = b.reply;
  Frame reply;
  if (!receive_frame(reply_bytes, reply)) {
    std::printf("reading the reply failed\n");
    return 1;
  }
  const auto decoded = reply.payload_as<DigestResult>();
  if (!decoded) {
    std::printf("decoding the reply failed\n");
    return 1;
  }
  const auto parts =
      kav::bench::round_medians(rounds, {[&] {
                                           failed |= served_digest().turns.size() !=
                                                     term::Digest(served_digest()).turns.size();
                                         },
                                         [&] { failed |= !DigestResult(*decoded).digest; },
                                         [&] {
                                           auto r = reply.payload_as<DigestResult>();
                                           failed |= !r || !r->digest;
                                         }});

  std::printf("per new connection, %d runs of %d alternating round trips:\n", runs, rounds);
  kav::bench::print_runs("raw syscalls", "request_snapshot", new_connection, 1.5);
  std::printf("\non a kept connection, %d runs of %d alternating round trips:\n", runs, rounds);
  kav::bench::print_runs("raw syscalls", "request + decoded reply", kept_connection, {});
  std::printf("\nin memory, without the socket, medians of %d rounds:\n", rounds);
  kav::bench::print_time("the server's projection (a copy of the digest)", parts[0]);
  kav::bench::print_time("the decoded reply's values made and freed", parts[1]);
  kav::bench::print_time("decoding the reply, its values freed", parts[2]);
  std::printf("\nload average at end: %s\n", kav::bench::load_average().c_str());
  return 0;
}
