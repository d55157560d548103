// Every exported call that reads text or bytes of any length, through its C export, at 1 MiB and 4 MiB (calls that
// run patterns as machine code and in PCRE2's interpreter). Two tables:
// - generated from the export declarations (scripts/boundedgen.py, bench/bounded_input.toml): every text or bytes
//   argument of every exported function filled with each of the common worst shapes (one long token, many short
//   items, deep nesting, line feeds, keys of one std::hash), the other arguments at the registry's values;
// - written here: the worst input known for one call.
// Calls that reach a peer (a server, a plugin program, a shell's card or signer) reach the tests' own, started by
// the run (bench/bounded_input_peers.h); their time is this process's alone, not the peer's.
// Counters: `growth` (at 4 MiB) is the least CPU time of a call at 4 MiB over that at 1 MiB (of three or more
// each) (4 for a linear call, 5 the bound). A row past the bound is timed at 16 MiB as well, beside the bare work
// of a linear call at 4 and 16 MiB (`growth_4_to_16`, `bare_4_to_16`: the argument buffer and as many copies of
// the input as the call held), and the bound is then checked on its growth from 4 to 16 MiB, scaled by 4 over the
// bare work's when that is larger than 4: a call of a few milliseconds crosses the caches' sizes between these
// sizes and grows as the bare copies of its input do, while one that is not linear grows past the bound again. `heap_per_byte` is the most
// heap one call held at once over the input's bytes: every block made through the global operator new on any
// thread from just before the call to its end (the library's own copy of the argument included; the argument and
// result buffers, which are calloc'd, and what C libraries such as OpenSSL, PCRE2 and libvterm malloc themselves,
// not). `within` is 1 when the row keeps both bounds: growth at most 5, and the heap within 40 bytes per input
// byte or 4 times the result, whichever is larger. Each iteration copies the input into the argument buffer the
// export takes over (a copy of 1 or 4 MiB, part of the time; see the baseline).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bounded_input_peers.h"
#include "include/kestrin_core.h"
#include "include/vesk_client_kit.h"
#include "kit/ffi/boundary.h"
#include "kit/ffi/callback.h"
#include "src/recover/restore_image.h"
#include "kit/text/regex.h"
#include "tests/guards/allocation_count.h"
#include "tests/support/hash_collisions.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// ---- buffers as a shell makes them

KestrinBuffer core(std::string_view s) {
  KestrinCallStatus st{};
  return kestrin_ffi_kestrin_core_buffer_from_bytes(
      {static_cast<int32_t>(s.size()), reinterpret_cast<const uint8_t*>(s.data())}, &st);
}
KestrinBuffer kit(std::string_view s) {
  KestrinCallStatus st{};
  return kestrin_ffi_vesk_client_kit_buffer_from_bytes(
      {static_cast<int32_t>(s.size()), reinterpret_cast<const uint8_t*>(s.data())}, &st);
}
KestrinBuffer core_none() { return core(std::string_view("\0", 1)); }  // an absent optional
// A bytes argument: its length (i32, big-endian), then the bytes.
std::string with_length(std::string_view s) {
  const auto n = static_cast<uint32_t>(s.size());
  const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  return std::string(prefix, 4) + std::string(s);
}
KestrinBuffer core_bytes(std::string_view s) { return core(with_length(s)); }
KestrinBuffer kit_bytes(std::string_view s) { return kit(with_length(s)); }

int last_code = 0;                 // the call status of the last call: 1 a typed error, 2 an unexpected failure
std::size_t last_result_bytes = 0;  // the size of what the last call returned

void done(KestrinBuffer result, KestrinCallStatus& st) {
  last_code = st.code;
  last_result_bytes = static_cast<std::size_t>(result.length);
  KestrinCallStatus free_st{};
  if (result.data) kestrin_ffi_kestrin_core_buffer_free(result, &free_st);
  if (st.error_buffer.data) kestrin_ffi_kestrin_core_buffer_free(st.error_buffer, &free_st);
}
void done(int8_t result, KestrinCallStatus& st) {
  benchmark::DoNotOptimize(result);
  KestrinBuffer none{};
  done(none, st);
}

// ---- worst inputs

