// Reading transcript record lines, against the fastest JSON readers there are, and projecting
// what was read.
//
// The corpus is about 50 MB of generated transcript lines: user inputs, agent messages of a few
// hundred characters, tool uses with arguments of every length, and some context lines (which
// every reader refuses as records: they have no `role`). Each contender builds the same
// DigestRecord from every line under the same rules: the line's UTF-8 validated, one object,
// `role` required and one of its names, `text`, `ts` and the tool's `name` and `arg` strings,
// `ts` possibly null, the tool's `name` required, a repeated key refused (but by the nlohmann
// DOM, which cannot see one), unknown keys skipped. Before timing, each one's records are
// checked equal to parse_record_line's on every line.
//
// The baselines are compiled for this machine's processor, their best (simdjson's On-Demand
// reader uses the instruction set it is compiled for); the project as it ships. Timed by
// alternating rounds over the whole corpus; the project's reader is kept from line to line, as
// each contender keeps its parser. Targets: the project's at least as fast as the faster RapidJSON
// and at least 0.75x simdjson On-Demand; projecting with the default window at least 10x faster
// than parsing.

#if defined(__SSE4_2__)
#define RAPIDJSON_SSE42  // its vectorised whitespace and string scans
#endif
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_schema.hpp"
#include "common/unicode.hpp"
#include "rounds.hpp"
#include "term/projection.hpp"
#include "term/records.hpp"

namespace {

using kav::term::DigestRecord;
using kav::term::DigestRole;
using kav::term::ProjectionOptions;
using kav::term::ToolRef;
using kav::term::TranscriptItem;

constexpr std::size_t target_bytes = 50'000'000;
constexpr int rounds = 9;

const char* const words[] = {
    "the",        "file",       "function", "returns",
    "error",      "value",      "test",     "build",
    "config",     "module",     "parser",   "should",
    "handle",     "empty",      "input",    "when",
    "we",         "read",       "line",     "from",
    "disk",       "and",        "then",     "check",
    "whether",    "it",         "matches",  "schema",
    "output",     "cache",      "thread",   "lock",
    "session",    "transcript", "digest",   "window",
    "turn",       "tool",       "sprint",   "argument",
    "caf\u00e9",  "na\u00efve", "\u2192",   "r\u00e9sum\u00e9",
    "\"quoted\"", "path\\to",   "x=1;",
};
const char* const tools[] = {"Read", "Write", "Edit", "Bash", "Grep", "Glob", "WebFetch"};

class Corpus {
 public:
  Corpus() : rng_(2024) {
    while (bytes < target_bytes) add_turn();
  }

  // Each line's capacity leaves simdjson the padding it reads past the end, so that no
  // contender pays for a copy.
  std::vector<std::string> lines;
  std::size_t bytes = 0;

 private:
  std::string sentence(std::size_t min_chars, std::size_t max_chars) {
    const std::size_t want = std::uniform_int_distribution<std::size_t>(min_chars, max_chars)(rng_);
    std::string out;
    while (out.size() < want) {
      if (!out.empty()) out += (rng_() % 12 == 0) ? ".\n" : " ";
      out += words[rng_() % std::size(words)];
    }
    return out;
  }

  std::string timestamp() {
    clock_ms_ += 1 + rng_() % 4000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-05-01T%02u:%02u:%02u.%03uZ",
                  static_cast<unsigned>(clock_ms_ / 3'600'000 % 24),
                  static_cast<unsigned>(clock_ms_ / 60'000 % 60),
                  static_cast<unsigned>(clock_ms_ / 1000 % 60),
                  static_cast<unsigned>(clock_ms_ % 1000));
    return buf;
  }

  std::string tool_arg() {
    switch (rng_() % 4) {
      case 0:
        return "src/" + std::string(words[rng_() % std::size(words)]) + "/mod.rs";
      case 1:
        return "cargo test -p kav-" + std::string(words[rng_() % std::size(words)]);
      case 2:
        return "  " + sentence(20, 80) + "  ";
      default:
        return sentence(200, 2000);  // a file body or a patch
    }
  }

