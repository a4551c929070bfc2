/*
 * Tests of how a session is built: option resolution, the timestamp merge of records and contexts,
 * chain links and build slots. They also cover reading digest.log and per-run transcripts chained
 * by sessions.log, and whole project_session builds through registered adapters. The SessionBuild
 * fixture points KAV_HOME at a temporary folder and writes session folders, logs, transcripts and
 * adapter manifests into it. Many expectations come from the transcript model's own parse
 * functions, such as reason() and read_twice(), so they follow the parser's wording and rules.
 * stderr_of captures standard error to check that each read prints at most one DIGEST_SKIP line.
 */
#include "daemon/session_build.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unicode.hpp"
#include "daemon/extractor_commands.hpp"
#include "daemon/hub.hpp"
#include "manifest/manifest.hpp"
#include "registry/registry.hpp"
#include "store/env_guard.hpp"
#include "store/home.hpp"
#include "store/info.hpp"
#include "support/temp_dir.hpp"
#include "term/printers.hpp"
#include "term/records.hpp"

namespace kav::daemon {
namespace {

using term::DigestRecord;
using term::DigestRole;
using term::ProjectionOptions;
using term::TranscriptItem;
using testing::echo_input;
using testing::text_of;
using testing::write_file;

using Items = std::vector<TranscriptItem>;

// The record's third member is left empty; only role, text and timestamp vary in these tests.
TranscriptItem record(DigestRole role, std::string text, std::optional<std::string> ts = {}) {
  return TranscriptItem{DigestRecord{role, std::move(text), std::nullopt, std::move(ts)}};
}
TranscriptItem agent(std::string text, std::optional<std::string> ts = {}) {
  return record(DigestRole::agent, std::move(text), std::move(ts));
}
TranscriptItem context(std::string body, std::optional<std::string> ts = {}) {
  return TranscriptItem{TranscriptItem::Context{"note", std::move(body), std::move(ts)}};
}
// A boundary with the given kind, as a chain puts between two runs.
TranscriptItem boundary(std::string kind, std::optional<std::string> ts = {}) {
  return TranscriptItem{TranscriptItem::Boundary{std::move(kind), std::move(ts)}};
}

// Each item as one word: a record's text, a context's body, "|kind" for a boundary.
std::vector<std::string> labels(const Items& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (const auto* r = std::get_if<DigestRecord>(&item.value)) out.push_back(r->text);
    if (const auto* c = std::get_if<TranscriptItem::Context>(&item.value)) out.push_back(c->body);
    if (const auto* b = std::get_if<TranscriptItem::Boundary>(&item.value)) {
      out.push_back("|" + b->kind);
    }
  }
  return out;
}

// The text is pasted in without escaping, so callers pass text with no quote or backslash. The ts
// key appears only when ts is non-empty.
std::string agent_line(const std::string& text, const std::string& ts = "") {
  return "{\"role\":\"agent\",\"text\":\"" + text + "\"" +
         (ts.empty() ? "" : ",\"ts\":\"" + ts + "\"") + "}";
}
std::string context_line(const std::string& body, const std::string& ts = "") {
  return "{\"context_kind\":\"note\",\"body\":\"" + body + "\"" +
         (ts.empty() ? "" : ",\"ts\":\"" + ts + "\"") + "}";
}

// The parser's own message for a bad line, or "(parsed)", so skip-line expectations track its
// wording.
std::string reason(std::string_view line) {
  auto parsed = term::parse_record_line(line);
  return parsed ? "(parsed)" : parsed.error().to_string();
}

// Standard error written while `body` runs.
template <class Body>
std::string stderr_of(Body&& body) {
  ::testing::internal::CaptureStderr();
  // Only what body writes is captured, between the start and the end of the capture.
  body();
  return ::testing::internal::GetCapturedStderr();
}

// Defaults are {3, 25, true}. A manifest's set fields override them, and a request's set fields
// override both. For example, window5 with a request truncation of 10 gives {5, 10, true}.
TEST(ResolveOptions, DefaultsThenManifestThenRequest) {
  struct Case {
    std::optional<manifest::DigestConfig> digest;
    DigestOverride over;
    ProjectionOptions expected;
  };
  manifest::DigestConfig window5;
  window5.window_turns = 5;
  // Only the last three fields matter to resolve_options here: window 7, truncation 8, collapse
  // off.
  manifest::DigestConfig all_set{"x", std::nullopt, 7, 8, false};
  const std::vector<Case> cases = {
      {std::nullopt, {}, {3, 25, true}},
      {window5, {std::nullopt, 10, std::nullopt}, {5, 10, true}},
      {manifest::DigestConfig{}, {std::nullopt, std::nullopt, false}, {3, 25, false}},
      {all_set, {}, {7, 8, false}},
      {all_set, {1, 2, true}, {1, 2, true}},
      // Passed on unchecked: no window at all, and a window of nothing.
      {std::nullopt,
       {ProjectionOptions::no_window, 0, std::nullopt},
       {ProjectionOptions::no_window, 0, true}},
      {window5, {0, std::nullopt, std::nullopt}, {0, 25, true}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto got = resolve_options(cases[i].digest, cases[i].over);
    EXPECT_EQ(got, cases[i].expected) << "case " << i << ": " << got.window_turns << ", "
                                      << got.arg_truncation << ", " << got.sprint_collapse;
  }
}

// Records with no timestamp borrow the last one seen before them in their list. The merge then
// sorts by byte order, records before contexts at equal keys, and keeps each list's own order.
TEST(MergeRecords, OrdersByTimestampOnlyWhenThereAreContexts) {
  struct Case {
    const char* name;
    Items records;
    Items contexts;
    std::vector<std::string> expected;
  };
  // In the first case, r- borrows T2 from r2, so the keys are r1 T1, r2 T2, r- T2 and c2 T2. That
  // gives r1, then the records r2 and r- in list order, then c2. In the boundary case, r- borrows
  // T1 from the boundary before it, so it lands between |clear and c2.
  const std::vector<Case> cases = {
      {"a record without ts takes the last one before it",
       {agent("r2", "T2"), agent("r-", std::nullopt), agent("r1", "T1")},
       {context("c2", "T2")},
       {"r1", "r2", "r-", "c2"}},
      {"no contexts: no sorting",
       {agent("r2", "T2"), agent("r-"), agent("r1", "T1")},
       {},
       {"r2", "r-", "r1"}},
      {"a context without ts comes first",
       {agent("a", "T1"), agent("b", "T2")},
       {context("c")},
       {"c", "a", "b"}},
      {"byte order, a prefix first",
       {agent("b", "b"), agent("e-acute", "\xc3\xa9"), agent("ab", "ab"), agent("a", "a")},
       {context("aa", "aa")},
       {"a", "aa", "ab", "b", "e-acute"}},
      {"at equal keys records first, each list in its order",
       {agent("x", "T"), agent("y", "T")},
       {context("c1", "T"), context("c2", "T")},
       {"x", "y", "c1", "c2"}},
      {"records before the first ts sort with the empty text, after bare contexts",
       {agent("early"), agent("late", "T")},
       {context("c")},
       {"early", "c", "late"}},
      {"boundaries by their own ts",
       {agent("r3", "T3"), boundary("clear", "T1"), agent("r-")},
       {context("c2", "T2")},
       {"|clear", "r-", "c2", "r3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labels(merge_records(c.records, c.contexts)), c.expected) << c.name;
  }
}

// boot_chain gives one link with no timestamp and the trigger "boot". An entry of ts, session id,
// trigger and cwd becomes a link of session id, ts and trigger name. A boundary without a
// timestamp has none to give.
TEST(Chain, LinksFromEntriesAndTheBootChain) {
  EXPECT_EQ(boot_chain("S"), (std::vector<SessionLink>{{"S", std::nullopt, "boot"}}));
  EXPECT_EQ(chain_link_from_entry({"t", "s", store::SessionTrigger::compact, "cwd"}),
            (SessionLink{"s", "t", "compact"}));
  EXPECT_EQ(record_ts(context("b", "T")), "T");
  EXPECT_EQ(record_ts(boundary("clear")), std::nullopt);
}

// Waits, up to a generous deadline, until `done` holds.
template <class Done>
bool eventually(Done&& done) {
  // This local version spins with yield rather than sleeping, and always allows 60 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// hardware_concurrency may return 0, so the default count is at least 1.
TEST(BuildSlots, AtMostCountAtOnceAndLaterTakersInTurn) {
  EXPECT_EQ(build_slots().count(), std::max(1u, std::thread::hardware_concurrency()));

  // With two slots, the first two takes return at once, and the third and fourth block.
  BuildSlots slots(2);
  std::optional<BuildSlots::Slot> first(slots.take());
  std::optional<BuildSlots::Slot> second(slots.take());
  std::atomic<int> got_third{0}, got_fourth{0};
  std::thread third([&] {
    auto slot = slots.take();
    got_third = 1;
    while (got_third != 2) std::this_thread::yield();
  });
  // The fourth thread is started only once the third is waiting, which fixes who arrived first.
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 1; }));
  std::thread fourth([&] {
    auto slot = slots.take();
    got_fourth = 1;
  });
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 2; }));
  EXPECT_EQ(got_third, 0) << "both slots are held";

  // The freed slot must go to the third thread, the earlier waiter, while the fourth keeps
  // waiting.
  first.reset();
  EXPECT_TRUE(eventually([&] { return got_third == 1; }));
  EXPECT_EQ(slots.waiting(), 1u);
  EXPECT_EQ(got_fourth, 0) << "the slot went to the one who came first";
  second.reset();
  EXPECT_TRUE(eventually([&] { return got_fourth == 1; }));
  // This lets the third thread return its slot, so both threads can be joined with no one left
  // waiting.
  got_third = 2;
  third.join();
  fourth.join();
  EXPECT_EQ(slots.waiting(), 0u);
}

