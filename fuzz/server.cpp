// One server connection from a brain's valid hello and fuzzed frames after it: the connection
// ends, the projector only ever sees ids that are one plain folder name, and every reply is a
// whole frame of kind "digest_result" or "digest_delta" whose payload reads as its record.
//
// Input: frame bodies separated by line feeds, each sent with its length in front; a part that
// starts with byte 0x01 goes on the stream as it is, without a length.

#include "daemon/server.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/frame_json.hpp"
#include "daemon/handshake.hpp"
#include "daemon/hub.hpp"
#include "daemon/memory_stream.hpp"
#include "daemon/payloads.hpp"
#include "fuzz_check.hpp"
#include "store/home.hpp"

using namespace kav;
using daemon::testing::MemoryStream;

namespace {

// A subscription only skips changes up to the version its request names; a run publishes at most
// this many to end one.
constexpr std::uint64_t max_publishes = 64;
constexpr auto run_limit = std::chrono::seconds(5);

// Reads the input; once `refuse` is set every write takes nothing, which ends a relay.
class PeerStream final : public platform::ByteStream {
 public:
  explicit PeerStream(std::string in) : input_(std::move(in)) {}
  std::atomic<bool> refuse{false};
  std::string output;

  std::expected<std::size_t, IoError> read(void* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, input_.size() - read_pos_);
    std::memcpy(buffer, input_.data() + read_pos_, n);
    read_pos_ += n;
    return n;
  }
  std::expected<std::size_t, IoError> write(const void* data, std::size_t size) override {
    if (refuse) return 0;
    output.append(static_cast<const char*>(data), size);
    return size;
  }
  std::expected<void, IoError> flush() override { return {}; }

 private:
  std::string input_;
  std::size_t read_pos_ = 0;
};

const std::string& hello_bytes() {
  static const std::string bytes = [] {
    MemoryStream stream;
    fuzz::check(daemon::send_hello(stream, daemon::Role::brain).has_value(),
                "the hello can be written");
    return stream.output;
  }();
  return bytes;
}

// A digest that tells the request apart; at most four turns, so a longer one always differs.
term::Digest stub_digest(std::string_view id, const daemon::DigestOverride& over) {
  term::Digest digest;
  const std::uint64_t turns = over.window_turns.value_or(1) % 4 + 1;
  for (std::uint64_t i = 0; i < turns; ++i) digest.turns.push_back(term::Turn{std::string(id), {}});
  return digest;
}

// The subscription of the connection, when one of its frames asks for one: its request, or none.
std::optional<daemon::DigestReq> subscription(const std::string& stream_bytes) {
  MemoryStream stream{stream_bytes};
  if (!daemon::receive_frame(stream)) return std::nullopt;  // the hello
  for (;;) {
    auto frame = daemon::receive_frame(stream);
    if (!frame) return std::nullopt;
    if (frame->kind == daemon::subscribe_kind) {
      auto req = frame->payload_as<daemon::DigestReq>();
      return req ? std::optional(*req) : std::nullopt;
    }
  }
}

void check_replies(const std::string& output) {
  MemoryStream stream{output};
  while (stream.read_pos < output.size()) {
    auto frame = daemon::receive_frame(stream);
    fuzz::check(frame.has_value(), "every reply is a whole frame",
                frame ? "" : frame.error().message);
    if (frame->kind == daemon::result_kind) {
      fuzz::check(frame->payload_as<daemon::DigestResult>().has_value(),
                  "a digest_result reply reads as a DigestResult");
    } else {
      fuzz::check(frame->kind == daemon::delta_kind, "every reply is a result or a delta",
                  frame->kind);
      fuzz::check(frame->payload_as<daemon::DigestUpdate>().has_value(),
                  "a digest_delta reply reads as a DigestUpdate");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes = hello_bytes();
  for (const std::string_view part : fuzz::split(fuzz::as_text(data, size), '\n')) {
    if (part.starts_with('\x01')) {
      bytes += part.substr(1);
    } else {
      bytes += daemon::testing::frame_bytes(part);
    }
  }

  const auto sub = subscription(bytes);
  // A subscription above every version a run reaches waits, by design, for changes to come.
  if (sub && sub->from_version >= max_publishes) return 0;

  daemon::DigestHub hub;
  PeerStream stream{bytes};
  std::mutex mutex;
  std::string last_id;
  const daemon::Projector project = [&](std::string_view id, const daemon::DigestOverride& over) {
    fuzz::check(store::is_plain_folder_name(id), "the projector only sees plain folder names", id);
    std::lock_guard lock(mutex);
    last_id = id;
    return stub_digest(id, over);
  };

  if (!sub) {
    (void)daemon::handle_connection(stream, hub, project);
  } else {
    // A relay ends when its peer stops taking deltas: once it has subscribed, writes are refused
    // and changes published until one reaches it.
    std::promise<void> ended;
    auto done = ended.get_future();
    std::thread connection([&] {
      (void)daemon::handle_connection(stream, hub, project);
      ended.set_value();
    });
    const auto deadline = std::chrono::steady_clock::now() + run_limit;
    std::uint64_t published = 0;
    while (done.wait_for(std::chrono::microseconds(100)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) {
        fuzz::broken("a connection ends once its peer stops taking deltas");
      }
      if (published > max_publishes) continue;  // enough to pass the request's version
      std::string id;
      {
        std::lock_guard lock(mutex);
        id = last_id;
      }
      if (id.empty() || hub.subscriber_count(id) == 0) continue;
      stream.refuse = true;
      term::Digest change;
      change.turns.assign(5 + published % 2, term::Turn{});
      hub.publish(id, std::move(change));
      ++published;
    }
    connection.join();
  }
  check_replies(stream.output);
  return 0;
}
