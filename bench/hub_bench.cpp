// The digest server against raw syscalls on a plain abstract Unix socket, measured by alternating
// rounds:
// - a snapshot through the real server on a new connection, the session built from a 10-turn
//   digest.log, against a raw ping-pong of the same bytes on a new connection;
// - one change reaching 100 subscribers through the hub and their relays, against the same frames
//   written by one thread to 100 raw sockets.
// Both ends on one processor. Prints each ratio server / raw, without a target: a snapshot on a
// new connection starts a thread of its own, and a change wakes one relay thread per subscriber,
// where the raw side serves from one thread; on one processor that keeps the fan-out near 2x.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/client.hpp"
#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"
#include "daemon/hub.hpp"
#include "daemon/payloads.hpp"
#include "daemon/server.hpp"
#include "daemon/session_build.hpp"
#include "one_cpu.hpp"
#include "platform/env.hpp"
#include "platform/file_replace.hpp"
#include "raw_socket.hpp"
#include "rounds.hpp"
#include "store/home.hpp"
#include "store/info.hpp"

namespace {

using namespace kav;
using namespace kav::daemon;
using kav::bench::raw_connect;
using kav::bench::raw_listen;
using kav::bench::raw_read;
using kav::bench::raw_write;
using kav::bench::RawFd;

constexpr int fan_out = 100;
constexpr int runs = 7;
constexpr int snapshot_rounds = 500;
constexpr int fan_out_rounds = 150;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string unique_name(const char* what) {
  std::random_device rd;
  return std::string("kav-bench-") + what + "-" + std::to_string(rd());
}

template <class T>
std::string frame_bytes(std::string_view kind, const T& payload) {
  auto frame = frame_text(kind, payload);
  if (!frame) fail("frame failed: " + frame.error().to_string());
  return std::move(*frame);
}

// One whole frame, its 4-byte big-endian length first; the text is not decoded.
bool raw_read_frame(int fd, std::string& frame) {
  unsigned char prefix[4];
  if (!raw_read(fd, reinterpret_cast<char*>(prefix), sizeof prefix)) return false;
  const std::size_t size = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                           (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
  if (size > (1u << 20)) return false;  // the bench's frames are a few KiB
  frame.resize(size);
  return raw_read(fd, frame.data(), size);
}

// A home of its own with one session whose digest.log holds 10 turns (the default window keeps
// the last 3); removed at exit.
class Home {
 public:
  Home() : path_(std::filesystem::temp_directory_path() / unique_name("home")) {
    std::filesystem::create_directories(path_);
    if (!platform::set_env("KAV_HOME", path_.string())) fail("cannot set KAV_HOME");
    const auto folder = store::session_dir("bench");
    std::filesystem::create_directories(folder);
    std::string log;
    for (int i = 0; i < 10; ++i) {
      const std::string n = std::to_string(i);
      log += R"({"role":"input","text":"please look at module )" + n +
             R"( and fix the failing test in it"})"
             "\n";
      log += R"({"role":"agent","text":"I read the module and the test. The failure comes from an )"
             R"(off-by-one in the loop that walks the buffer; I changed the bound."})"
             "\n";
      for (const char* tool : {"Read", "Edit", "Bash"}) {
        log += R"({"role":"tool","text":"","tool":{"name":")" + std::string(tool) +
               R"(","arg":"src/module_)" + n +
               R"(.cpp"}})"
               "\n";
      }
    }
    // A session as the host writes it, with no adapter: its records come from digest.log.
    if (!store::write_info(folder, store::InfoJson("bench", "0", 1, "bench-run", "live_agent"))) {
      fail("cannot write info.json");
    }
    FILE* f = std::fopen((folder / "digest.log").string().c_str(), "wb");
    if (!f || std::fwrite(log.data(), 1, log.size(), f) != log.size()) fail("cannot write log");
    std::fclose(f);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

// The real server on its own endpoint; it is never stopped and ends with the process.
std::string start_server(std::shared_ptr<DigestHub> hub, Projector project = project_session) {
  const std::string name = unique_name("hub");
  std::thread([name, hub, project] { (void)serve(name, hub, project); }).detach();
  for (int i = 0; i < 10000; ++i) {
    if (raw_connect(name).get() >= 0) return name;
    std::this_thread::yield();
  }
  fail("server did not start");
}