// A temporary home with session folders, adapters and transcripts.
class SessionBuild : public ::testing::Test {
 protected:
  // Every store path used below, such as session_dir, owlery_dir and adapters_dir, resolves under
  // the temporary home.
  SessionBuild() { env_.set("KAV_HOME", text_of(home_.path())); }

  // The session folder is created on demand, so a test can read from a folder that has no files.
  std::filesystem::path folder(const std::string& id) {
    const auto dir = store::session_dir(id);
    std::filesystem::create_directories(dir);
    return dir;
  }

  void info(const std::string& id, const std::string& session_id,
            std::optional<std::string> adapter) {
    // Every field is fixed except the recorded session id and the adapter.
    store::InfoJson record(id, "2024-05-01T00:00:00Z", 1, session_id, "running");
    record.adapter = std::move(adapter);
    ASSERT_TRUE(store::write_info(folder(id), record));
  }

  void digest_log(const std::string& id, const std::string& text) {
    write_file(folder(id) / "digest.log", text);
  }

  // sessions.log with one entry per (session id, trigger), timestamps t1, t2, ...
  void sessions_log(const std::string& id,
                    const std::vector<std::pair<std::string, std::string>>& runs) {
    std::string text;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      text += "{\"ts\":\"t" + std::to_string(i + 1) + "\",\"session_id\":\"" + runs[i].first +
              "\",\"trigger\":\"" + runs[i].second + "\"}\n";
    }
    write_file(folder(id) / "sessions.log", text);
  }

  std::filesystem::path transcripts() {
    const auto dir = home_.path() / "transcripts";
    std::filesystem::create_directories(dir);
    return dir;
  }
  void transcript(const std::string& name, const std::string& text) {
    write_file(transcripts() / name, text);
  }
  // Transcripts named by the request's id and the chain element's session id.
  std::string per_run_source() { return text_of(transcripts()) + "/{id}-{session_id}.jsonl"; }

  // A digest config whose extractor copies its input, reading from the given source template.
  manifest::DigestConfig live(std::string source) {
    manifest::DigestConfig digest;
    digest.extractor = echo_input();
    digest.source = std::move(source);
    return digest;
  }

  // Registers an adapter whose manifest ends with `tables` (TOML text).
  void adapter(const std::string& name, const std::string& tables) {
    // The manifest goes in a source folder of its own and is registered into the store's adapters
    // folder; a failed registration stops the test.
    const auto source = home_.path() / ("src-" + name);
    std::filesystem::create_directories(source);
    write_file(source / "manifest.toml", "[adapter]\nname = \"" + name +
                                             "\"\nkind = \"harness\"\nversion = \"1\"\n"
                                             "min_kav_core_version = \"0\"\n\n" +
                                             tables);
    auto registered = registry::register_adapter(store::adapters_dir(), source, 1000);
    ASSERT_TRUE(registered) << schema::debug_string(registered.error());
  }

  // A [digest] table whose extractor copies its input, with the given source line.
  std::string digest_table(const std::string& extra) {
    // The extractor sits in single quotes, a TOML literal string, so its text is taken as written.
    return "[digest]\nextractor = '" + echo_input() + "'\n" + extra;
  }

  kav::testing::TempDir home_;
  store::testing::EnvGuard env_;
};

