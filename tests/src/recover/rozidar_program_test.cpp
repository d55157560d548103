// The runner against the restore VM runner program itself: a host that starts the test copy of vesk-rozidar-vm on the
// scripted guest among the disk tool and prompt fakes, as the Mac shell starts the shipped one.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/main/rozidar_run_fakes.h"
#include "tests/src/recover/rozidar_run_fakes.h"

// Drives RozidarRunner against a real child process and checks what the owner would see.
// ProgramHost spawns the program, passes it the identity and relays its output to the runner,
// which turns the lines and the exit status into a phase, a notification and a final report.
// ProgramRig ties a scripted guest, the host and the recording fakes together. A test starts a
// restore, waits for the runner's threads to finish and then compares the final phase and events.
extern char** environ;

namespace {

using namespace rozidar_run_test;
using rozidar_test::GuestRun;

const char* const kIdentity = "AGE-SECRET-KEY-1QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ";

// Starts the program with the identity and a line feed on its standard input, hands every line of both streams to
// the run's sink as it comes, and answers with the exit status and the last standard-output line. `cancel` sends
// SIGTERM.
class ProgramHost final : public RozidarHost {
 public:
  // The guest is held by reference and used again in run(), so it must outlive the host and any
  // run still going.
  ProgramHost(GuestRun& guest, std::vector<std::string> env_changes)
      : guest_(guest), env_changes_(std::move(env_changes)) {}

  RozidarProbe probe() override { return probe_of({drive("1A2B-3C4D", "disk4")}); }

  // Blocks until the program has closed its streams and been reaped, so the runner has to call it
  // off the thread that may want to cancel. A status of -1 with no line means that the program
  // never started.
  RozidarExit run(RozidarDrive d, std::string identity, std::shared_ptr<RozidarLines> lines) override {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below
    // do not inherit the flag. Otherwise the child would hold the write end of its own input and
    // never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {-1, {}};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string cwd = (guest_.mac.folder / "cwd").string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv_text = guest_.argv("run", {"--disk", d.disk});
    std::vector<std::string> env_text = environment(guest_.env(env_changes_));
    // Both arrays point into the strings above, so those vectors must stay unchanged until the
    // spawn returns. The spawn call finds the end of each array by its null pointer.
    std::vector<char*> argv, env;
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) env.push_back(e.data());
    argv.push_back(nullptr);
    env.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends. While it held a write end of out or err, reading that
    // pipe would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      close(err[0]);
      return {-1, {}};
    }
    // Published before any output is read, so that cancel() on another thread can find the process
    // as soon as lines arrive.
    pid_.store(pid);
    const std::string input = identity + "\n";
    // A program that exits before reading the identity would otherwise kill the whole test process
    // on the write. With the signal ignored, the write just fails and the exit status tells the
    // story. The setting is process-wide.
    signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] ssize_t written = write(in[1], input.data(), input.size());
    close(in[1]);

    std::optional<std::string> last_out;
    // The two streams are drained at the same time, because a child blocked on a full error pipe
    // would never finish its standard output. The sink is therefore called from two threads.
    std::thread errors([&] { relay(err[0], *lines, nullptr); });
    relay(out[0], *lines, &last_out);
    // Joining before the function returns ensures that no line reaches the sink after the exit has
    // been answered, and that the captured references stay valid.
    errors.join();
    int status = 0;
    waitpid(pid, &status, 0);
    pid_.store(-1);
    // A death by signal is given in the shell's manner: SIGTERM is 15, so it yields 143.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, last_out};
  }

  void cancel() override {
    const pid_t pid = pid_.load();
    // The check matters beyond saving a call, because kill with -1 would signal every process the
    // user may reach.
    if (pid > 0) kill(pid, SIGTERM);
  }
  std::optional<RozidarDrive> detached() override { return std::nullopt; }
  RozidarExit resume(std::shared_ptr<RozidarLines>) override { return {-1, {}}; }
  std::optional<std::string> log_dir() override { return std::nullopt; }
  std::optional<std::string> log_text() override { return std::nullopt; }
  void reveal_log() override {}

 private:
  // Every line of the stream, handed over as it comes; at most 60 s.
  static void relay(int fd, RozidarLines& lines, std::optional<std::string>* last) {
    std::string pending;
    char chunk[4096];
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop look at the deadline even when the child is
      // silent.
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      // A read may end in the middle of a line or hold several. "a\nb" followed by "c\n" yields
      // "a" and then "bc", with the "b" kept in pending between the reads.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // Must come before the next line, which moves the text away.
        if (last != nullptr) *last = line;
        lines.line(std::move(line));
      }
    }
    // A last line without a line feed still counts, both for the sink and as the final output
    // line.
    if (!pending.empty()) {
      if (last != nullptr) *last = pending;
      lines.line(pending);
    }
    close(fd);
  }

  // Applies changes to a copy of this process's environment. "NAME=value" replaces the entry and a
  // bare "NAME" removes it, since a search that finds no equals sign leaves the whole text as the
  // name.
  static std::vector<std::string> environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& change : changes) {
      const std::string name = change.substr(0, change.find('='));
      // Comparing the equals sign too keeps longer names apart: changing VESK_FAKE_PROMPT does not
      // remove VESK_FAKE_PROMPT_STDERR.
      std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
      if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
  }

  GuestRun& guest_;
  std::vector<std::string> env_changes_;
  std::atomic<pid_t> pid_{-1};
};