// `unit(i)` for i = 0, 1, 2, ... until `bytes` are filled (whole units, so the text stays UTF-8).
std::string filled(std::size_t bytes, const std::function<std::string(std::size_t)>& unit) {
  std::string out;
  out.reserve(bytes + 256);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += unit(i);
  return out;
}
std::string repeated(std::size_t bytes, std::string_view unit) {
  return filled(bytes, [&](std::size_t) { return std::string(unit); });
}
std::string uuid_of(std::size_t i) {
  char hex[13];
  std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(i) * 2654435761ull % 0xFFFFFFFFFFFFull);
  return std::string("0f8e2c1a-3b4d-4e5f-8a9b-") + hex;
}
std::string distinct_sign_links(std::size_t bytes) {
  return "zizizirirav://sign/" + uuid_of(999'999'999) + " " +
         filled(bytes, [](std::size_t i) { return "zizizirirav://sign/" + uuid_of(i) + " "; });
}
// A JSON text of the call's own shape with one string member as long as the input.
std::string long_member(std::size_t bytes, std::string_view before, std::string_view after) {
  return std::string(before) + repeated(bytes, "a\\u00e9\\n") + std::string(after);
}

// ---- servers' answers: the loopback peer answers the input (bench/bounded_input_peers.h)

template <class T>
auto lowered(T value) {
  return ::vesk::kit::ffi::TopLevel<T>::lower(std::move(value));
}
uint64_t signer_handle() {  // a signer of the library's own, passed as a shell passes its handle
  return static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(lowered(bounded_input::peers::signer())));
}

void auth_login_answered(const std::string& answer) {
  const std::string origin = bounded_input::peers::answering("/api/auth/session", answer);
  KestrinCallStatus st{};
  done(kestrin_ffi_vesk_client_kit_fn_func_auth_login(lowered(origin), signer_handle(),
                                                        lowered(std::optional<std::string>()),
                                                        lowered(std::optional<std::string>()), &st),
       st);
}
void principal_login_answered(const std::string& answer) {
  const std::string origin = bounded_input::peers::answering("/api/principal/session", answer);
  KestrinCallStatus st{};
  done(kestrin_ffi_kestrin_core_fn_func_principal_login(lowered(origin), signer_handle(), lowered(std::string("VESK")),
                                                        &st),
       st);
}
void runbook_answered(const std::string& sealed) {
  const auto instance = bounded_input::peers::loopback_instance(
      bounded_input::peers::answering("/dr/RECOVERY.md.age", sealed));
  KestrinCallStatus st{};
  done(kestrin_ffi_kestrin_core_fn_func_runbook_fetch_and_open(lowered(bounded_input::peers::runbook_identity()), &st),
       st);
}
void restore_pointer_answered(const std::string& pointer) {
  const auto instance = bounded_input::peers::loopback_instance(
      bounded_input::peers::answering("/dr/restore-image/current.json", pointer));
  KestrinCallStatus st{};
  done(kestrin_ffi_kestrin_core_fn_func_restore_image_verified_published(
           lowered(std::optional<std::string>(bounded_input::peers::restore_image_pubkey())),
           lowered(kestrin::recover::ImageArch::Amd64), &st),
       st);
}

// ---- the table

struct Row {
  const char* name;
  bool regex;  // runs fixed patterns, so the engine matters
  std::function<std::string(std::size_t)> input;
  std::function<void(const std::string&)> call;
};