TEST_F(SessionBuild, LogRecordsNumberEveryLineAndReportOnce) {
  const std::string not_json = "{not json";
  const std::string no_tool = "{\"role\":\"tool\"}";
  digest_log("s1", "  \n" + context_line("c") + "\n" + agent_line("a") + "\r\n" + not_json + "\n" +
                       no_tool + "\n");
  Items records, contexts;
  const auto err = stderr_of([&] {
    records = read_log_records("s1", folder("s1"));
    contexts = read_log_contexts(folder("s1"));
  });
  EXPECT_EQ(labels(records), std::vector<std::string>{"a"});
  EXPECT_EQ(labels(contexts), std::vector<std::string>{"c"});
  EXPECT_EQ(err, "DIGEST_SKIP:s1 dropped=2 first_line=4 reason=" + reason(not_json) + "\n");
  // The reason is the parser's message, which starts with its fixed prefix.
  EXPECT_EQ(reason(not_json).rfind("not a valid contract record: ", 0), 0u);

  // Nothing dropped, or nothing there: no line at all.
  digest_log("s2", agent_line("a") + "\n\n" + context_line("c"));
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(read_log_records("s2", folder("s2")).size(), 1u); }), "");
  EXPECT_EQ(stderr_of([&] { EXPECT_TRUE(read_log_records("s3", folder("s3")).empty()); }), "");
  // A log that is not UTF-8 up to its last line feed is not read at all, and says nothing.
  const std::string long_line = agent_line(std::string(80, 'a'));
  // Each of these logs holds bytes that are not valid UTF-8 before its last line feed, so each
  // reads as empty and stays silent.
  for (const std::string& bytes :
       {"\xff\xfe" + agent_line("a") + "\n", "\xff\n" + long_line,
        long_line + "\n\xc3\xa9\xed\xa0\x80\n", long_line + "\n\xc0\xaf\n"}) {
    digest_log("s4", bytes);
    EXPECT_EQ(stderr_of([&] { EXPECT_TRUE(read_log_records("s4", folder("s4")).empty()); }), "");
  }
  // Valid multi-byte text in a record is read normally, giving two records.
  digest_log("s4",
             long_line + "\n" + agent_line("caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80") + "\n");
  EXPECT_EQ(read_log_records("s4", folder("s4")).size(), 2u);
}

