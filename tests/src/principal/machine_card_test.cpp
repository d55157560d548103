// The machine card's words: the copy, the line per state, the login line (run by a real sh with a stub curl), and
// when to sync next, exact at the ends of the i64 range.
#include "src/principal/machine_card.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using kestrin::DevMachineState;
using testing_support::put;
using testing_support::TempFolder;

// Both ends of the range are used as clock and as expiry below, where a plain subtraction of the
// two would overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The expiry is the one field these tests vary; the others are filler.
DevMachineState ready(std::int64_t valid_before) { return DevMachineState::Ready{"e", "m", "s", valid_before, "f"}; }

TEST(MachineCard, CopyIsExact) {
  // The escapes are UTF-8 bytes: e2 80 a6 is the ellipsis and c2 b7 the middle dot. The last two
  // texts go around a time, so the blank at the end of the first and the comma at the start of the
  // second belong to the copy.
  const auto copy = kestrin::machine_copy();
  EXPECT_EQ(copy.title, "YOUR MACHINE");
  EXPECT_EQ(copy.checking, "Checking your machine\xe2\x80\xa6");
  EXPECT_EQ(copy.copied_selection, "COPIED \xc2\xb7 TAP TO CLEAR");
  EXPECT_EQ(copy.wants_in, "wants to open your machine. Only approve it if it is yours.");
  EXPECT_EQ(copy.ready_phone_terminal,
            "Your machine is ready. Open the terminal here, or from a computer: VESK Kestrin there shows the command, "
            "or use vesk-login in any terminal.");
  EXPECT_EQ(copy.opening, "Opening your machine\xe2\x80\xa6");
  EXPECT_EQ(copy.renews_before, "Works until ");
  EXPECT_EQ(copy.renews_after, ", then renews by itself while the app is open.");
}

TEST(MachineCard, LinePerState) {
  const auto copy = kestrin::machine_copy();
  struct Row {
    DevMachineState state;
    bool here;
    bool in_app;
    std::optional<std::string> line;
  };
  // For a pending machine the second field picks the line, and just the exact lower-case owner
  // gives wait_orik. For a ready one, here wins over in_app, which matters only when here is
  // false. NotDeveloper has no line whatever the flags are.
  const std::vector<Row> rows = {
      {DevMachineState::Unknown{}, false, false, copy.checking},
      {DevMachineState::NeedsEmailSignIn{}, false, false, copy.email_only},
      {DevMachineState::NotDeveloper{}, false, false, std::nullopt},
      {DevMachineState::NotDeveloper{}, true, true, std::nullopt},
      {DevMachineState::NoMachine{}, false, false, copy.setting_up},
      {DevMachineState::Pending{"f", "owner"}, false, false, copy.wait_orik},
      {DevMachineState::Pending{"f", "Owner"}, false, false, copy.wait_other},
      {DevMachineState::Pending{"f", ""}, false, false, copy.wait_other},
      {DevMachineState::Refused{}, false, false, copy.refused},
      {ready(1), true, true, copy.ready_here},
      {ready(1), true, false, copy.ready_here},
      {ready(1), false, true, copy.ready_phone_terminal},
      {ready(1), false, false, copy.ready_phone},
      {DevMachineState::Ended{}, false, false, copy.ended},
      {DevMachineState::Offline{}, false, false, copy.offline},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(kestrin::machine_line(rows[i].state, rows[i].here, rows[i].in_app), rows[i].line) << "row " << i;
  }
}