  void push(const nlohmann::ordered_json& line) {
    std::string text = line.dump();
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    bytes += text.size();
    lines.push_back(std::move(text));
  }

  void add_turn() {
    push({{"role", "input"}, {"text", sentence(40, 300)}, {"ts", timestamp()}});
    const int steps = 2 + static_cast<int>(rng_() % 12);
    for (int i = 0; i < steps; ++i) {
      const auto kind = rng_() % 20;
      if (kind < 7) {
        push({{"role", "agent"}, {"text", sentence(150, 600)}, {"ts", timestamp()}});
      } else if (kind < 19) {
        push({{"role", "tool"},
              {"tool", {{"name", tools[rng_() % std::size(tools)]}, {"arg", tool_arg()}}},
              {"ts", timestamp()}});
      } else {
        push({{"context_kind", "compaction"}, {"body", sentence(50, 200)}, {"ts", timestamp()}});
      }
    }
  }

  std::mt19937_64 rng_;
  std::uint64_t clock_ms_ = 0;
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

std::optional<DigestRole> role_named(std::string_view name) {
  if (name == "input") return DigestRole::input;
  if (name == "agent") return DigestRole::agent;
  if (name == "tool") return DigestRole::tool;
  return std::nullopt;
}

// The record rules that follow the read: a role, and a tool record with its tool.
std::optional<DigestRecord> finished(DigestRecord& record, bool has_role) {
  if (!has_role || (record.role == DigestRole::tool && !record.tool)) return std::nullopt;
  return std::move(record);
}

// --- simdjson On-Demand -----------------------------------------------------------------------

class SimdjsonReader {
 public:
  std::optional<DigestRecord> read(const std::string& line) {
    simdjson::ondemand::document doc;
    if (parser_.iterate(simdjson::padded_string_view(line)).get(doc)) return std::nullopt;
    simdjson::ondemand::object object;
    if (doc.get_object().get(object)) return std::nullopt;
    DigestRecord record;
    unsigned seen = 0;
    for (auto field : object) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return std::nullopt;
      auto value = field.value();
      if (key == "role") {
        if (!first(seen, 1)) return std::nullopt;
        std::string_view name;
        if (value.get_string().get(name)) return std::nullopt;
        const auto role = role_named(name);
        if (!role) return std::nullopt;
        record.role = *role;
      } else if (key == "text") {
        if (!first(seen, 2) || !read_string(value, record.text)) return std::nullopt;
      } else if (key == "tool") {
        if (!first(seen, 4) || !read_tool(value, record.tool.emplace())) return std::nullopt;
      } else if (key == "ts") {
        if (!first(seen, 8)) return std::nullopt;
        bool null = false;
        if (value.is_null().get(null)) return std::nullopt;
        if (!null && !read_string(value, record.ts.emplace())) return std::nullopt;
      }
      // An unknown key's value is skipped when the loop moves on.
    }
    // Nothing after the object: the document's iterator stands at its end.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    return finished(record, seen & 1);
  }