TEST_F(SessionBuild, ALastLineCutInsideACharacterIsAnAppendInProgress) {
  std::string log;
  for (int i = 0; i < 50; ++i) {
    log += "{\"role\":\"input\",\"text\":\"q" + std::to_string(i) + "\"}\n";
    log += agent_line("caf\xc3\xa9 " + std::to_string(i)) + "\n";
  }
  // With no window, all 50 turns are kept, so the whole log is compared.
  const DigestOverride all{ProjectionOptions::no_window, std::nullopt, std::nullopt};
  digest_log("s", log);
  const term::Digest whole = project_session("s", all);
  ASSERT_EQ(whole.turns.size(), 50u);
  DigestHub hub;
  // The hub's version for the whole log; an identical later projection must not raise it.
  const auto version = hub.publish("s", whole).version;

  // The next line's append stopped inside its "é"; without a line feed it is left out unread.
  const std::string next = agent_line("caf\xc3\xa9") + "\n";
  // The cut falls just before the byte that ends the character, leaving a partial character at the
  // end with no line feed. The build and the version stay as they were, and nothing is printed.
  digest_log("s", log + next.substr(0, next.find('\xa9')));
  const auto err = stderr_of([&] {
    EXPECT_EQ(project_session("s", all), whole);
    EXPECT_EQ(hub.publish("s", project_session("s", all)).version, version);
  });
  EXPECT_EQ(err, "");
  // Cut in the JSON rather than in a character, the line is read, and fails, as before.
  digest_log("s", log + "{\"role\":\"ag");
  EXPECT_NE(stderr_of([&] { EXPECT_EQ(project_session("s", all), whole); }), "");
  // Behind a line feed the same bytes make the log unreadable.
  digest_log("s", log + "\xc3\n");
  EXPECT_EQ(project_session("s", all), term::Digest{});
}

// The log read twice, every line parsed by the transcript model's own functions: the contexts,
// then the records with the skip line they would give.
struct TwoReads {
  Items contexts;
  Items records;
  std::string skip_line;
};
// The text is split on line feeds. A \r is stripped only from lines that end in a line feed, and a
// final piece with no line feed is kept as it is. A trailing line feed adds no empty last line.
TwoReads read_twice(const std::string& id, std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  TwoReads out;
  for (const auto line : lines) {
    // The first pass keeps every line that parses as a context.
    if (auto c = term::parse_context_line(line)) {
      out.contexts.push_back(TranscriptItem::from_context(*c));
    }
  }
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The second pass skips blank and context lines, counts every record that fails to parse, and
    // remembers only the first failure's 1-based line number and reason.
    if (trim(lines[i]).empty() || term::parse_context_line(lines[i])) continue;
    auto r = term::parse_record_line(lines[i]);
    if (r) {
      out.records.push_back(TranscriptItem{*r});
    } else if (dropped++ == 0) {
      out.skip_line = "first_line=" + std::to_string(i + 1) + " reason=" + r.error().to_string();
    }
  }
  // A skip line exists only when something was dropped; otherwise the expected standard error is
  // empty.
  if (dropped > 0) {
    out.skip_line =
        "DIGEST_SKIP:" + id + " dropped=" + std::to_string(dropped) + " " + out.skip_line + "\n";
  }
  return out;
}

