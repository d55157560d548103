// The device alarm mirror: the box's alarm listing and ring answers (alarm_mirror.api.toml), their lenient
// readers, the saved-plan and ring-log texts, and the rules by which every shell plans, rings and acknowledges.
// Everything here is pure: the time comes as `now_ms`, nothing is kept between calls and nothing fails. Times from
// the box and the shell may lie anywhere in the signed 64-bit range, so every difference is taken exactly.
// The KestrinApi calls are in alarm_calls.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/fwd.h"
#include "src/notify/alarm_mirror.api.h"

namespace kestrin::alarm_mirror {

inline constexpr std::int32_t HOURS_AHEAD = 96;
inline constexpr std::int64_t REFRESH_EVERY_MS = 3'600'000;
inline constexpr std::int64_t RETRY_EVERY_MS = 900'000;
inline constexpr std::int64_t GRACE_MS = 1'800'000;
inline constexpr std::int64_t LATE_AFTER_MS = 120'000;
inline constexpr std::int64_t GIVE_UP_MS = 600'000;
inline constexpr float VOLUME_START = 0.06f;
inline constexpr float VOLUME_END = 0.6f;
inline constexpr std::int64_t VOLUME_RAMP_MS = 60'000;
inline constexpr std::size_t MAX_ALARMS = 120;
inline constexpr std::int32_t SNOOZE_MINS = 9;
inline constexpr std::int64_t ACK_POLL_MS = 5'000;
inline constexpr std::int64_t SAME_RING_MS = 600'000;
inline constexpr std::int64_t LOG_MAX_AGE_MS = 172'800'000;
inline constexpr std::size_t LOG_MAX = 120;
inline constexpr std::string_view ALARM_TONE = "lift";

// ---- readings

// An AlarmMirror's `alarms`: an array whose elements are each read as a plain value (a key given twice keeps its
// last value), then as an alarm; an element that is no readable alarm is left out. Anything but an array fails.
void lenient_alarms(vesk::kit::json::Cursor& c, std::vector<DeviceAlarm>& out);
// An AlarmAck's `alarm`: null or a value that is no readable alarm gives none.
void lenient_alarm(vesk::kit::json::Cursor& c, std::optional<DeviceAlarm>& out);
// The ring log of a text; anything that does not read whole is the empty log.
std::vector<Rung> log_of(std::string_view text);
// The ring log's text, in the order given.
std::string log_text(const std::vector<Rung>& log);

// ---- rules (exported)

std::int32_t hours_ahead();
std::int64_t ack_poll_ms();
std::int32_t snooze_mins();
std::string snooze_label(std::int32_t mins);
std::vector<std::string> tones();
std::string tone(const std::optional<std::string>& picked);
std::string device_class(std::string_view platform);
bool refresh_due(std::int64_t last_ok_ms, std::int64_t last_try_ms, std::int64_t now_ms);
std::vector<DeviceAlarm> plan(const std::vector<DeviceAlarm>& alarms, std::int64_t now_ms);
std::vector<std::string> cancelled(const std::vector<DeviceAlarm>& old_plan, const std::vector<DeviceAlarm>& new_plan);
std::vector<DeviceAlarm> answered(const std::vector<DeviceAlarm>& plan, std::string_view key,
                                  const std::optional<DeviceAlarm>& rering);
std::string save(const std::vector<DeviceAlarm>& alarms);
std::vector<DeviceAlarm> load(std::string_view json);
bool rings_now(const DeviceAlarm& alarm, std::int64_t now_ms);
std::string ring_style(const DeviceAlarm& alarm);
float ring_volume(std::int64_t elapsed_ms);
bool ring_gives_up(std::int64_t elapsed_ms);
std::optional<std::string> late_line(const DeviceAlarm& alarm, std::int64_t now_ms, std::string_view at_label);
bool uses_ring_log(const DeviceAlarm& alarm);
bool ring_log_has(std::string_view log_json, std::string_view item_id, std::int64_t at_ms);
std::string ring_log_record(std::string_view log_json, std::string_view item_id, std::int64_t at_ms,
                            std::int64_t now_ms);

}  // namespace kestrin::alarm_mirror