 private:
  static bool first(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  static bool read_string(simdjson::simdjson_result<simdjson::ondemand::value> value,
                          std::string& out) {
    std::string_view text;
    if (value.get_string().get(text)) return false;
    out.assign(text);
    return true;
  }

  static bool read_tool(simdjson::simdjson_result<simdjson::ondemand::value> value, ToolRef& tool) {
    simdjson::ondemand::object object;
    if (value.get_object().get(object)) return false;
    unsigned seen = 0;
    for (auto field : object) {
      std::string_view key;
      if (field.unescaped_key().get(key)) return false;
      if (key == "name") {
        if (!first(seen, 1) || !read_string(field.value(), tool.name)) return false;
      } else if (key == "arg") {
        if (!first(seen, 2) || !read_string(field.value(), tool.arg)) return false;
      }
    }
    return seen & 1;
  }

  simdjson::ondemand::parser parser_;
};

// --- RapidJSON SAX --------------------------------------------------------------------------

// Its own UTF-8 check goes one character at a time and turns off its vectorised string scan;
// checking the whole line first with simdjson's vectorised check and parsing without is
// RapidJSON at its fastest with every value still validated.
enum class Utf8Check { own, line_first };

template <Utf8Check check>
class RapidjsonReader {
 public:
  std::optional<DigestRecord> read(const std::string& line) {
    Handler handler;
    rapidjson::StringStream stream(line.c_str());
    constexpr unsigned flags =
        check == Utf8Check::own ? rapidjson::kParseValidateEncodingFlag : rapidjson::kParseNoFlags;
    if (check == Utf8Check::line_first && !simdjson::validate_utf8(line.data(), line.size())) {
      return std::nullopt;
    }
    if (reader_.Parse<flags>(stream, handler).IsError()) return std::nullopt;
    // RapidJSON stops at a NUL; a line holding one is not one JSON text.
    if (stream.Tell() != line.size()) return std::nullopt;
    return finished(handler.record, handler.seen & 1);
  }

 private:
  // The record's fields by their place: depth 1 is the record, depth 2 its tool object.
  enum class Slot { none, role, text, tool, ts, tool_name, tool_arg, skip };

  struct Handler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
    DigestRecord record;
    unsigned seen = 0;
    unsigned tool_seen = 0;
    Slot slot = Slot::none;
    int depth = 0;
    int skip_depth = 0;  // the depth a skipped value of an unknown key ends at; 0 when none

    bool first(unsigned& set, unsigned bit, Slot next) {
      if (set & bit) return false;
      set |= bit;
      slot = next;
      return true;
    }

    bool Key(const char* text, rapidjson::SizeType length, bool) {
      if (skip_depth) return true;
      const std::string_view key(text, length);
      if (depth == 1) {
        if (key == "role") return first(seen, 1, Slot::role);
        if (key == "text") return first(seen, 2, Slot::text);
        if (key == "tool") return first(seen, 4, Slot::tool);
        if (key == "ts") return first(seen, 8, Slot::ts);
      } else {
        if (key == "name") return first(tool_seen, 1, Slot::tool_name);
        if (key == "arg") return first(tool_seen, 2, Slot::tool_arg);
      }
      slot = Slot::skip;
      return true;
    }

    bool String(const char* text, rapidjson::SizeType length, bool) {
      if (skip_depth) return true;
      const std::string_view value(text, length);
      const Slot target = std::exchange(slot, Slot::none);
      switch (target) {
        case Slot::role: {
          const auto role = role_named(value);
          if (role) record.role = *role;
          return role.has_value();
        }
        case Slot::text:
          record.text.assign(value);
          return true;
        case Slot::ts:
          record.ts.emplace(value);
          return true;
        case Slot::tool_name:
          record.tool->name.assign(value);
          return true;
        case Slot::tool_arg:
          record.tool->arg.assign(value);
          return true;
        case Slot::skip:
          return true;
        default:
          return false;
      }
    }

    bool Null() {
      if (skip_depth) return true;
      const Slot target = std::exchange(slot, Slot::none);
      if (target == Slot::ts) record.ts.reset();
      return target == Slot::ts || target == Slot::skip;
    }

    // Numbers and booleans: only as values of unknown keys.
    bool Default() {
      if (skip_depth) return true;
      return std::exchange(slot, Slot::none) == Slot::skip;
    }

    bool StartObject() {
      if (skip_depth) {
        ++depth;
        return true;
      }
      const Slot target = std::exchange(slot, Slot::none);
      if (depth == 0 || target == Slot::tool) {
        if (target == Slot::tool) record.tool.emplace();
        ++depth;
        return true;
      }
      return start_skip(target);
    }

    bool StartArray() {
      if (skip_depth) {
        ++depth;
        return true;
      }
      return start_skip(std::exchange(slot, Slot::none));
    }

    bool start_skip(Slot target) {
      if (target != Slot::skip) return false;
      skip_depth = depth;
      ++depth;
      return true;
    }

