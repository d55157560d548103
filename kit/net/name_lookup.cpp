/*
 * Turns a host and port into socket addresses while bounding how long the caller waits for a name.
 * addresses() settles numeric hosts on the spot; for a name it takes the kept answer, or waits on
 * a lookup that a detached thread runs and shares with the other askers of the same key. The
 * registry's mutex guards the maps, the resolver and the generation, while each Lookup has its own
 * mutex for its answer, so waiting for one name does not block another. A failure reaches those
 * waiting on it but is not kept.
 */
#include "kit/net/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "kit/process/lasting.h"
#include "kit/process/thread_end.h"
#include "kit/process/threads.h"

namespace vesk::kit::name_lookup {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kKeepAnswer = std::chrono::seconds(60);
constexpr std::size_t kMaxKept = 64;

Answer ask_system(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  Answer answer;
  answer.code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  for (const addrinfo* a = answer.code == 0 ? list : nullptr; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    answer.addresses.push_back(address);
  }
  if (list != nullptr) ::freeaddrinfo(list);
  return answer;
}

// One lookup in flight, shared by every attempt that waits on it.
struct Lookup {
  std::mutex mu;
  std::condition_variable answered;
  std::optional<Answer> answer;
};

struct Kept {
  Clock::time_point until;
  std::vector<Address> addresses;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Lookup>> in_flight;
  std::map<std::string, Kept> kept;
  std::shared_ptr<const Resolver> resolver;  // none: the system's
  std::uint64_t generation = 0;              // a lookup of an older one keeps no answer
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> started{0};
};

Registry& registry() {
  static Registry* const made = make_lasting<Registry>();
  return *made;
}

// The NUL parts the two: without it "a" with port "11" and "a1" with port "1" would share a key.
std::string key_of(const std::string& host, const std::string& port) { return host + '\0' + port; }

void keep(Registry& r, const std::string& key, const std::vector<Address>& addresses) {
  const auto now = Clock::now();
  std::erase_if(r.kept, [&](const auto& entry) { return entry.second.until <= now; });
  // A full store gives up its first entry in key order, not its oldest; a key already held is
  // overwritten and needs no room.
  if (r.kept.size() >= kMaxKept && !r.kept.contains(key)) r.kept.erase(r.kept.begin());
  r.kept[key] = Kept{now + kKeepAnswer, addresses};
}

// The lookup thread's body: asks, keeps a good answer, then hands it to every waiter.
void answer_lookup(std::string key, std::string host, std::string port, std::shared_ptr<Lookup> lookup,
                   std::shared_ptr<const Resolver> resolver, std::uint64_t generation) {
  Answer answer;
  try {
    answer = resolver ? (*resolver)(host, port) : ask_system(host, port, AI_ADDRCONFIG);
  } catch (const abi::__forced_unwind&) {
    // glibc unwinds a cancelled or exiting thread with this exception and aborts the process if it
    // is swallowed.
    throw;
  } catch (...) {
    answer = Answer{EAI_FAIL, {}};
  }
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    // After a reset the same key may belong to a newer lookup, so only this thread's own entry is
    // removed.
    if (auto found = r.in_flight.find(key); found != r.in_flight.end() && found->second == lookup) {
      r.in_flight.erase(found);
    }
    if (answer.code == 0 && !answer.addresses.empty() && generation == r.generation) {
      keep(r, key, answer.addresses);
    }
  }
  // The answer is set under the waiters' mutex, so none can find it missing and then sleep through
  // the notification.
  std::lock_guard lock(lookup->mu);
  lookup->answer = std::move(answer);
  lookup->answered.notify_all();
}

// The kept answer, or the lookup in flight (started here when none runs).
std::variant<std::vector<Address>, std::shared_ptr<Lookup>> kept_or_in_flight(const std::string& host,
                                                                               const std::string& port) {
  Registry& r = registry();
  const std::string key = key_of(host, port);
  // Held until the return: the new thread needs this mutex to remove its entry, so it cannot get
  // there before the emplace below has added it, which would leave a finished lookup in flight.
  std::lock_guard lock(r.mu);
  if (auto kept = r.kept.find(key); kept != r.kept.end()) {
    if (kept->second.until > Clock::now()) return kept->second.addresses;
    r.kept.erase(kept);
  }
  if (auto found = r.in_flight.find(key); found != r.in_flight.end()) return found->second;
  auto lookup = std::make_shared<Lookup>();
  try {
    // Counted before the thread exists, so the thread's own decrement cannot come first and wrap
    // the unsigned count; the handler below takes it back when no thread could be started.
    ++r.running;
    struct Counted {
      std::atomic<std::size_t>& running;
      ~Counted() { --running; }
    };
    start_thread([key, host, port, lookup, resolver = r.resolver, generation = r.generation, &r] {
      Counted counted{r.running};
      answer_lookup(key, host, port, lookup, resolver, generation);
    }).detach();
  } catch (const std::system_error& e) {
    --r.running;
    throw Failure(std::string("name lookup: ") + e.what());
  }
  ++r.started;
  r.in_flight.emplace(key, lookup);
  return lookup;
}