// The raw side of a snapshot: a thread that reads the greeting's and the request's bytes and
// writes the reply's, on each new connection.
class RawPingPong {
 public:
  RawPingPong(std::string hello, std::string request, std::string reply)
      : name_(unique_name("raw")),
        request_(std::move(hello) + std::move(request)),
        reply_(std::move(reply)) {
    RawFd listener = raw_listen(name_);
    if (!listener.valid()) fail("raw listen failed");
    std::thread([this, listener = std::move(listener)] {
      std::string in(request_.size(), '\0');
      for (;;) {
        RawFd s(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (s.get() < 0) return;
        if (raw_read(s.get(), in.data(), in.size())) (void)raw_write(s.get(), reply_);
      }
    }).detach();
  }

  // The client writes the greeting and the request as the project's client does: two writes.
  bool round_trip(std::size_t hello_size) const {
    RawFd s = raw_connect(name_);
    std::string in(reply_.size(), '\0');
    const std::string_view request(request_);
    return s.get() >= 0 && raw_write(s.get(), request.substr(0, hello_size)) &&
           raw_write(s.get(), request.substr(hello_size)) &&
           raw_read(s.get(), in.data(), in.size());
  }

  const std::string& reply() const { return reply_; }

 private:
  std::string name_;
  std::string request_, reply_;
};

struct Snapshots {
  Home home;
  std::string server = start_server(std::make_shared<DigestHub>());
  // The same server handing out a digest built once: what the server costs without the build.
  term::Digest built = project_session("bench", {});
  std::string stored_server =
      start_server(std::make_shared<DigestHub>(),
                   [this](std::string_view, const DigestOverride&) { return built; });
  std::string hello = frame_bytes("hello", Hello(Role::brain));
  RawPingPong raw{hello, frame_bytes(snapshot_kind, DigestReq{"bench", 0, {}}),
                  frame_bytes(result_kind, DigestResult{built, 1})};

  bool raw_snapshot() const { return raw.round_trip(hello.size()); }
};

bool server_snapshot(const std::string& endpoint) {
  auto r = request_snapshot(endpoint, "bench");
  return r && *r;
}

// One raw reader per socket, each counting the frames it has read; the writer waits until all
// have one.
class Readers {
 public:
  explicit Readers(std::vector<RawFd> sockets) : count_(static_cast<int>(sockets.size())) {
    for (auto& s : sockets) {
      std::thread([this, s = std::move(s)] {
        std::string frame;
        while (raw_read_frame(s.get(), frame)) {
          if (arrived_.fetch_add(1) + 1 == count_) arrived_.notify_one();
        }
      }).detach();
    }
  }

  void reset() { arrived_ = 0; }
  void wait_all() {
    for (int n = arrived_.load(); n < count_; n = arrived_.load()) arrived_.wait(n);
  }

 private:
  const int count_;
  std::atomic<int> arrived_{0};
};

// 100 subscribers of one session through the real server; each change alternates the last turn.
class HubFanOut {
 public:
  HubFanOut() : hub_(std::make_shared<DigestHub>()) {
    digests_[0] = digest("first");
    digests_[1] = digest("second");
    const std::string name =
        start_server(hub_, [this](std::string_view, const DigestOverride&) { return digests_[0]; });
    const std::string subscribe = frame_bytes("hello", Hello(Role::brain)) +
                                  frame_bytes(subscribe_kind, DigestReq{"fan", 0, {}});
    std::vector<RawFd> sockets;
    std::string first;
    for (int i = 0; i < fan_out; ++i) {
      RawFd s = raw_connect(name);
      // The first delta, the whole digest, is out of the way before the readers start.
      if (s.get() < 0 || !raw_write(s.get(), subscribe) || !raw_read_frame(s.get(), first)) {
        fail("subscribe failed");
      }
      sockets.push_back(std::move(s));
    }
    readers_ = std::make_unique<Readers>(std::move(sockets));
  }

  void change() {
    readers_->reset();
    next_ ^= 1;
    hub_->publish("fan", digests_[next_]);
    readers_->wait_all();
  }