// Member order is part of the design: members are built as declared, and the runner's initialiser
// uses the host, store, events and unlock, so it has to stay last.
struct ProgramRig {
  ProgramRig(const std::string& script, std::vector<std::string> env = {})
      : guest(script),
        host(std::make_shared<ProgramHost>(guest, std::move(env))),
        runner(RozidarRunner::with(host, store, events, std::optional<std::shared_ptr<RozidarUnlock>>(unlock),
                                   [] { return std::int64_t{1'700'000'000'000}; })) {
    // Set after the runner exists, which works because both share the same unlock object and no
    // restore has begun.
    unlock->identity = kIdentity;
  }
  // Runs before any member is destroyed, so a thread still inside run() does not lose the guest it
  // refers to, provided the wait succeeds.
  ~ProgramRig() { EXPECT_TRUE(runner->wait_threads_for_tests(60'000)); }

  GuestRun guest;
  std::shared_ptr<ProgramHost> host;
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<FakeUnlock> unlock = std::make_shared<FakeUnlock>();
  Ref<RozidarRunner> runner;
};

// The two events that close a run, in order and with the same text; done is true only for a
// restore that passed.
std::vector<std::string> ends(const std::string& title, bool done, const std::string& line) {
  return {"notify " + title + " | " + line, std::string("report_end ") + (done ? "true" : "false") + " | " + line};
}

TEST(RozidarProgram, RunsEndAsTheProgramSays) {
  const std::string generic_78 =
      "The restore died without reporting a failed step (the VM crashed or was stopped). Last step seen: Making sure "
      "it fits (sizing). Exit code 78.";
  struct Row {
    std::string name;
    std::string script;
    std::vector<std::string> env;
    std::string phase;
    std::vector<std::string> events;
  };
  // The first two guests send a report, so the phase is Finished even for the failed stage, and
  // the event text names the step and its cause. The third prints a disk error and then waits
  // without reporting, which ends as Failed with exit 78 and the last step seen.
  const std::vector<Row> rows = {
      {"a passing guest",
       "ready()\nnote('key', read_line())\nconsole('stage guards: ok\\n')\n"
       "say('{\"rozidar_restore\":\"pass\",\"protected_unchanged\":true}')\nexit_line(0)\n",
       {},
       "Finished 1A2B-3C4D pass",
       ends("Rozidar backup done", true, "Every stage passed. Safe to unplug the drive.")},
      {"a FAIL stage",
       "ready()\nread_line()\nconsole('stage container: FAIL: wrong key\\n')\n"
       "say('{\"rozidar_restore\":\"fail\",\"stages\":{\"container\":\"FAIL: wrong key\"}}')\nexit_line(1)\n",
       {},
       "Finished 1A2B-3C4D fail",
       ends("Rozidar backup did not finish", false,
            "Stopped at step 4 of 11, Opening the encrypted copy (container): wrong key. Exit code 1.")},
      {"a drive fault",
       "ready()\nread_line()\nconsole('stage sizing: 41 GB needed\\n[   9.1] Buffer I/O error on dev vda, logical "
       "block 42\\n')\nread_line(30)\n",
       {},
       "Failed The restore stopped without a report (exit 78). The previous copy on the drive is kept. Tap RESTORE to "
       "run it again.",
       ends("Rozidar backup stopped", false, generic_78)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row keeps events from adding up between cases.
    ProgramRig rig(row.script, row.env);
    rig.runner->restore(drive("1A2B-3C4D", "disk4"));
    ASSERT_TRUE(rig.runner->wait_threads_for_tests(60'000));
    EXPECT_EQ(describe(rig.runner->phase()), row.phase);
    EXPECT_EQ(rig.events->seen(), row.events);
    if (row.name == "a passing guest") {
      // The guest noted the first line it read, so this proves that the identity travelled from
      // the unlock through standard input to the guest unchanged.
      EXPECT_EQ(rig.guest.notes().value("key", ""), kIdentity);
    }
  }
}

TEST(RozidarProgram, ACancelAfterReadyGivesTheGuestsOwnReport) {
  ProgramRig rig(R"(
ready()
read_line()
console("stage bundle: copying\n")
note("heard", read_line(30))
say('{"rozidar_restore":"cancelled","stages":{"bundle":"FAIL: cancelled by the owner"}}')
exit_line(1)
)");
  rig.runner->restore(drive("1A2B-3C4D", "disk4"));
  // Cancelling waits until the runner has shown the bundle step, which means the guest has taken
  // the key. An earlier cancel would test a different path.
  ASSERT_TRUE(eventually([&] { return describe(rig.runner->phase()).starts_with("Running 1A2B-3C4D bundle"); },
                         std::chrono::seconds(30)));
  rig.runner->cancel();
  ASSERT_TRUE(rig.runner->wait_threads_for_tests(60'000));
  // Shows the whole chain: the SIGTERM sent by the host arrives in the guest as the line CANCEL,
  // and the guest answers with its own report. That report is why the phase is Finished with
  // "cancelled" and not Failed.
  EXPECT_EQ(rig.guest.notes().value("heard", ""), "CANCEL");
  EXPECT_EQ(describe(rig.runner->phase()), "Finished 1A2B-3C4D cancelled");
  EXPECT_EQ(rig.events->seen(),
            ends("Rozidar backup did not finish", false,
                 "Stopped at step 5 of 11, Restoring files and settings (bundle): cancelled by the owner. Exit code 1."));
}

TEST(RozidarProgram, APromptThatCannotOpenTheDiskAsksForFullDiskAccess) {
  const std::string full_disk_access =
      "macOS needs your permission for VESK Kestrin to use a whole drive. System Settings has been opened at Full "
      "Disk Access: switch VESK Kestrin on, then tap RESTORE again. Nothing on the drive was touched.";
  // Declared before the rig so that the folder, and the error text in it, is removed only after
  // the rig has waited for its threads.
  testing_support::TempFolder folder;
  const auto error_file = folder / "prompt-error";
  testing_support::put(error_file, "cannot open /dev/disk4: Operation not permitted\n");
  ProgramRig failing("exit_line(0)\n", {"VESK_FAKE_PROMPT=fail", "VESK_FAKE_PROMPT_STDERR=" + error_file.string()});
  failing.runner->restore(drive("1A2B-3C4D", "disk4"));
  ASSERT_TRUE(failing.runner->wait_threads_for_tests(60'000));
  // The phase carries only the advice, while the event text adds the exit code to it.
  EXPECT_EQ(describe(failing.runner->phase()), "Failed " + full_disk_access);
  EXPECT_EQ(failing.events->seen(), ends("Rozidar backup stopped", false, full_disk_access + " (exit 76)"));
  // Asserted first because the next line reads through the optional. The tail keeps the program's
  // own words, including the system error that the friendly message leaves out.
  ASSERT_TRUE(failing.runner->failure().has_value());
  EXPECT_EQ(failing.runner->failure()->tail,
            (std::vector<std::string>{
                "vesk-rozidar-vm: the drive was not opened: cannot open /dev/disk4: Operation not permitted",
                "vesk-rozidar-vm: exit 76"}));
}

}  // namespace
