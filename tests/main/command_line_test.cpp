/*
 * Checks how the VM program reads its command line, both by running the shipped program and by
 * calling its parsing functions directly. The child runs separate two outcomes: a refused command
 * line ends with one line and code 64, while an accepted one goes on to fail at the machine or its
 * disk image and ends with code 70. The direct calls pin down the details behind those runs,
 * namely how options pair up, which value wins and how a forward target is split.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/main/rozidar_vm_fakes.h"

namespace {

using namespace rozidar_test;
namespace vm = vesk::rozidar_vm;

// The smallest set of options that passes the checks; the verb is not part of it.
const std::vector<std::string> required = {"--kernel", "k", "--initrd", "i", "--mode", "check"};

// Puts `extra` after the required options, so a key repeated there is the later one and replaces
// the required value.
std::vector<std::string> run_with(std::vector<std::string> extra) {
  std::vector<std::string> argv = {"run"};
  argv.insert(argv.end(), required.begin(), required.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

TEST(RozidarVmCommandLine, RefusalsEndWithTheirLineAndCode64) {
  const std::string general = "usage: vesk-rozidar-vm run|open-disk|disk-ok ...";
  const std::string run_usage = "usage: run --kernel F --initrd F --mode check|run [--disk diskN | --disk-image F]";
  struct Row {
    std::vector<std::string> args;
    std::string line;
  };
  // The rows also fix the order of the checks. "run --cpus" lacks every required option, yet the
  // line names the bad argument, because pairing is checked before completeness. A missing option
  // and an unknown mode share the same usage line.
  const std::vector<Row> rows = {
      {{}, general},
      {{"bogus"}, general},
      {{""}, general},
      {{"run", "--cpus"}, "bad argument --cpus"},
      {run_with({"extra"}), "bad argument extra"},
      {run_with({"--cpus", "4", "--timeout"}), "bad argument --timeout"},
      {{"run", "--kernel", "k", "--initrd", "i", "--mode", "debug"}, run_usage},
      {{"run", "--kernel", "k", "--initrd", "i"}, run_usage},
      {{"run", "--kernel", "k", "--mode", "run"}, run_usage},
      {{"run"}, run_usage},
      {run_with({"--forward", "box"}), "--forward HOST:PORT"},
      {run_with({"--forward", ":22"}), "--forward HOST:PORT"},
      {run_with({"--forward", "box:"}), "--forward HOST:PORT"},
      {run_with({"--forward", ""}), "--forward HOST:PORT"},
      {{"disk-ok"}, "usage: disk-ok diskN"},
      {{"disk-ok", "disk4", "extra"}, "usage: disk-ok diskN"},
      {{"open-disk"}, "usage: open-disk diskN SOCKET"},
      {{"open-disk", "disk4"}, "usage: open-disk diskN SOCKET"},
      {{"open-disk", "disk4", "/tmp/s", "extra"}, "usage: open-disk diskN SOCKET"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv = {shipped};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ChildResult result = ChildProcess(argv, ChildOptions{{}, true, {}}).finish();
    std::string shown = ::testing::PrintToString(row.args);
    // Comparing the whole of stderr means a refusal may print this single line and nothing else.
    EXPECT_EQ(result.err, "vesk-rozidar-vm: " + row.line + "\n") << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_TRUE(result.exited_with(64)) << shown << " ended " << result.exit_code();
  }
}

TEST(RozidarVmCommandLine, OptionsThatPassTheChecksWriteTheExitLineLast) {
  // What these rows have in common is that the option check lets them through: an unknown key, a
  // cpu count that is not a number, and a value that itself starts with dashes.
  const std::vector<std::vector<std::string>> rows = {
      run_with({}),
      {"run", "--kernel", "k", "--initrd", "i", "--mode", "exec"},
      {"run", "--kernel", "k", "--initrd", "i", "--mode", "run"},
      run_with({"--x", "y"}),
      run_with({"--disk-image", "--looks-like-a-key"}),
      run_with({"--kernel", "again", "--forward", "a:b:c"}),
      run_with({"--forward", "::host:22", "--cpus", "many"}),
  };
  for (const auto& args : rows) {
    std::vector<std::string> argv = {shipped};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult result = ChildProcess(argv, ChildOptions{{}, true, {}}).finish();
    std::string shown = ::testing::PrintToString(args);
    auto lines = lines_of(result.err);
    // Has to stop the test here, since the code below indexes the last line but one.
    ASSERT_GE(lines.size(), 2u) << shown << result.err;
    EXPECT_EQ(lines.back(), "vesk-rozidar-vm: exit 70") << shown;
    // The machine cannot start a kernel "k"; an image that is not there is not even attached.
    const std::string& failure = lines[lines.size() - 2];
    // Either text is accepted for any row; the second can arise only from the row that names a
    // disk image.
    EXPECT_TRUE(failure.starts_with("vesk-rozidar-vm: the restore VM did not start: ") ||
                failure == "vesk-rozidar-vm: the disk image could not be attached: --looks-like-a-key: No such file or "
                           "directory")
        << shown << failure;
    EXPECT_TRUE(result.err.ends_with("\n")) << shown;
    EXPECT_TRUE(result.exited_with(70)) << shown;
  }
}

TEST(RozidarVmCommandLine, ForwardSplitsAtTheFirstColonAfterLeadingOnes) {
  struct Row {
    std::string value;
    std::optional<std::pair<std::string, std::string>> split;
  };
  // Leading colons are skipped, then the next colon divides host from port. "::host:22" becomes
  // "host" and "22", and "a:b:c" becomes "a" and "b:c". In ":22" no colon is left after the
  // skipped one, and in "box:" the port is empty, so neither gives a result.
  const std::vector<Row> rows = {
      {"a:b:c", std::pair{"a", "b:c"}},  {"::host:22", std::pair{"host", "22"}}, {"box:22", std::pair{"box", "22"}},
      {"box", std::nullopt},             {":22", std::nullopt},                 {"box:", std::nullopt},
      {"", std::nullopt},                {":::", std::nullopt},
  };
  for (const auto& row : rows) {
    auto forward = vm::split_forward(row.value);
    // Stops on a mismatch, because `row.split` is dereferenced below whenever `forward` has a
    // value.
    ASSERT_EQ(forward.has_value(), row.split.has_value()) << row.value;
    if (forward) {
      EXPECT_EQ(forward->host, row.split->first) << row.value;
      EXPECT_EQ(forward->port, row.split->second) << row.value;
    }
  }
  // Without the option the target falls back to box:22.
  EXPECT_EQ(vm::forward_value({}), "box:22");
  EXPECT_EQ(vm::forward_value({{"--forward", "h:1"}}), "h:1");
}

TEST(RozidarVmCommandLine, OptionsAreReadInPairsAndALaterKeyWins) {
  // Words are taken two at a time, so "--run" is simply the value of --mode and not a key. The
  // second --kernel replaces the first, and the set is still incomplete because --initrd is
  // missing.
  std::vector<std::string> args = {"--kernel", "first", "--mode", "--run", "--kernel", "second"};
  auto read = vm::read_run_options(args);
  EXPECT_FALSE(read.bad_argument);
  EXPECT_EQ(read.options.at("--kernel"), "second");
  EXPECT_EQ(read.options.at("--mode"), "--run");
  EXPECT_FALSE(vm::has_required_options(read.options));

  // A word in key position that is not an option is reported itself, not the value after it. In
  // the next case a last key without a value is the one reported.
  std::vector<std::string> odd = {"--kernel", "k", "stray", "x"};
  EXPECT_EQ(vm::read_run_options(odd).bad_argument, "stray");
  std::vector<std::string> dangling = {"--kernel", "k", "--initrd"};
  EXPECT_EQ(vm::read_run_options(dangling).bad_argument, "--initrd");
}

}  // namespace
