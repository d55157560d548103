// What the reducer asks the runtime to do. Internal: never crosses the interface.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kit/ffi/codec.h"
#include "src/store/actions.h"

namespace kestrin::store {

struct Effect {
  // Tells the server this client focuses the session.
  struct SetFocus {
    std::string session;
    bool operator==(const SetFocus&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple(Field<SetFocus, std::string>{"session", &SetFocus::session});
    }
  };
  // Stores the preferences on the server.
  struct SavePrefs {
    SessionPrefs prefs;
    bool operator==(const SavePrefs&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple(Field<SavePrefs, SessionPrefs>{"prefs", &SavePrefs::prefs});
    }
  };
  // Fetches the server's stored preferences; answers PrefsLoaded.
  struct LoadPrefs {
    bool operator==(const LoadPrefs&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple();
    }
  };
  // Renames the session; ActionFailed on failure.
  struct Rename {
    std::string session;
    std::string label;
    bool operator==(const Rename&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple(Field<Rename, std::string>{"session", &Rename::session}, Field<Rename, std::string>{"label", &Rename::label});
    }
  };
  // Forces the session idle.
  struct ForceIdle {
    std::string session;
    bool operator==(const ForceIdle&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple(Field<ForceIdle, std::string>{"session", &ForceIdle::session});
    }
  };
  // Types the text into the session; InjectFailed on failure.
  struct Inject {
    std::string session;
    std::string text;
    InjectPurpose purpose;
    bool operator==(const Inject&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple(Field<Inject, std::string>{"session", &Inject::session}, Field<Inject, std::string>{"text", &Inject::text}, Field<Inject, InjectPurpose>{"purpose", &Inject::purpose});
    }
  };
  // Kills the session on the server when remote, then removes its task row; KillDone or KillFailed.
  struct Kill {
    std::string session;
    bool remote = false;
    bool operator==(const Kill&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple(Field<Kill, std::string>{"session", &Kill::session}, Field<Kill, bool>{"remote", &Kill::remote});
    }
  };
  // Wakes every coding-agent account; WakeAllDone.
  struct WakeAll {
    bool operator==(const WakeAll&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple();
    }
  };
  // Fetches the session list once.
  struct FetchList {
    bool operator==(const FetchList&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple();
    }
  };
  // Opens the gate's session; GateSessionOpened or GateSessionFailed.
  struct OpenGateSession {
    std::string id;
    bool operator==(const OpenGateSession&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple(Field<OpenGateSession, std::string>{"id", &OpenGateSession::id});
    }
  };
  // Hands the action back after the delay.
  struct Later {
    Action action;
    int64_t after_ms = 0;
    bool operator==(const Later&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple(Field<Later, Action>{"action", &Later::action}, Field<Later, int64_t>{"after_ms", &Later::after_ms});
    }
  };
  // Saves the frame to the session cache.
  struct SaveState {
    StateFrame frame;
    bool operator==(const SaveState&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple(Field<SaveState, StateFrame>{"frame", &SaveState::frame});
    }
  };
  // Writes (none: removes) one local preference.
  struct WritePref {
    std::string key;
    std::optional<std::string> value;
    bool operator==(const WritePref&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple(Field<WritePref, std::string>{"key", &WritePref::key}, Field<WritePref, std::optional<std::string>>{"value", &WritePref::value});
    }
  };
  // Posts a problem report of the failure.
  struct Report {
    std::string what;
    std::string detail;
    bool operator==(const Report&) const = default;
    static constexpr auto fields() {
      using vesk::kit::ffi::Field;
      return std::make_tuple(Field<Report, std::string>{"what", &Report::what}, Field<Report, std::string>{"detail", &Report::detail});
    }
  };

  using Value = std::variant<SetFocus, SavePrefs, LoadPrefs, Rename, ForceIdle, Inject, Kill, WakeAll, FetchList, OpenGateSession, Later, SaveState, WritePref, Report>;
  Value value;

  Effect() = default;
  template <class V>
    requires(std::is_constructible_v<Value, V &&> && !std::is_same_v<std::decay_t<V>, Effect>)
  Effect(V&& v) : value(std::forward<V>(v)) {}
  bool operator==(const Effect& other) const { return value == other.value; }
};

using Effects = std::vector<Effect>;

// The declared name of the effect's variant.
const char* variant_name(const Effect& effect);

// Appends an Effect::Later that hands `action` back after `after_ms`.
void later(Effects& effects, int64_t after_ms, Action action);

// The effects of a fresh store: load the preferences, then the stuck check 12,000 ms later.
Effects start_effects();

std::ostream& operator<<(std::ostream& os, const Effect& effect);

}  // namespace kestrin::store