TEST_F(SessionBuild, OneReadOfTheLogGivesWhatTwoReadsGive) {
  // These lines probe the split between contexts and records: a \r ending, a key written with a
  // JSON escape, both kinds of key in one line, a key only in a nested object, an array form,
  // trailing text, a repeated key, and blank lines of whitespace.
  const std::vector<std::string> lines = {
      "",
      agent_line("r3", "T3") + "\r",
      context_line("c1", "T1"),
      "{\"context\\u005fkind\":\"esc\",\"body\":\"escaped key\"}",
      "{\"role\":\"input\",\"text\":\"q\",\"ts\":\"T2\"}",
      "garbage",
      // A record that also has the key is a context; one that has it only nested is a record.
      "{\"context_kind\":\"both\",\"body\":\"both\",\"role\":\"agent\",\"text\":\"t\"}",
      "{\"role\":\"agent\",\"text\":\"nested\",\"x\":{\"context_kind\":\"k\"}}",
      // The key with a body that does not read: neither a context nor a record.
      "{\"context_kind\":\"k\",\"body\":5}",
      "[\"agent\",\"array form\",null,\"T4\"]",
      "{\"role\":\"agent\",\"text\":\"trailing\"} x",
      "{\"role\":\"agent\",\"text\":\"repeated\",\"text\":\"twice\"}",
      agent_line("r-"),
      context_line("c-"),
      "{\"role\":\"tool\"}",
      "{\"role\":\"tool\",\"tool\":{\"name\":\"Read\",\"arg\":\"  a.txt \"},\"ts\":\"T1\"}",
      "   \t",
  };
  std::string log;
  for (const auto& line : lines) log += line + "\n";
  digest_log("s1", log);
  const auto expected = read_twice("s1", log);
  // These lower bounds make sure the log really exercises both kinds of line.
  ASSERT_GE(expected.contexts.size(), 3u);
  ASSERT_GE(expected.records.size(), 5u);

  const auto err = stderr_of([&] {
    EXPECT_EQ(read_log_contexts(folder("s1")), expected.contexts);
    EXPECT_EQ(read_log_records("s1", folder("s1")), expected.records);
  });
  EXPECT_EQ(err, expected.skip_line);
  EXPECT_EQ(expected.skip_line.rfind("DIGEST_SKIP:s1 dropped=", 0), 0u) << expected.skip_line;

  const DigestOverride over{ProjectionOptions::no_window, std::nullopt, std::nullopt};
  term::Digest built;
  const auto err_built = stderr_of([&] { built = project_session("s1", over); });
  // With no info file, the build is the projection of the merged log records and contexts, under
  // the override applied over the defaults.
  EXPECT_EQ(built, term::project(merge_records(expected.records, expected.contexts),
                                 resolve_options(std::nullopt, over)));
  EXPECT_EQ(err_built, expected.skip_line) << "one line for the whole build";
}

TEST_F(SessionBuild, AnIdThatIsNotAPlainNameTouchesNothing) {
  const std::string content = agent_line("leaked") + "\nbad line\n";
  // Session folders live under owlery_dir, so this file sits where the id ".." would lead.
  write_file(home_.path() / "digest.log", content);  // what "owlery/.." would reach
  std::filesystem::create_directories(store::owlery_dir() / "a" / "b");
  write_file(store::owlery_dir() / "digest.log", content);
  write_file(store::owlery_dir() / "a" / "b" / "digest.log", content);
  // A nested name whose implied parent is ".." would lead out of the store as well.
  std::filesystem::create_directories(store::owlery_dir() / ".." / "nested" / "..-psyche");
  write_file(store::owlery_dir() / ".." / "nested" / "..-psyche" / "digest.log", content);
  // Each id must give an empty digest and no standard error. The content has a bad line that any
  // read would report, so silence shows that no log was read.
  for (const std::string id :
       {"", ".", "..", "a/b", "a\\b", "c:x", "../owlery", "..-psyche", "..-w1"}) {
    const auto err = stderr_of([&] { EXPECT_EQ(project_session(id, {}), term::Digest{}) << id; });
    EXPECT_EQ(err, "") << id;
  }
  // The same content under a plain id does build, which shows the content itself is readable.
  digest_log("plain", content);
  EXPECT_NE(project_session("plain", {}), term::Digest{}) << "the same log under a plain name";
}

TEST_F(SessionBuild, ConcurrentSkipLinesNeverMix) {
  constexpr int threads = 8;
  constexpr int rounds = 25;
  std::set<std::string> expected;
  std::vector<std::filesystem::path> folders;
  for (int t = 0; t < threads; ++t) {
    // Long ids make a torn write likely to show.
    const std::string id =
        "session-" + std::to_string(t) + "-" + std::string(100, static_cast<char>('a' + t));
    // A 200-character bad line makes each skip line long enough to tear.
    const std::string bad = "not json " + std::string(200, 'x');
    digest_log(id, agent_line("ok") + "\n" + bad + "\n" + bad + "\n");
    folders.push_back(folder(id));
    expected.insert("DIGEST_SKIP:" + id + " dropped=2 first_line=2 reason=" + reason(bad));
  }
  const auto err = stderr_of([&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const std::string id = folders[t].filename().string();
        for (int r = 0; r < rounds; ++r) (void)read_log_records(id, folders[t]);
      });
    }
    for (auto& w : workers) w.join();
  });
  // Every captured line must match one expected line whole, and there must be 8 × 25 = 200 lines.
  // An interleaved write would break one of the two.
  std::istringstream lines(err);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(expected.contains(line)) << line.substr(0, 80);
  }
  EXPECT_EQ(count, threads * rounds);
}