    bool end() {
      --depth;
      if (skip_depth) {
        if (depth == skip_depth) skip_depth = 0;
        return true;
      }
      return depth != 1 || (tool_seen & 1);  // closing the tool object: its name was there
    }

    bool EndObject(rapidjson::SizeType) { return end(); }
    bool EndArray(rapidjson::SizeType) { return end(); }
  };

  rapidjson::Reader reader_;
};

// --- nlohmann DOM ---------------------------------------------------------------------------

// Parses into a DOM, then reads the record from it. A DOM keeps the last of repeated keys, so
// this one cannot refuse them.
std::optional<DigestRecord> nlohmann_read(const std::string& line) {
  const auto doc = nlohmann::json::parse(line, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  DigestRecord record;
  const auto string_at = [](const nlohmann::json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_string()) return false;
    out = it->get_ref<const std::string&>();
    return true;
  };
  const auto role = doc.find("role");
  if (role == doc.end() || !role->is_string()) return std::nullopt;
  const auto named = role_named(role->get_ref<const std::string&>());
  if (!named) return std::nullopt;
  record.role = *named;
  if (!string_at(doc, "text", record.text)) return std::nullopt;
  if (const auto tool = doc.find("tool"); tool != doc.end()) {
    if (!tool->is_object() || !tool->contains("name")) return std::nullopt;
    auto& ref = record.tool.emplace();
    if (!string_at(*tool, "name", ref.name) || !string_at(*tool, "arg", ref.arg)) {
      return std::nullopt;
    }
  }
  if (const auto ts = doc.find("ts"); ts != doc.end() && !ts->is_null()) {
    if (!ts->is_string()) return std::nullopt;
    record.ts = ts->get_ref<const std::string&>();
  }
  return finished(record, true);
}

// ---------------------------------------------------------------------------------------------

std::optional<DigestRecord> ours_read(const std::string& line) {
  auto record = kav::term::parse_record_line(line);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The project's reader kept across lines, as the simdjson contender keeps its parser.
class OursReader {
 public:
  std::optional<DigestRecord> read(const std::string& line) {
    reader_.load(line);
    auto record = reader_.record();
    if (!record) return std::nullopt;
    return std::move(*record);
  }

 private:
  kav::term::RecordReader reader_;
};

// Reads every line of the corpus with `read`; the total length of the texts read keeps the
// work from being optimised away.
template <class Read>
std::size_t read_all(Read&& read) {
  std::size_t total = 0;
  for (const auto& line : corpus().lines) {
    if (auto record = read(line)) total += record->text.size() + (record->tool ? 1 : 0);
  }
  return total;
}

// Whether `read` gives parse_record_line's record, or none where it gives an error, on every
// line: the contenders do the same work.
template <class Read>
bool agrees(const char* name, Read&& read) {
  std::size_t line_no = 0;
  for (const auto& line : corpus().lines) {
    ++line_no;
    if (read(line) != ours_read(line)) {
      std::printf("%s disagrees with parse_record_line on line %zu: %.80s\n", name, line_no,
                  line.c_str());
      return false;
    }
  }
  return true;
}

// The items the daemon would hand to project: context lines first, the rest as records.
std::vector<TranscriptItem> items() {
  std::vector<TranscriptItem> out;
  for (const auto& line : corpus().lines) {
    if (auto context = kav::term::parse_context_line(line)) {
      out.push_back(TranscriptItem::from_context(std::move(*context)));
    } else if (auto record = kav::term::parse_record_line(line)) {
      out.push_back(TranscriptItem{std::move(*record)});
    }
  }
  return out;
}

volatile std::size_t sink;

}  // namespace

int main() {
  OursReader ours_reader;
  const auto ours_kept_read = [&](const std::string& line) { return ours_reader.read(line); };
  SimdjsonReader simdjson_reader;
  RapidjsonReader<Utf8Check::line_first> rapidjson_reader;
  RapidjsonReader<Utf8Check::own> rapidjson_own_check_reader;
  const auto simdjson_read = [&](const std::string& line) { return simdjson_reader.read(line); };
  const auto rapidjson_read = [&](const std::string& line) { return rapidjson_reader.read(line); };
  const auto rapidjson_own_check_read = [&](const std::string& line) {
    return rapidjson_own_check_reader.read(line);
  };

  if (!agrees("RecordReader", ours_kept_read) || !agrees("simdjson", simdjson_read) ||
      !agrees("RapidJSON", rapidjson_read) ||
      !agrees("RapidJSON (own UTF-8 check)", rapidjson_own_check_read) ||
      !agrees("nlohmann", nlohmann_read)) {
    return 1;
  }

  const auto all_items = items();
  // The corpus as one text, as the daemon checks a whole digest.log before reading its lines.
  std::string whole;
  whole.reserve(corpus().bytes + corpus().lines.size());
  for (const auto& line : corpus().lines) (whole += line) += '\n';
  ProjectionOptions no_window;
  no_window.window_turns = ProjectionOptions::no_window;

  const auto m = kav::bench::round_medians(
      rounds, {
                  [&] { sink = read_all(ours_kept_read); },
                  [&] { sink = read_all(simdjson_read); },
                  [&] { sink = read_all(rapidjson_read); },
                  [&] { sink = read_all(rapidjson_own_check_read); },
                  [&] { sink = read_all(nlohmann_read); },
                  [&] {
                    std::size_t valid = 0;
                    for (const auto& line : corpus().lines) {
                      valid += simdjson::validate_utf8(line.data(), line.size());
                    }
                    sink = valid;
                  },
                  [&] { sink = kav::term::project(all_items, ProjectionOptions{}).turns.size(); },
                  [&] { sink = kav::term::project(all_items, no_window).turns.size(); },
                  [&] { sink = kav::is_valid_utf8(whole); },
                  [&] { sink = simdjson::validate_utf8(whole.data(), whole.size()); },
              });
  const double ours = m[0];
  const double mb = static_cast<double>(corpus().bytes) / 1e6;
  std::printf("medians of %d alternating rounds over the corpus:\n", rounds);
  const char* const names[] = {"RecordReader, kept",
                               "simdjson On-Demand",
                               "RapidJSON SAX, line's UTF-8 first",
                               "RapidJSON SAX, its own UTF-8 check",
                               "nlohmann DOM",
                               "limit: simdjson::validate_utf8"};
  std::printf("%-36s %9s %15s\n", "reader", "MB/s", "our time / its");
  for (std::size_t i = 0; i < std::size(names); ++i) {
    std::printf("%-36s %9.0f %15.2f\n", names[i], mb / m[i], ours / m[i]);
  }
  std::printf("\n");
  kav::bench::print_target("our time / faster RapidJSON's", ours / std::min(m[2], m[3]), 1.0);
  kav::bench::print_target("our speed / simdjson's", m[1] / ours, 0.75,
                           kav::bench::Bound::at_least);
  kav::bench::print_time("project, default window", m[6]);
  kav::bench::print_time("project, no window", m[7]);
  kav::bench::print_target("parsing / project, default window", ours / m[6], 10,
                           kav::bench::Bound::at_least);
  // Without a window every text of the corpus is copied into the digest: shown beside the
  // target, which is the daemon's case, not held to it.
  std::printf("%-48s %7.3f  (no target)\n", "parsing / project, no window", ours / m[7]);
  const double whole_gb = static_cast<double>(whole.size()) / 1e9;
  std::printf("\nUTF-8 check of the corpus as one text (mostly ASCII):\n");
  std::printf("%-36s %9.2f GB/s\n", "is_valid_utf8", whole_gb / m[8]);
  std::printf("%-36s %9.2f GB/s\n", "simdjson::validate_utf8", whole_gb / m[9]);
  kav::bench::print_target("is_valid_utf8, GB/s", whole_gb / m[8], 4.0,
                           kav::bench::Bound::at_least);
  return 0;
}