#define ONE_TEXT(ns, fn, wrap)                               \
  [](const std::string& in) {                                \
    KestrinCallStatus st{};                                  \
    auto r = kestrin_ffi_##ns##_fn_func_##fn(wrap(in), &st); \
    done(r, st);                                             \
  }

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // The bare cost of a call's input: the argument buffer made and freed, the yardstick of the rows below.
      {"baseline/argument_buffer", false, [](std::size_t n) { return std::string(n, 'x'); },
       [](const std::string& in) {
         KestrinCallStatus st{};
         done(core(in), st);
       }},
      // Links and app links.
      {"sign_link_ids/distinct_links", false, distinct_sign_links, ONE_TEXT(kestrin_core, sign_link_ids, core)},
      {"sign_link_parse/distinct_links", false, distinct_sign_links, ONE_TEXT(kestrin_core, sign_link_parse, core)},
      {"dr_link_parse/distinct_links", false, distinct_sign_links, ONE_TEXT(kestrin_core, dr_link_parse, core)},
      {"gate_link_parse/slashes", false, [](std::size_t n) { return "zizizirirav://gates/" + repeated(n, "a/"); },
       ONE_TEXT(kestrin_core, gate_link_parse, core)},
      {"agenda_links/near_misses", true,
       [](std::size_t n) { return repeated(n, "zizizirirav://agenda/week/2026-10-1 "); },
       ONE_TEXT(kestrin_core, agenda_links, core)},
      {"link_uri_parse/long_query", false, [](std::size_t n) { return "vesk://link?" + repeated(n, "s=a&"); },
       ONE_TEXT(vesk_client_kit, link_uri_parse, kit)},
      {"link_previewable/long_host", false, [](std::size_t n) { return "https://" + repeated(n, "a.") + "test/"; },
       ONE_TEXT(kestrin_core, link_previewable, core)},
      {"link_preview_parse/unclosed_meta", true,
       [](std::size_t n) { return repeated(n, "<meta property=\"og:title\" content=\"x"); },
       [](const std::string& in) {
         KestrinCallStatus st{};
         done(kestrin_ffi_kestrin_core_fn_func_link_preview_parse(core("https://a.test/"), core(in), &st), st);
       }},
      // Chat text.
      {"markdown_blocks/mixed_lines", false, [](std::size_t n) { return repeated(n, "**a *b _c `d [e](f **g\n"); },
       ONE_TEXT(vesk_client_kit, markdown_blocks, kit)},
      {"markdown_blocks/unclosed_links", false, [](std::size_t n) { return repeated(n, "[a]("); },
       ONE_TEXT(vesk_client_kit, markdown_blocks, kit)},
      {"markdown_runs/bold_openers", false, [](std::size_t n) { return repeated(n, "**a"); },
       ONE_TEXT(vesk_client_kit, markdown_runs, kit)},
      {"markdown_inline/star_runs", false, [](std::size_t n) { return repeated(n, "* ** *** **** "); },
       ONE_TEXT(vesk_client_kit, markdown_inline, kit)},
      {"wordmark_hits/near_misses", true, [](std::size_t n) { return repeated(n, "vesk.kestrin Pallwick- VESK "); },
       ONE_TEXT(vesk_client_kit, wordmark_hits, kit)},
      {"reactions_excerpt/words", false, [](std::size_t n) { return repeated(n, "word \xF0\x9F\x98\x80 "); },
       ONE_TEXT(kestrin_core, reactions_excerpt, core)},
      {"reactions_turn_line/lines", false, [](std::size_t n) { return repeated(n, "a\n"); },
       ONE_TEXT(kestrin_core, reactions_turn_line, core)},
      {"note_preview/marks", false, [](std::size_t n) { return repeated(n, "**a** _b_ `c` "); },
       ONE_TEXT(kestrin_core, note_preview, core)},
      {"chat_is_status_ping/long", false, [](std::size_t n) { return repeated(n, "status "); },
       [](const std::string& in) {
         KestrinCallStatus st{};
         done(kestrin_ffi_kestrin_core_fn_func_chat_is_status_ping(core("in"), core(in), &st), st);
       }},
      // Terminal text.
      {"ansi_parse/unfinished_escapes", false, [](std::size_t n) { return repeated(n, "\x1b[1;31mx\x1b[38;5;"); },
       [](const std::string& in) {
         KestrinCallStatus st{};
         done(kestrin_ffi_kestrin_core_fn_func_ansi_parse(core(in), core_none(), &st), st);
       }},
      {"terminal_render/agent_lines", true,
       [](std::size_t n) {
         return repeated(n,
                         "\xE2\x8F\xBA Error: failed at ~/src/app.ts:12 \xE2\x9C\x97 [y/n] **bold** `code`\n"
                         "  \xE2\x8E\xBF  \xE2\x94\x82 a \xE2\x94\x82 b \xE2\x94\x82\n");
       },
       [](const std::string& in) {
         KestrinCallStatus st{};
         done(kestrin_ffi_kestrin_core_fn_func_terminal_render(core(in), core_none(), &st), st);
       }},
      {"terminal_render/one_long_line", true, [](std::size_t n) { return repeated(n, "Error ~/a_b "); },
       [](const std::string& in) {
         KestrinCallStatus st{};
         done(kestrin_ffi_kestrin_core_fn_func_terminal_render(core(in), core_none(), &st), st);
       }},
      // The memoised renderer's methods, each on a renderer made for the call (the call consumes its handle); a line
      // this short is searched by no pattern.
      {"TerminalRenderer.render/line_feeds", false, [](std::size_t n) { return std::string(n, '\n'); },
       [](const std::string& in) {
         KestrinCallStatus st{};
         void* renderer = kestrin_ffi_kestrin_core_fn_constructor_terminalrenderer_new(core_none(), &st);
         done(kestrin_ffi_kestrin_core_fn_method_terminalrenderer_render(renderer, core(in), &st), st);
       }},
      {"TerminalRenderer.render_frame/line_feeds", false, [](std::size_t n) { return std::string(n, '\n'); },
       [](const std::string& in) {
         KestrinCallStatus st{};
         void* renderer = kestrin_ffi_kestrin_core_fn_constructor_terminalrenderer_new(core_none(), &st);
         done(kestrin_ffi_kestrin_core_fn_method_terminalrenderer_render_frame(renderer, core(in), &st), st);
       }},
      {"TerminalRenderer.render/one_letter_lines", false, [](std::size_t n) { return repeated(n, "a\n"); },
       [](const std::string& in) {
         KestrinCallStatus st{};
         void* renderer = kestrin_ffi_kestrin_core_fn_constructor_terminalrenderer_new(core_none(), &st);
         done(kestrin_ffi_kestrin_core_fn_method_terminalrenderer_render(renderer, core(in), &st), st);
       }},
      // Records read from JSON.
      {"instance_parse/long_member", false,
       [](std::size_t n) { return long_member(n, R"({"name":")", R"(","api_base":"https://a.test"})"); },
       ONE_TEXT(kestrin_core, instance_parse, core)},
      {"people_parse/deep_nesting", false, [](std::size_t n) { return std::string(n, '['); },
       ONE_TEXT(kestrin_core, people_parse, core)},
      {"alarm_mirror_load/many_alarms", false,
       [](std::size_t n) { return "[" + repeated(n, R"({"key":"k","title":"t","at_ms":1,"item_id":"i"},)") + "1]"; },
       ONE_TEXT(kestrin_core, alarm_mirror_load, core)},
      {"alarm_mirror_load/small_numbers", false, [](std::size_t n) { return "[" + repeated(n, "1,") + "1]"; },
       ONE_TEXT(kestrin_core, alarm_mirror_load, core)},
      {"parse_push_wake/long_member", false,
       [](std::size_t n) { return long_member(n, R"({"type":"wake","id":")", R"("})"); },
       ONE_TEXT(kestrin_core, parse_push_wake, core)},
      {"onboarding_script_parse/long_member", false,
       [](std::size_t n) { return long_member(n, R"({"steps":[{"id":")", R"("}]})"); },
       ONE_TEXT(kestrin_core, onboarding_script_parse, core)},
      {"session_token_parse/long_member", false,
       [](std::size_t n) { return long_member(n, R"({"token":")", R"(","pubkey":"p","issued_at":1,"expires_at":2})"); },
       ONE_TEXT(vesk_client_kit, session_token_parse, kit)},
      {"nostr_verify_event/long_content", false,
       [](std::size_t n) {
         return long_member(n, R"({"id":"00","pubkey":"00","created_at":1,"kind":1,"tags":[],"content":")",
                            R"(","sig":"00"})");
       },
       ONE_TEXT(vesk_client_kit, nostr_verify_event, kit)},
      // Keys, codes and words.
      {"principal_key_parse/words", false, [](std::size_t n) { return repeated(n, "abandon "); },
       ONE_TEXT(kestrin_core, principal_key_parse, core)},
      {"email_sign_in_clean_code/digits", false, [](std::size_t n) { return repeated(n, "1 2-"); },
       ONE_TEXT(kestrin_core, email_sign_in_clean_code, core)},
      {"is_consent_required/long", false, [](std::size_t n) { return repeated(n, "consent required "); },
       ONE_TEXT(kestrin_core, is_consent_required, core)},
      {"yubikey_describe/long", false, [](std::size_t n) { return repeated(n, "pin incorrect, 3 tries left "); },
       ONE_TEXT(kestrin_core, yubikey_describe, core)},
      {"runbook_generated_of/near_misses", true, [](std::size_t n) { return repeated(n, "Generated 2026-01-01T1\n"); },
       ONE_TEXT(kestrin_core, runbook_generated_of, core)},
      {"age_find_identity/near_misses", false, [](std::size_t n) { return repeated(n, "AGE-SECRET-KEY-1QQQ "); },
       ONE_TEXT(vesk_client_kit, age_find_identity, kit)},
      {"age_stanzas/many_stanzas", false,
       [](std::size_t n) { return "age-encryption.org/v1\n" + repeated(n, "-> X25519 AAAA\nAAAA\n") + "--- AAAA\n"; },
       ONE_TEXT(vesk_client_kit, age_stanzas, kit_bytes)},
      {"sign_sha256_hex/bytes", false, [](std::size_t n) { return std::string(n, 'x'); },
       ONE_TEXT(kestrin_core, sign_sha256_hex, core_bytes)},
      // Servers' answers.
      {"auth_login/answer_long_member", false,
       [](std::size_t n) { return long_member(n, R"({"token":")", R"(","pubkey":"p","issued_at":1,"expires_at":2})"); },
       auth_login_answered},
      {"auth_login/answer_deep_nesting", false,
       [](std::size_t n) { return std::string(n / 2, '[') + std::string(n / 2, ']'); }, auth_login_answered},
      {"principal_login/answer_many_members", false,
       [](std::size_t n) { return "{" + filled(n, [](std::size_t i) { return "\"k" + std::to_string(i) + "\":1,"; }) + "\"token\":\"t\"}"; },
       principal_login_answered},
      {"runbook_fetch_and_open/answer_many_stanzas", false,
       [](std::size_t n) { return "age-encryption.org/v1\n" + repeated(n, "-> X25519 AAAA\nAAAA\n") + "--- AAAA\n"; },
       runbook_answered},
      {"runbook_fetch_and_open/answer_long_line", false,
       [](std::size_t n) { return "age-encryption.org/v1\n-> X25519 " + std::string(n, 'A') + "\n"; }, runbook_answered},
      {"restore_image_verified_published/answer_long_member", false,
       [](std::size_t n) { return long_member(n, R"({"image":")", R"(","manifest":"m.json","version":"1"})"); },
       restore_pointer_answered},
  };
  return table;
}