// Only the newest five runs, s3 to s7, are read. Each boundary carries the trigger and
// sessions.log timestamp of the run after it, while the first kept run's own trigger gives none.
// The recorded id "recorded-unused" is passed over because sessions.log has entries.
TEST_F(SessionBuild, SevenRunsGiveTheLastFiveWithFourBoundaries) {
  sessions_log("req", {{"s1", "boot"},
                       {"s2", "clear"},
                       {"s3", "compact"},
                       {"s4", "clear"},
                       {"s5", "boot"},
                       {"s6", "compact"},
                       {"s7", "clear"}});
  for (int i = 1; i <= 7; ++i) {
    const std::string s = "s" + std::to_string(i);
    transcript("req-" + s + ".jsonl", agent_line("from-" + s) + "\n");
  }
  const auto items = read_live_records("req", folder("req"), live(per_run_source()), std::nullopt,
                                       "recorded-unused", std::nullopt);
  EXPECT_EQ(labels(items),
            (std::vector<std::string>{"from-s3", "|clear", "from-s4", "|boot", "from-s5",
                                      "|compact", "from-s6", "|clear", "from-s7"}));
  // The first boundary comes from s4's entry (clear, t4) and the last from s7's (clear, t7).
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[1], boundary("clear", "t4"));
  EXPECT_EQ(items[7], boundary("clear", "t7"));
}

// With no sessions.log, the recorded id S makes the only run. With no recorded id either, there is
// nothing to read.
TEST_F(SessionBuild, WithoutEntriesTheRecordedIdMakesOneRun) {
  transcript("req-S.jsonl", agent_line("booted") + "\n");
  const auto digest = live(per_run_source());
  auto items = read_live_records("req", folder("req"), digest, std::nullopt, "S", std::nullopt);
  EXPECT_EQ(labels(items), std::vector<std::string>{"booted"});
  items = read_live_records("req", folder("req"), digest, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(items.empty());
}

// s2 has no transcript, so it adds no records but keeps its |clear boundary between s1's and s3's
// items.
TEST_F(SessionBuild, AFailedRunAddsNothingButKeepsItsBoundary) {
  sessions_log("req", {{"s1", "boot"}, {"s2", "clear"}, {"s3", "compact"}});
  transcript("req-s1.jsonl", agent_line("one") + "\n");
  transcript("req-s3.jsonl", agent_line("three") + "\n");
  const auto items = read_live_records("req", folder("req"), live(per_run_source()), std::nullopt,
                                       std::nullopt, std::nullopt);
  EXPECT_EQ(labels(items), (std::vector<std::string>{"one", "|clear", "|compact", "three"}));
}

TEST_F(SessionBuild, LiveSkipLineNamesTheFirstFailingRun) {
  sessions_log("req", {{"s1", "boot"}, {"s2", "clear"}, {"s3", "clear"}, {"s4", "clear"}});
  const std::string bad = "[oops";
  transcript("req-s1.jsonl", agent_line("a") + "\n");
  transcript("req-s2.jsonl", agent_line("b") + "\n" + agent_line("c") + "\n" + bad + "\n");
  transcript("req-s3.jsonl", "");
  // A line in context form is no record here.
  transcript("req-s4.jsonl", context_line("ctx") + "\n" + agent_line("d") + "\n" + bad + "\n");
  Items items;
  const auto err = stderr_of([&] {
    items = read_live_records("req", folder("req"), live(per_run_source()), std::nullopt,
                              std::nullopt, std::nullopt);
  });
  EXPECT_EQ(labels(items),
            (std::vector<std::string>{"a", "|clear", "b", "c", "|clear", "|clear", "d"}));
  EXPECT_EQ(err,
            "DIGEST_SKIP:req dropped=3 first_session=s2 first_line=3 reason=" + reason(bad) + "\n");
}

// The reason given when older items are let go for the limits.
std::string limits_reason(const KeptLimits& limits) {
  return "over the " + std::to_string(limits.items) + " items or " +
         std::to_string(limits.text_bytes) + " bytes of text kept: the oldest are left out";
}

TEST_F(SessionBuild, AReaderKeepsTheNewestItemsWithinItsLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    KeptLimits limits;
    std::vector<std::string> kept;
    std::string skip;  // after "DIGEST_SKIP:s "
  };
  const KeptLimits three{3, 1000};
  const std::vector<Case> cases = {
      {"within the limits nothing is dropped",
       {agent_line("a1"), agent_line("a2"), agent_line("a3")},
       three,
       {"a1", "a2", "a3"},
       ""},
      {"older records are counted with the failed lines, the first dropped line named",
       {agent_line("a1"), agent_line("a2"), "bad", agent_line("a3"), agent_line("a4"),
        agent_line("a5")},
       three,
       {"a3", "a4", "a5"},
       "dropped=3 first_line=1 reason=" + limits_reason(three)},
      {"a failed line before every record that was let go is the first",
       {"bad", agent_line("a1"), agent_line("a2"), agent_line("a3"), agent_line("a4")},
       three,
       {"a2", "a3", "a4"},
       "dropped=2 first_line=1 reason=" + reason("bad")},
      {"many times the limit, let go in several steps",
       std::vector<std::string>(20, agent_line("x")),
       three,
       {"x", "x", "x"},
       "dropped=17 first_line=1 reason=" + limits_reason(three)},
      {"bytes of text: the newest that fit",
       {agent_line("aaaa"), agent_line("bbbb"), agent_line("cccc")},
       {100, 10},
       {"bbbb", "cccc"},
       "dropped=1 first_line=1 reason=" + limits_reason({100, 10})},
  };
  for (const auto& c : cases) {
    std::string log;
    for (const auto& line : c.lines) log += line + "\n";
    digest_log("s", log);
    Items records;
    const auto err = stderr_of([&] { records = read_log_records("s", folder("s"), c.limits); });
    EXPECT_EQ(labels(records), c.kept) << c.name;
    EXPECT_EQ(err, c.skip.empty() ? "" : "DIGEST_SKIP:s " + c.skip + "\n") << c.name;
  }

  // Contexts alike.
  digest_log("s", context_line("c1") + "\n" + context_line("c2") + "\n" + agent_line("a") + "\n");
  // Contexts are limited the same way: with room for one item, only the newest, c2, stays.
  EXPECT_EQ(labels(read_log_contexts(folder("s"), {1, 1000})), std::vector<std::string>{"c2"});
}

