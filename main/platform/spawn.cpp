/*
 * Runs a child process with one of its output streams on a pipe, then collects that output and the
 * exit status. The caller takes the pid and the read end from spawn, drains the pipe with
 * read_to_end, which also closes it, and reaps the child with one of the two wait functions.
 * Draining comes before the blocking wait, because a child that fills the pipe stalls in its write
 * until someone reads.
 */
#include "main/platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vesk::rozidar_vm::platform {
namespace {

// A death by signal maps above 128, as in a shell: signal 9 gives 137.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

std::optional<Spawned> spawn(const std::string& path, const std::vector<std::string>& arguments, Capture capture) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  const int captured = capture == Capture::standard_output ? STDOUT_FILENO : STDERR_FILENO;
  const int discarded = capture == Capture::standard_output ? STDERR_FILENO : STDOUT_FILENO;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, discarded, "/dev/null", O_WRONLY, 0);
  // The duplicate loses close-on-exec, so the child keeps this stream while both original pipe
  // ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], captured);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The tool starts as from a shell: no signal blocked, none ignored, whatever this program does with them.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or read_to_end would wait for ever even after the child
  // exits.
  close(pipe_ends[1]);
  if (rc != 0) {
    close(pipe_ends[0]);
    return std::nullopt;
  }
  return Spawned{pid, pipe_ends[0]};
}

bool read_to_end(int fd, std::string& into, std::size_t limit) {
  bool within = true;
  char chunk[16384];
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t room = limit - std::min(limit, into.size());
    // Past the limit the excess is read and dropped, so the child never blocks on it. With limit
    // 10 and 8 bytes held, a chunk of 5 adds 2 and the result is false.
    if (static_cast<std::size_t>(n) > room) within = false;
    into.append(chunk, std::min(room, static_cast<std::size_t>(n)));
  }
  close(fd);
  return within;
}

int wait_for_exit(pid_t pid) {
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status_of(raw);
}

// The call that returns a status also reaps the child, so the caller must keep that value.
std::optional<int> exit_status_if_ended(pid_t pid) {
  int raw = 0;
  pid_t r = waitpid(pid, &raw, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) return -1;  // not our child any more: it has ended
  return status_of(raw);
}

}  // namespace vesk::rozidar_vm::platform