// ---- the bounds

// CPU time of the whole process (the library's own threads too), in seconds: a loaded machine's other work
// weighs less on it than on the wall clock.
double process_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Every block comes from the heap and goes back to it rather than to fresh pages each call: the kernel's page
// work would otherwise weigh on one size and not the other. A threshold alone does not do it: a block past
// glibc's largest threshold (32 MiB, a call's result of a 4 MiB input, not of a 1 MiB one) is still mapped
// afresh and faulted in on every call, and a heap held past the trim threshold is given back between calls.
const bool heap_kept = [] {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  return true;
}();

// CPU seconds per call at 1 MiB, by row label: the 4 MiB run of the same row, registered right after, reads it.
std::map<std::string, double>& seconds_at_one_mib() {
  static std::map<std::string, double> seconds;
  return seconds;
}

// The least CPU time of one call over at least three (and as many as the benchmark's loop runs, when given): a
// loaded machine's pauses and page reclaims weigh on neither size.
double least_seconds(benchmark::State* state, const std::string& input,
                     const std::function<void(const std::string&)>& call) {
  double least = 1e30;
  const auto timed_call = [&] {
    const double start = process_seconds();
    call(input);
    least = std::min(least, process_seconds() - start);
  };
  int64_t calls = 0;
  if (state != nullptr) {
    for (auto _ : *state) timed_call();
    calls = state->iterations();
  }
  for (; calls < 3; ++calls) timed_call();
  return least;
}