  // The deltas the relays write, in turn, for the raw side.
  std::vector<std::string> delta_frames() const {
    return {daemon::delta_frame(DigestUpdate{7, 9, {digests_[1].turns.back()}}),
            daemon::delta_frame(DigestUpdate{8, 9, {digests_[0].turns.back()}})};
  }

 private:
  static term::Digest digest(const std::string& last) {
    term::Digest d = project_session("bench", {});
    while (d.turns.size() < 10) d.turns.push_back(d.turns.front());
    d.turns.back().entries.push_back(term::digest_entry_agent("and then " + last));
    return d;
  }

  std::shared_ptr<DigestHub> hub_;
  term::Digest digests_[2];
  int next_ = 0;
  std::unique_ptr<Readers> readers_;
};

// The same frames written to 100 raw sockets by one thread.
class RawFanOut {
 public:
  explicit RawFanOut(std::vector<std::string> frames) : frames_(std::move(frames)) {
    const std::string name = unique_name("raw-fan");
    const RawFd listener = raw_listen(name);
    if (!listener.valid()) fail("raw listen failed");
    std::vector<RawFd> readers;
    for (int i = 0; i < fan_out; ++i) {
      RawFd c = raw_connect(name);
      RawFd s(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.get() < 0 || s.get() < 0) fail("raw connect failed");
      readers.push_back(std::move(c));
      writers_.push_back(std::move(s));
    }
    readers_ = std::make_unique<Readers>(std::move(readers));
  }

  void change() {
    readers_->reset();
    next_ ^= 1;
    for (const auto& w : writers_) {
      if (!raw_write(w.get(), frames_[next_])) fail("raw write failed");
    }
    readers_->wait_all();
  }

 private:
  std::vector<std::string> frames_;
  std::vector<RawFd> writers_;
  std::unique_ptr<Readers> readers_;
  int next_ = 0;
};

// Runs of alternating rounds of the raw operation and ours; prints both medians and the ratio
// with its spread.
template <class Raw, class Ours>
void compare(const char* what, int rounds, Raw&& raw, Ours&& ours) {
  const auto r = kav::bench::alternating_runs(runs, rounds, raw, ours);
  std::printf("\n%s, %d runs of %d alternating rounds:\n", what, runs, rounds);
  kav::bench::print_runs("raw syscalls", "this project", r, {});
}

}  // namespace

int main() {
  kav::bench::run_on_one_cpu();
  Snapshots snapshots;  // the home comes first
  HubFanOut hub_fan_out;
  RawFanOut raw_fan_out(hub_fan_out.delta_frames());
  std::printf("snapshot reply %zu bytes; delta to each subscriber %zu bytes\n",
              snapshots.raw.reply().size(), hub_fan_out.delta_frames()[0].size());

  bool failed = false;
  const auto raw_snapshot = [&] { failed |= !snapshots.raw_snapshot(); };
  compare("A snapshot on a new connection", snapshot_rounds, raw_snapshot,
          [&] { failed |= !server_snapshot(snapshots.server); });
  compare("The same from a digest built once, to show what the build costs", snapshot_rounds,
          raw_snapshot, [&] { failed |= !server_snapshot(snapshots.stored_server); });
  // The build alone, without the socket, beside what its file reads cost by themselves.
  const auto folder = store::session_dir("bench");
  const auto build = kav::bench::round_medians(
      snapshot_rounds, {[&] { failed |= project_session("bench", {}).turns.empty(); },
                        [&] {
                          failed |=
                              !platform::read_file(folder / "info.json", std::size_t{1} << 20) ||
                              !platform::read_file(folder / "digest.log", std::size_t{1} << 20);
                        }});
  std::printf("\nThe build alone, without the socket, medians of %d rounds:\n", snapshot_rounds);
  kav::bench::print_time("project_session", build[0]);
  kav::bench::print_time("reading its two files, nothing parsed", build[1]);
  compare(
      "One change reaching 100 subscribers", fan_out_rounds, [&] { raw_fan_out.change(); },
      [&] { hub_fan_out.change(); });
  std::printf("\nload average at end: %s\n", kav::bench::load_average().c_str());
  if (failed) fail("a round failed");
  return 0;
}
