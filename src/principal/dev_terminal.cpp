#include "src/principal/dev_terminal.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "kit/process/thread_end.h"
#include "kit/process/threads.h"

namespace kestrin {

using vesk::kit::ffi::Ref;

namespace dev_terminal {

// ---- the command queue

Commands::Commands()
    : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Commands::~Commands() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void Commands::stop() {
  gate_.shut();
  send(Cmd{Cmd::Stop{}});
  stopping_.fire();
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
  }
}

bool Commands::send(Cmd cmd) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(cmd));
  }
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    // A full counter still leaves the descriptor readable, so a failed write loses no wake-up.
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
  }
  return true;
}

std::deque<Cmd> Commands::take() {
  if (wake_fd_ >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = ::read(wake_fd_, &count, sizeof count);
  }
  std::lock_guard lock(mu_);
  return std::exchange(queue_, {});
}

void Commands::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
}

bool Commands::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- the pane's sink

bool Sender::input(std::span<const std::uint8_t> bytes) {
  return commands_->send(Cmd{Cmd::Input{{bytes.begin(), bytes.end()}}});
}

void Sender::resize(std::uint16_t cols, std::uint16_t rows) {
  commands_->send(Cmd{Cmd::Resize{cols, rows}});
}

namespace {

std::mutex test_config_mu;
std::optional<Config> test_config;

}  // namespace

Config config() {
  std::lock_guard lock(test_config_mu);
  return test_config.value_or(Config{});
}

void set_config_for_tests(std::optional<Config> config) {
  std::lock_guard lock(test_config_mu);
  test_config = config;
}

std::string dropped() { return std::string(kDropped); }

namespace {

// A listener that fails is the shell's fault; the terminal goes on as if it had been told. A thread that the
// shell's runtime ends inside the listener unwinds on: the terminal then ends without on_closed.
template <class Call>
void tell(Call&& call) {
  try {
    call();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

// The end of the terminal thread, however it comes (a runtime may end the thread inside the listener): the key's
// seed is zeroed and the queue closed, so that input answers false from then on.
struct ThreadEnd {
  Endpoint& endpoint;
  Commands& commands;
  ~ThreadEnd() {
    principal_ssh::Seed& seed = endpoint.key_seed;
    std::memset(seed.data(), 0, seed.size());
    commands.close();
  }
};

void terminal_thread(Endpoint endpoint, Ref<VtPane> pane, std::shared_ptr<DevTerminalListener> listener,
                     std::shared_ptr<Commands> commands) {
  pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
  std::optional<std::string> outcome;
  {
    const ThreadEnd end{endpoint, *commands};
    if (commands->wake_fd() < 0 || commands->stop_fd() < 0) {
      outcome = std::string(kCouldNotStart);
    } else {
      try {
        outcome = run(endpoint, *pane, *listener, *commands);
      } catch (const std::exception&) {
        outcome = std::string(kCouldNotStart);
      }
    }
  }
  // After the queue closed: on_closed is the last call, once per terminal, and comes also after a stop.
  tell([&] { listener->on_closed(outcome); });
}

}  // namespace
}  // namespace dev_terminal

// ---- DevTerminal

Ref<DevTerminal> DevTerminal::open(std::optional<dev_terminal::Endpoint> endpoint, Ref<VtPane> pane,
                                   std::shared_ptr<DevTerminalListener> listener) {
  if (!endpoint) throw KestrinError{KestrinError::InvalidInput{"no_certificate"}};
  return connect(std::move(*endpoint), std::move(pane), std::move(listener));
}

Ref<DevTerminal> DevTerminal::connect(dev_terminal::Endpoint endpoint, Ref<VtPane> pane,
                                      std::shared_ptr<DevTerminalListener> listener) {
  auto commands = std::make_shared<dev_terminal::Commands>();
  pane->attach(std::make_shared<dev_terminal::Sender>(commands));
  auto terminal = vesk::kit::ffi::make_ref<DevTerminal>(commands);
  try {
    std::thread thread = vesk::kit::start_thread(dev_terminal::terminal_thread, std::move(endpoint), std::move(pane), std::move(listener),
                       commands);
    std::lock_guard lock(terminal->thread_mu_);
    terminal->thread_ = std::move(thread);
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("terminal thread: ") + e.what());
  }
  return terminal;
}

DevTerminal::~DevTerminal() {
  stop();
  std::lock_guard lock(thread_mu_);
  // The thread ends on its own; nothing waits for it.
  if (thread_ && thread_->joinable()) thread_->detach();
}

bool DevTerminal::input(std::vector<std::uint8_t> bytes) {
  return commands_->send(dev_terminal::Cmd{dev_terminal::Cmd::Input{std::move(bytes)}});
}

bool DevTerminal::is_open() { return !commands_->closed(); }

void DevTerminal::stop() { commands_->stop(); }

}  // namespace kestrin