constexpr double kGrowthBound = 5;
constexpr std::size_t kConfirmingMiB = 16;

// How much the bare work of a linear call that holds `copies` copies of its input (the argument buffer among
// them) grows from one input to a larger one, timed now: past the caches, memory alone makes a linear call grow
// more than its input, and the more so the more of it the call touches.
double bare_growth(const std::string& smaller, const std::string& larger, std::size_t copies) {
  const auto bare = [copies](const std::string& in) {
    std::vector<std::string> held;
    held.reserve(copies);
    for (std::size_t i = 1; i < copies; ++i) held.push_back(in);
    KestrinCallStatus st{};
    done(core(in), st);
  };
  return least_seconds(nullptr, larger, bare) / least_seconds(nullptr, smaller, bare);
}

// Runs one row: timed calls, then one more that counts the heap it held at most. A row that grows past the bound
// from 1 to 4 MiB is timed once more at 16 MiB, and its growth is taken from 4 to 16 MiB: a call of a few
// milliseconds can cross a cache's size between 1 and 4 MiB, and a call that is not linear grows past the bound
// again.
void measure(benchmark::State& state, const std::string& label, std::size_t mib,
             const std::function<std::string(std::size_t)>& make_input,
             const std::function<void(const std::string&)>& call) {
  const std::string input = make_input(mib * kMiB);
  const double per_call = least_seconds(&state, input, call);
  kestrin_test::mark_held_bytes_everywhere();
  call(input);
  const double held = static_cast<double>(kestrin_test::most_held_bytes_everywhere_since_mark());
  const double bytes = static_cast<double>(input.size());
  const double heap_bound = std::max(40 * bytes, 4 * static_cast<double>(last_result_bytes));
  const int status = last_code;
  double growth = 0;
  if (mib == 1) {
    seconds_at_one_mib()[label] = per_call;
  } else if (auto one = seconds_at_one_mib().find(label); one != seconds_at_one_mib().end() && one->second > 0) {
    growth = per_call / one->second;
    state.counters["growth"] = growth;
    if (growth > kGrowthBound && per_call > 0) {
      const std::string larger = make_input(kConfirmingMiB * kMiB);
      const double confirmed = least_seconds(nullptr, larger, call) / per_call;
      // The argument buffer and as many copies as the call held at most (a few: the heap bound is 40).
      const auto copies = static_cast<std::size_t>(1 + std::min(std::llround(held / bytes), 40LL));
      const double bare = bare_growth(input, larger, copies);
      state.counters["growth_4_to_16"] = confirmed;
      state.counters["bare_4_to_16"] = bare;
      growth = confirmed * 4 / std::max(4.0, bare);  // a call that grows as the bare buffer does counts as linear
    }
  }
  state.counters["MiB"] = static_cast<double>(mib);
  state.counters["status"] = status;
  state.counters["heap_per_byte"] = held / bytes;
  state.counters["within"] = (growth <= kGrowthBound && held <= heap_bound) ? 1 : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_BoundedInput(benchmark::State& state) {
  const Row& row = rows()[static_cast<std::size_t>(state.range(0))];
  const std::size_t mib = static_cast<std::size_t>(state.range(1));
  const bool machine_code = state.range(2) != 0;
  const std::string label = std::string(row.name) + (machine_code ? " machine" : " interpreter");
  state.SetLabel(label);
  vesk::kit::regex::set_machine_code_for_tests(machine_code);
  measure(state, label, mib, row.input, row.call);
  vesk::kit::regex::set_machine_code_for_tests(true);
}

void bounded_input_args(benchmark::internal::Benchmark* b) {
  for (std::size_t r = 0; r < rows().size(); ++r)
    for (const int engine : {1, 0}) {
      if (engine == 0 && !rows()[r].regex) continue;  // no pattern: the engine plays no part
      for (const int mib : {1, 4}) b->Args({static_cast<int64_t>(r), mib, engine});
    }
}

BENCHMARK(BM_BoundedInput)->Apply(bounded_input_args)->Unit(benchmark::kMillisecond)->MinTime(0.2);

}  // namespace