// r1 is let go, but r2 and r3 still sort at its T5, after c at T4. Had they sorted with no
// timestamp, they would come before c.
TEST_F(SessionBuild, RecordsLetGoKeepTheOrderOfThoseKept) {
  // A record without a timestamp sorts by the last one before it, even when that one was let go.
  digest_log("s", agent_line("r1", "T5") + "\n" + agent_line("r2") + "\n" + agent_line("r3") +
                      "\n" + context_line("c", "T4") + "\n");
  Items records;
  (void)stderr_of([&] { records = read_log_records("s", folder("s"), {2, 1000}); });
  EXPECT_EQ(labels(merge_records(records, read_log_contexts(folder("s")))),
            (std::vector<std::string>{"c", "r2", "r3"}));
}

TEST_F(SessionBuild, TheChainKeepsItsNewestRecords) {
  sessions_log("req", {{"s1", "boot"}, {"s2", "clear"}, {"s3", "compact"}});
  transcript("req-s1.jsonl", agent_line("a") + "\n" + agent_line("b") + "\n");
  transcript("req-s2.jsonl", agent_line("c") + "\n");
  transcript("req-s3.jsonl", agent_line("d") + "\n" + agent_line("e") + "\n");
  // The items limit counts the |compact boundary, so d and e fill it. a, b and c make dropped=3,
  // and the let-go |clear boundary adds nothing because it has no line.
  const KeptLimits limits{3, 1000};
  Items items;
  const auto err = stderr_of([&] {
    items = read_live_records("req", folder("req"), live(per_run_source()), std::nullopt,
                              std::nullopt, std::nullopt, limits);
  });
  // Boundaries are items too, but no lines: they are not counted.
  EXPECT_EQ(labels(items), (std::vector<std::string>{"|compact", "d", "e"}));
  EXPECT_EQ(err, "DIGEST_SKIP:req dropped=3 first_session=s1 first_line=1 reason=" +
                     limits_reason(limits) + "\n");
}