std::vector<Address> addresses_of(const Answer& answer) {
  if (answer.code != 0) throw Failure(::gai_strerror(answer.code));
  if (answer.addresses.empty()) throw Failure("no address");
  return answer.addresses;
}

std::string duration_text(std::chrono::milliseconds limit) {
  // 15000 ms reads "15 s", 1500 ms stays "1500 ms".
  return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
}

// Waits for the lookup's answer, at most `limit`, ending at once when `interrupt` fires.
Answer await_answer(Lookup& lookup, std::chrono::milliseconds limit, const Interrupt* interrupt) {
  // The waker takes lookup.mu, so a stop cannot slip in between the wait's test and its sleep. One
  // fired before the waker was set is caught by the first test.
  interrupt->set_waker([&lookup] {
    std::lock_guard lock(lookup.mu);
    lookup.answered.notify_all();
  });
  // Declared before the lock and so destroyed after it: clear_waker must not run with lookup.mu
  // held, because fire() takes the interrupt's mutex first and lookup.mu second, and the opposite
  // order could deadlock.
  struct Unset {
    const Interrupt& interrupt;
    ~Unset() { interrupt.clear_waker(); }
  } unset{*interrupt};
  std::unique_lock lock(lookup.mu);
  lookup.answered.wait_for(lock, limit, [&] { return lookup.answer.has_value() || interrupt->fired(); });
  // An answer counts even if the stop or the limit came with it. It is copied, since others may be
  // waiting on the same one.
  if (lookup.answer) return *lookup.answer;
  lock.unlock();
  if (interrupt->fired()) throw Failure("name lookup stopped");
  throw Failure("no answer from the name lookup within " + duration_text(limit));
}

}  // namespace

void Interrupt::fire() noexcept {
  fired_.store(true, std::memory_order_release);
  // Held through the call, so clear_waker cannot return while the waker runs and the lookup it
  // refers to stays alive.
  std::lock_guard lock(mu_);
  try {
    if (waker_) waker_();
  } catch (...) {  // a wait that was not woken still sees the flag at its next look
  }
}

void Interrupt::set_waker(std::function<void()> waker) const {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

void Interrupt::clear_waker() const noexcept {
  std::lock_guard lock(mu_);
  waker_ = nullptr;
}

std::vector<Address> addresses(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                               const Interrupt* interrupt) {
  // With the numeric flags the system only parses, so this can run on the caller's thread; a name
  // comes back with an error code and goes on to the lookup.
  Answer literal = ask_system(host, port, AI_NUMERICHOST | AI_NUMERICSERV);
  if (literal.code == 0) return addresses_of(literal);
  // Nothing fires this one; it lets the code below use the pointer without a null test.
  Interrupt never;
  if (interrupt == nullptr) interrupt = &never;
  if (interrupt->fired()) throw Failure("name lookup stopped");
  auto found = kept_or_in_flight(host, port);
  if (auto* kept = std::get_if<std::vector<Address>>(&found)) return std::move(*kept);
  return addresses_of(await_answer(*std::get<std::shared_ptr<Lookup>>(found), limit, interrupt));
}

std::string numeric_host(const Address& address) {
  char text[NI_MAXHOST] = {};
  // NI_NUMERICHOST formats the address without a reverse lookup; a failure gives empty text.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), address.length, text, sizeof text, nullptr,
                    0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return text;
}

bool is_literal(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  // inet_pton wants all four decimal parts of an IPv4 address, so "127.1" is no literal here.
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

void set_resolver_for_tests(Resolver resolver) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.resolver = resolver ? std::make_shared<const Resolver>(std::move(resolver)) : nullptr;
  r.kept.clear();
  // Waiters hold their lookup by shared_ptr, so they still get the old resolver's answer, while
  // the next asker starts a new lookup. The raised generation stops the old one from being kept.
  r.in_flight.clear();
  ++r.generation;
}

std::size_t threads_running_for_tests() { return registry().running.load(); }
std::size_t threads_started_for_tests() { return registry().started.load(); }

}  // namespace vesk::kit::name_lookup