// ---- the generated table: every text or bytes argument of every exported function

namespace bounded_input {

struct Outcome {
  int code = 0;
  std::size_t result_bytes = 0;
};
Outcome outcome(KestrinCallStatus& st) {
  KestrinBuffer none{};
  done(none, st);
  return {last_code, 0};
}
Outcome outcome(KestrinBuffer result, KestrinCallStatus& st) {
  done(result, st);
  return {last_code, last_result_bytes};
}
template <typename Scalar>
Outcome outcome(Scalar result, KestrinCallStatus& st) {
  benchmark::DoNotOptimize(result);
  return outcome(st);
}

}  // namespace bounded_input

#include "bounded_input_rows.h"

namespace {

using bounded_input::DeclaredArgument;
using bounded_input::kDeclaredArguments;
using bounded_input::Outcome;

// Keys of one std::hash, as bytes: a text argument may refuse them at its boundary; a bytes argument reads them.
using kestrin_test::hash_collisions::block_pair;

const std::vector<std::string>& colliding_keys() {
  static const std::vector<std::string> keys = [] {
    constexpr int kPairs = 12;  // 4,096 keys of 192 bytes
    std::mt19937_64 draw(76);
    std::vector<std::array<std::string, 2>> forms;
    for (int p = 0; p < kPairs; ++p) {
      const auto a = block_pair(draw);
      const auto b = block_pair(draw);
      forms.push_back({a[0] + b[0], a[1] + b[1]});
    }
    std::vector<std::string> out;
    for (std::size_t n = 0; n < (std::size_t{1} << kPairs); ++n) {
      std::string key;
      for (int p = 0; p < kPairs; ++p) key += forms[static_cast<std::size_t>(p)][(n >> p) & 1];
      out.push_back(std::move(key));
    }
    return out;
  }();
  return keys;
}

struct Shape {
  const char* name;
  std::string (*input)(std::size_t);
};
const Shape kShapes[] = {
    {"long_token", [](std::size_t n) { return std::string(n, 'a'); }},
    {"short_items", [](std::size_t n) { return "[" + repeated(n, "\"a\",") + "\"a\"]"; }},
    {"deep_nesting", [](std::size_t n) { return std::string(n / 2, '[') + std::string(n / 2, ']'); }},
    {"line_feeds", [](std::size_t n) { return std::string(n, '\n'); }},
    {"colliding_keys",
     [](std::size_t n) {
       const auto& keys = colliding_keys();
       return "{" + filled(n, [&](std::size_t i) { return "\"" + keys[i % keys.size()] + "\":1,"; }) + "\"a\":1}";
     }},
};

void BM_DeclaredArgument(benchmark::State& state) {
  const DeclaredArgument& arg = kDeclaredArguments[state.range(0)];
  const Shape& shape = kShapes[state.range(1)];
  const std::size_t mib = static_cast<std::size_t>(state.range(2));
  const std::string label = std::string(arg.function) + "(" + arg.argument + ")/" + shape.name;
  state.SetLabel(label);
  measure(state, label, mib, shape.input, [&](const std::string& in) {
    const Outcome o = arg.call(in);
    last_code = o.code;
    last_result_bytes = o.result_bytes;
  });
}

void declared_argument_args(benchmark::internal::Benchmark* b) {
  for (std::size_t a = 0; a < std::size(kDeclaredArguments); ++a) {
    if (!kDeclaredArguments[a].call) continue;  // not yet measured: its reason is in bounded_input_rows.txt
    for (std::size_t s = 0; s < std::size(kShapes); ++s)
      for (const int mib : {1, 4}) b->Args({static_cast<int64_t>(a), static_cast<int64_t>(s), mib});
  }
}

// Few calls per row (the least of three is what counts): the table has over two thousand rows.
BENCHMARK(BM_DeclaredArgument)->Apply(declared_argument_args)->Unit(benchmark::kMillisecond)->MinTime(0.01);

}  // namespace