TEST(MachineCard, NextSync) {
  constexpr std::int64_t now = 1'800'000'000;
  struct Row {
    DevMachineState state;
    std::int64_t now_secs;
    bool others;
    std::int64_t ms;
  };
  // The Ready rows fit a sync two hours before expiry, held between one minute and thirty. With 3
  // h left, 10,800 - 7,200 gives 3,600 s, cut to 1,800; with 2 h and 600 s left it is 600 s; an
  // expired one gets the minute. When others is true, the ready row drops to 20 s. The two rows
  // with kMin and kMax must reach the same limits without overflow. Waiting, unknown and offline
  // states ask again after 20 s, settled ones after 30 minutes.
  const std::vector<Row> rows = {
      {ready(now - 10), now, false, 60'000},
      {ready(now + 2 * 3600 + 60), now, false, 60'000},
      {ready(now + 3 * 3600), now, false, 1'800'000},
      {ready(now + 2 * 3600 + 600), now, false, 600'000},
      {ready(now + 3 * 3600), now, true, 20'000},
      {ready(kMax), kMin, false, 1'800'000},
      {ready(kMin), kMax, false, 60'000},
      {DevMachineState::Ended{}, now, false, 1'800'000},
      {DevMachineState::Refused{}, now, false, 1'800'000},
      {DevMachineState::NoMachine{}, now, false, 1'800'000},
      {DevMachineState::Offline{}, now, false, 20'000},
      {DevMachineState::Unknown{}, now, false, 20'000},
      {DevMachineState::Pending{"f", "owner"}, now, false, 20'000},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(kestrin::machine_next_sync_ms(rows[i].state, rows[i].now_secs, rows[i].others), rows[i].ms) << "row " << i;
  }
}

TEST(MachineCard, LoginLine) {
  const std::string head =
      "curl -fsSLo ~/vesk-login https://media.vesk.app/apps/vesk-login/vesk-login && sh ~/vesk-login mosh";
  // Outer blanks are trimmed, and an address of plain characters goes in without quotes.
  EXPECT_EQ(kestrin::vesk_login_line(" a@b.c "), head + " a@b.c");
  EXPECT_EQ(kestrin::vesk_login_line("first.last+tag@x.org"), head + " first.last+tag@x.org");
  // An address with an inner blank or an apostrophe is left out whole, like an empty one, so the
  // line ends after mosh and still runs.
  for (const std::string blank : {"", "   ", "a b@c.d", "o'neil@x.org"}) {
    EXPECT_EQ(kestrin::vesk_login_line(blank), head) << blank;
  }
}

// The line as a person pastes it: sh runs it, a stub curl "downloads" a login program that prints its arguments.
TEST(MachineCard, LoginLineGivesTheAddressAsOneWord) {
  TempFolder root;
  const fs::path bin = root / "bin";
  const fs::path home = root / "home";
  fs::create_directories(bin);
  fs::create_directories(home);
  // In the line, curl's first argument is the option group and its second the target path, so the
  // stub writes to "$2". What it writes is a one-line script that prints each of its arguments on
  // a line of its own.
  put(bin / "curl", "#!/bin/sh\nprintf '%s\\n' 'printf \"%s\\n\" \"$@\"' > \"$2\"\n");
  ::chmod((bin / "curl").c_str(), 0755);
  // Apart from the plain one, each address holds characters that sh would act on if they were not
  // quoted: a background mark, a command substitution in both spellings, a pipe or a semicolon.
  for (const std::string address :
       {"a&b@x.org", "$(id>F)@x.org", "`id>F`@x.org", "a|b@c.d", "first.last+tag@x.org", "a;b@c.d"}) {
    kestrin_test::ChildOptions options;
    // The stub's folder comes first in PATH so that it is found before a system curl. HOME makes ~
    // in the line point into the temporary folder.
    options.env = {"HOME=" + home.string(), "PATH=" + bin.string() + ":/usr/bin:/bin"};
    // A substitution that did run would execute id>F and leave F in the working folder, which is
    // where the last check looks.
    options.cwd = root.path().string();
    kestrin_test::ChildProcess child({"sh", "-c", kestrin::vesk_login_line(address)}, options);
    const auto result = child.finish(std::chrono::seconds(10));
    EXPECT_TRUE(result.exited_with(0)) << address;
    // One line for mosh and one for the address, unchanged, shows that the program received
    // exactly two arguments.
    EXPECT_EQ(result.out, "mosh\n" + address + "\n") << address;
    EXPECT_FALSE(fs::exists(root / "F")) << address;
  }
}

}  // namespace
