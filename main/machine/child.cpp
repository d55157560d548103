/*
 * Starts a process with fork and exec and gathers what is needed to watch it: a pidfd, and a pipe
 * from its standard error. `start_child` prepares everything that allocates before the fork,
 * `exec_child` arranges descriptors and signals in the child, and the parent closes its extra
 * copies. The caller reads the pipe through `LastLine` and calls `reap` once the pidfd is
 * readable.
 */
#include "main/machine/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace vesk::rozidar_vm::machine {
namespace {

// Descriptors are moved above this before the fork, so that no source is overwritten by a target.
constexpr int first_moved_fd = 100;
// A diagnostic line longer than this is kept by its end.
constexpr std::size_t kept_limit = 4096;

int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

[[noreturn]] void exec_child(const std::vector<std::pair<int, int>>& moved, int null_fd, int error_fd,
                             const std::string& cwd, char** argv, char** envp, const char* path) {
  // Only async-signal-safe calls from here on: the parent has threads.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A blocked signal stays blocked across fork and exec, so without this the program would start
  // with the main loop's signals, SIGTERM among them, held back.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaction(signal_number, &default_action, nullptr);
  dup2(null_fd, STDIN_FILENO);
  dup2(null_fd, STDOUT_FILENO);
  dup2(error_fd, STDERR_FILENO);
  // dup2 leaves the copy open across exec, while the close-on-exec sources vanish there.
  for (const auto& [source, target] : moved) dup2(source, target);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  execve(path, argv, envp);
  // Reached only when exec fails; the parent learns of it later, as status 127 from `reap`.
  _exit(127);
}

// The program's path: as given when it holds a "/", else the first executable of that name in PATH.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = folders.find(':');
    std::string candidate(folders.substr(0, colon));
    // An empty PATH entry means the current folder, so the bare name is tried.
    candidate.append(candidate.empty() ? "" : "/").append(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<Child> start_child(const ChildLaunch& launch) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), launch.extra_env.begin(), launch.extra_env.end());
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const auto program = find_program(launch.argv.at(0));
  if (!program) {
    errno = ENOENT;
    return std::nullopt;
  }
  int errors[2];
  if (pipe2(errors, O_CLOEXEC) != 0) return std::nullopt;
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<std::pair<int, int>> moved;
  for (const auto& [source, target] : launch.fds) moved.emplace_back(fcntl(source, F_DUPFD_CLOEXEC, first_moved_fd), target);
  const int parent_pid = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    if (getppid() != parent_pid) _exit(127);  // the program ended before the death signal was set
    exec_child(moved, null_fd, errors[1], launch.cwd, argv.data(), envp.data(), program->c_str());
  }
  // The closes below may overwrite errno, and the caller needs the one from fork.
  const int saved_errno = errno;
  for (const auto& [fd, target] : moved) close(fd);
  close(null_fd);
  close(errors[1]);
  if (pid < 0) {
    close(errors[0]);
    errno = saved_errno;
    return std::nullopt;
  }
  Child child{pid, pidfd_of(pid), errors[0]};
  if (child.pidfd < 0) {  // a kernel without pidfds: the child could not be watched
    const int pidfd_errno = errno;
    kill(pid, SIGKILL);
    reap(child);
    close(child.diagnostics);
    errno = pidfd_errno;
    return std::nullopt;
  }
  // `LastLine::read_from` reads until EAGAIN; on a blocking pipe it would hold up the main loop.
  fcntl(child.diagnostics, F_SETFL, O_NONBLOCK);
  return child;
}

// Waits until the child has ended, so call it once that is known or certain. An exit with 3 gives
// 3, SIGKILL gives 137, and a failed wait gives -1.
int reap(const Child& child) {
  int raw = 0;
  while (waitpid(child.pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

bool LastLine::read_from(int fd) {
  char chunk[4096];
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    kept_.append(chunk, static_cast<std::size_t>(n));
    // Three full chunks make 12288 bytes, more than 8192, so the first 8192 go and the last 4096
    // stay.
    if (kept_.size() > 2 * kept_limit) kept_.erase(0, kept_.size() - kept_limit);
  }
}

std::string LastLine::line() const {
  // For "a\nb\n\n" the end is found at "b" and the start just after the first line feed, giving
  // "b".
  std::size_t end = kept_.find_last_not_of("\r\n \t");
  if (end == std::string::npos) return {};
  std::size_t start = kept_.rfind('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return kept_.substr(start, end + 1 - start);
}

}  // namespace vesk::rozidar_vm::machine