namespace {

// The regex layer's own worst cases, one whole walk each, as machine code and in the interpreter: a two-case last
// letter, a counted repeat that fails inside its run, and a deep repetition.
struct RegexCase {
  const char* name;
  const char* pattern;
  std::string (*input)(std::size_t);
};
const RegexCase kRegexCases[] = {
    {"two_case_last_letter", "[xz][yY]", [](std::size_t n) { return repeated(n, "xY "); }},
    {"counted_repeat", "\\w{999}!", [](std::size_t n) { return repeated(n, std::string(998, 'a') + " ") + "!"; }},
    {"deep_repetition", "^(?:ab|a)*$", [](std::size_t n) { return repeated(n, "ab"); }},
};

void BM_RegexWalk(benchmark::State& state) {
  const RegexCase& c = kRegexCases[state.range(0)];
  const bool machine_code = state.range(2) != 0;
  state.SetLabel(std::string("regex ") + c.name + (machine_code ? " machine" : " interpreter"));
  vesk::kit::regex::set_machine_code_for_tests(machine_code);
  const auto pattern = vesk::kit::regex::Pattern::compile(c.pattern, "bench regex");
  const Row row{c.name, true, nullptr, [&](const std::string& in) {
                  vesk::kit::regex::Walk walk(pattern, in);
                  vesk::kit::regex::Match m;
                  while (walk.next(m)) benchmark::DoNotOptimize(m);
                }};
  last_code = 0;
  last_result_bytes = 0;
  measure(state, std::string("regex ") + c.name + (machine_code ? " machine" : " interpreter"),
          static_cast<std::size_t>(state.range(1)), c.input, row.call);
  vesk::kit::regex::set_machine_code_for_tests(true);
}

BENCHMARK(BM_RegexWalk)->ArgsProduct({{0, 1, 2}, {1, 4}, {1, 0}})->Unit(benchmark::kMillisecond)->MinTime(0.2);

}  // namespace