TEST_F(SessionBuild, AnIdFromTheSessionFilesNeverLeadsOutOfTheTranscriptFolder) {
  // {session_id} two folders down: "../../outside/secret" would name outside/secret.jsonl.
  std::filesystem::create_directories(home_.path() / "t" / "x");
  std::filesystem::create_directories(home_.path() / "outside");
  write_file(home_.path() / "outside" / "secret.jsonl", agent_line("secret") + "\n");
  transcript("plain.jsonl", agent_line("plain") + "\n");
  const std::string escape = "../../outside/secret";
  const auto digest = live(text_of(home_.path()) + "/t/x/{session_id}.jsonl");
  // With the template pointing into outside, the same id reads the file, which shows the empty
  // results below come from the path check.
  ASSERT_EQ(labels(read_live_records("req", folder("req"),
                                     live(text_of(home_.path()) + "/outside/{session_id}.jsonl"),
                                     std::nullopt, "secret", std::nullopt)),
            std::vector<std::string>{"secret"})
      << "the file is there to be read";

  // The recorded session id, and an id in sessions.log: the element adds nothing.
  EXPECT_TRUE(
      read_live_records("req", folder("req"), digest, std::nullopt, escape, std::nullopt).empty());
  // Both ids climb out of t/x. Only the second run's |clear boundary is left, since the first run
  // gives no boundary.
  sessions_log("req", {{escape, "boot"}, {"../../transcripts/plain", "clear"}});
  EXPECT_EQ(labels(read_live_records("req", folder("req"), digest, std::nullopt, std::nullopt,
                                     std::nullopt)),
            std::vector<std::string>{"|clear"});
}

// ---- whole builds through a registered adapter ----

TEST_F(SessionBuild, ALiveAdapterTakesRecordsFromItsExtractorAndContextsFromTheLog) {
  // Records come from the extractor reading S's transcript. The log supplies only its contexts, so
  // its agent line and its bad line are ignored without a word.
  adapter("live", digest_table("source = '" + per_run_source() + "'\n"));
  info("req", "S", "live");
  digest_log("req", agent_line("from the log") + "\n" + context_line("note", "T9") + "\nbad\n");
  transcript("req-S.jsonl", "{\"role\":\"input\",\"text\":\"hello\",\"ts\":\"T1\"}\n" +
                                agent_line("hi", "T2") + "\n");
  const auto err = stderr_of([&] {
    EXPECT_EQ(project_session("req", {}),
              term::project(Items{record(DigestRole::input, "hello", "T1"), agent("hi", "T2"),
                                  context("note", "T9")},
                            {}));
  });
  EXPECT_EQ(err, "") << "the log's record lines are not read at all";

  // An empty recorded session id: no run, only the log's contexts.
  info("req", "", "live");
  EXPECT_EQ(project_session("req", {}), term::project(Items{context("note", "T9")}, {}));
}

// An empty source is taken as given and reads nothing, so the history locate_template is not used
// to find the transcript.
TEST_F(SessionBuild, AnEmptySourceIsUsedAndReadsNothing) {
  adapter("empty-source", digest_table("source = ''\n\n[history]\nstrategy = \"locate_normalize\"\n"
                                       "normalize_command = 'normalize'\nlocate_template = '" +
                                       per_run_source() + "'\n"));
  info("req", "S", "empty-source");
  transcript("req-S.jsonl", agent_line("unreachable") + "\n");
  digest_log("req", context_line("note"));
  EXPECT_EQ(project_session("req", {}), term::project(Items{context("note")}, {}));
}

// A manifest with no digest table, an unknown adapter, an unknown profile, or no adapter at all:
// each falls back to the log's records.
TEST_F(SessionBuild, WithoutALoadableLiveAdapterTheLogHoldsTheRecords) {
  adapter("plain", "");
  const std::string log = "{\"role\":\"input\",\"text\":\"q1\"}\n" + agent_line("a1") +
                          "\n{\"role\":\"input\",\"text\":\"q2\"}\n";
  const auto from_log = term::project(
      Items{record(DigestRole::input, "q1"), agent("a1"), record(DigestRole::input, "q2")}, {});
  for (const std::optional<std::string>& adapter_name :
       {std::optional<std::string>("plain"), std::optional<std::string>("ghost"),
        std::optional<std::string>("plain:no-such-profile"), std::optional<std::string>()}) {
    info("req", "S", adapter_name);
    digest_log("req", log);
    EXPECT_EQ(project_session("req", {}), from_log) << adapter_name.value_or("(none)");
  }
}

// The manifest's window of one turn applies, and the request's window of 2 wins over it.
TEST_F(SessionBuild, ManifestOptionsApplyAndTheRequestWins) {
  adapter("windowed", "[digest]\nextractor = '" + echo_input() + "'\nsource = '" +
                          per_run_source() + "'\nwindow_turns = 1\n");
  info("req", "S", "windowed");
  transcript("req-S.jsonl",
             "{\"role\":\"input\",\"text\":\"q1\"}\n{\"role\":\"input\",\"text\":\"q2\"}\n");
  EXPECT_EQ(project_session("req", {}).turns.size(), 1u);
  EXPECT_EQ(project_session("req", {2, std::nullopt, std::nullopt}).turns.size(), 2u);
}

}  // namespace
}  // namespace kav::daemon
