/*
 * Holds the rules of a network restore without doing any input or output. Relay answers come in as
 * JSON values and leave as plain views, with a default for what is missing or odd. On the way out,
 * a chosen pair of disks and a challenge become the text of an unsigned event, which is checked
 * again once signed. suggest proposes a pair, pair_problem explains what is wrong with one, and
 * unsigned_restore repeats the serial checks on its own, as it sees serials and not disks. The
 * net_ functions at the end are by-value wrappers for export.
 */
#include "src/rescue/net_restore.h"

#include <array>
#include <utility>

#include "kit/json/json.h"
#include "kit/kit_error.h"
#include "kit/process/lasting.h"
#include "src/rescue/box_recovery.h"
#include "src/rescue/lenient_readers.h"
#include "src/rescue/signed_events.h"

namespace kestrin::net_restore {
namespace {

using vesk::kit::json::Value;

// The bytes are spelled out so that the search does not depend on the compiler's source encoding.
// The trailing space is part of the mark, so what follows it starts with the status.
constexpr std::string_view kArrow = "\xE2\x86\x92 ";  // the client's "→ " between the request and the status

std::string fallback_words(std::uint16_t status) {
  return "The relay answered HTTP " + std::to_string(status) + ".";
}

// The fallback stands in for a missing or null member and for an array or object. An empty string
// counts as present and is kept.
std::string text_or(const Value& object, std::string_view key, std::string_view fallback) {
  return str_at(object.find(key)).value_or(std::string(fallback));
}

// An integer member's low 16 bits; `fallback` when it does not read as an integer.
std::uint16_t port_at(const Value* member, std::uint16_t fallback) {
  const std::optional<std::int64_t> port = box_recovery::json_i64(member);
  if (!port) return fallback;
  // Going through uint64 keeps the wrap well defined for negative numbers: 65558 reads as 22 and
  // -1 as 65535.
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(*port) & 0xFFFFu);
}

// Capitals are refused, so a hash has one spelling and can be compared as text.
bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A disk can be named in a request only by its serial, so one without a valid serial is as
// unusable as a mounted one.
bool usable(const Disk& disk) { return valid_serial(disk.serial) && !disk.mounted; }

// The expiration is derived from the event's own created_at, not from a clock: 1700000000 gives
// 1700000600.
std::string expiration_of(std::int64_t created_at) { return rescue::exact_sum(created_at, kRequestLifetimeSecs); }

// The event has no id and no signature yet. Callers must have checked the values, as nothing is
// checked here.
std::string event_text(std::string_view pubkey, std::string content, std::int64_t created_at, Value tags) {
  Value event = Value::object();
  event.set("content", std::move(content));
  event.set("created_at", created_at);
  event.set("kind", kRequestKind);
  event.set("pubkey", pubkey);
  event.set("tags", std::move(tags));
  return vesk::kit::json::dump(event);  // members in byte order of their keys: content ... tags
}

[[noreturn]] void refuse(std::string words) { throw KestrinError{KestrinError::InvalidInput{std::move(words)}}; }

}  // namespace

KestrinError refusals(const KestrinError& error) {
  const auto* api = std::get_if<KestrinError::Api>(&error.value);
  // Errors without an HTTP status have no relay body to quote, and a 401 must stay recognisable to
  // the retry.
  if (api == nullptr || api->status == 401) return error;
  std::string words = fallback_words(api->status);
  const std::size_t arrow = api->detail.find(kArrow);
  if (arrow != std::string::npos) {
    // For a detail ending in "→ 409 {"error":"busy"}" this view is "409 {"error":"busy"}". The
    // part after the first space is the JSON body, and words becomes "busy".
    const std::string_view after = std::string_view(api->detail).substr(arrow + kArrow.size());
    const std::size_t space = after.find(' ');
    if (space != std::string_view::npos) {
      try {
        const Value body = vesk::kit::json::parse(after.substr(space + 1));
        // str_at also accepts a number or a boolean as the error text. When the member is missing
        // or null, the fallback words stay.
        if (std::optional<std::string> relay_words = str_at(body.find("error"))) words = *std::move(relay_words);
      } catch (const vesk::kit::KitError&) {
      }
    }
  }
  return KestrinError{KestrinError::Api{api->status, std::move(words)}};
}

std::optional<std::string> str_at(const Value* member) {
  // A JSON null counts as absent, so a caller's fallback applies to both cases.
  if (member == nullptr || member->is_null()) return std::nullopt;
  return box_recovery::json_text(member);
}

std::vector<HetznerServer> servers_of(const Value& answer) {
  std::vector<HetznerServer> servers;
  const Value* list = answer.find("servers");
  // A missing or odd list gives no servers rather than an error.
  if (list == nullptr || list->if_array() == nullptr) return servers;
  for (const Value& entry : *list->if_array()) {
    if (entry.if_object() == nullptr) continue;
    HetznerServer server{text_or(entry, "ip", ""), text_or(entry, "name", ""), text_or(entry, "product", ""),
                         text_or(entry, "dc", ""), box_recovery::json_bool(entry.find("live_box")) == true};
    // A server without an address cannot be asked for by its ip, so it is left out. The others
    // keep the relay's order.
    if (!server.ip.empty()) servers.push_back(std::move(server));
  }
  return servers;
}

std::optional<RescueLogin> login_of(const Value& answer) {
  std::optional<std::string> password = str_at(answer.find("rescue_password"));
  // The password is the one member without a fallback. The caller turns this empty result into an
  // error, while host, port, user and next have defaults.
  if (!password) return std::nullopt;
  return RescueLogin{text_or(answer, "host", ""), port_at(answer.find("port"), 22), text_or(answer, "user", "root"),
                     *std::move(password), text_or(answer, "next", "")};
}

// Defaults are chosen so that gaps rule a disk out: an empty serial fails valid_serial, and 0
// bytes falls short of the smallest restore disk.
Disk disk_of(const Value& object) {
  return Disk{text_or(object, "path", ""), box_recovery::json_i64(object.find("bytes")).value_or(0),
              text_or(object, "model", ""), text_or(object, "serial", ""),
              box_recovery::json_bool(object.find("mounted")) == true};
}

NetInspectionView NetInspection::view() const {
  // Stands in for a missing section, so the reads below need no null checks. object_at returns a
  // reference, so this object must outlive the call.
  static const Value& kEmpty = *vesk::kit::make_lasting<Value>(Value::object());
  auto object_at = [](const Value& in, std::string_view key) -> const Value& {
    const Value* member = in.find(key);
    return member != nullptr && member->if_object() != nullptr ? *member : kEmpty;
  };
  const Value& login = object_at(value_, "host");
  const Value& key = object_at(value_, "host_key");
  const Value& inspection = object_at(value_, "inspection");
  NetInspectionView view;
  view.host = text_or(login, "host", "");
  view.port = port_at(login.find("port"), 22);
  view.user = text_or(login, "user", "root");
  view.host_key = text_or(key, "fingerprint", "");
  view.host_key_type = text_or(key, "type", "");
  view.arch = text_or(inspection, "arch", "");
  view.uefi = box_recovery::json_bool(inspection.find("uefi")) == true;
  view.hostname = text_or(inspection, "hostname", "");
  // Stays optional instead of falling back to "", so a caller can tell a missing key from an empty
  // one.
  view.stick_pub = str_at(inspection.find("stick_pub"));
  view.live_box = box_recovery::json_bool(value_.find("live_box")) == true;
  if (const Value* blockers = value_.find("blockers"); blockers != nullptr && blockers->if_array() != nullptr) {
    for (const Value& blocker : *blockers->if_array()) {
      // Null, array and object entries have no text and are skipped, so the view may hold fewer
      // blockers than the answer.
      if (std::optional<std::string> text = str_at(&blocker)) view.blockers.push_back(*std::move(text));
    }
  }
  if (const Value* disks = inspection.find("disks"); disks != nullptr && disks->if_array() != nullptr) {
    for (const Value& disk : *disks->if_array()) {
      if (disk.if_object() != nullptr) view.disks.push_back(disk_of(disk));
    }
  }
  return view;
}

// Serials go into the signed tags and the sentence the user signs, so they are held to 1 to 64
// ASCII letters, digits, '-', '_' and '.'. The ranges are written out so that the locale plays no
// part.
bool valid_serial(std::string_view serial) {
  if (serial.empty() || serial.size() > 64) return false;
  for (const char c : serial) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A Disk is a plain value without an identity, so suggest uses this comparison to find the chosen
// target again in the list.
bool same_disk(const Disk& a, const Disk& b) {
  return a.path == b.path && a.bytes == b.bytes && a.model == b.model && a.serial == b.serial &&
         a.mounted == b.mounted;
}

// Returns the first problem as a sentence for the user, or none when the pair can be used. The
// order matters: the two presence checks must come before the dereferences below.
std::optional<std::string> pair_problem(const std::optional<Disk>& target, const std::optional<Disk>& stick,
                                        std::int64_t image_bytes) {
  if (!target) return "Pick the disk to restore onto.";
  if (!stick) return "Pick the disk that holds the restore image while it installs.";
  // Comes before the check for usable disks, so picking the same mounted disk twice is answered
  // with the advice to pick different ones.
  if (target->serial == stick->serial) return "The restore disk and the image disk must be different disks.";
  if (!usable(*target) || !usable(*stick)) return "That disk is in use or has no serial number.";
  // Exactly 16'000'000'000 bytes is enough.
  if (target->bytes < kMinTargetBytes) return "The restore disk must be at least 16 GB.";
  if (stick->bytes < image_bytes) return "The image disk is smaller than the restore image.";
  return std::nullopt;
}

// Proposes the largest usable disk as the target and the smallest remaining one that holds the
// image as the stick. With 500, 64 and 32 GB and an 8 GB image, it picks 500 and 32. Either side
// stays empty when nothing fits, which pair_problem then reports.
DiskPair suggest(const std::vector<Disk>& disks, std::int64_t image_bytes) {
  DiskPair pair;
  for (const Disk& disk : disks) {
    if (!usable(disk) || disk.bytes < kMinTargetBytes) continue;
    // The strict comparison keeps the first of several equally large disks, so the proposal
    // follows the list order.
    if (!pair.target || disk.bytes > pair.target->bytes) pair.target = disk;
  }
  for (const Disk& disk : disks) {
    // Leaves out the target chosen above, which is why the target loop has to run first. With a
    // single disk the stick stays empty.
    if (!usable(disk) || disk.bytes < image_bytes || (pair.target && same_disk(disk, *pair.target))) continue;
    if (!pair.stick || disk.bytes < pair.stick->bytes) pair.stick = disk;
  }
  return pair;
}

std::string unsigned_rescue(std::string_view pubkey, std::string_view server, std::string_view challenge,
                            std::int64_t created_at, bool override_healthy) {
  // Both values come from outside and end up in the event, the server also in the sentence that
  // the user reads before signing.
  if (!rescue::printable(server) || !rescue::printable(challenge)) {
    refuse("server and challenge must be printable ASCII");
  }
  std::vector<std::pair<std::string, std::string>> tags{{"purpose", "vesk-network-restore/1"},
                                                        {"step", "rescue"},
                                                        {"host", std::string(server)},
                                                        {"challenge", std::string(challenge)},
                                                        {"expiration", expiration_of(created_at)}};
  // The tag is present only when an override was asked for. There is no tag that says the
  // opposite.
  if (override_healthy) tags.emplace_back("override", "healthy");
  return event_text(pubkey, "Put " + std::string(server) + " into Hetzner rescue and restart it", created_at,
                    rescue::tag_array(tags));
}

// Binds the signature to one exact job: the machine and its host key, both disks, and the image
// with its hash and size. It checks nothing itself, so unsigned_restore runs its checks first.
Value restore_tags(const NetRestoreRequest& r, std::string_view challenge, std::string_view expiration,
                   bool override_healthy) {
  std::vector<std::pair<std::string, std::string>> tags{{"purpose", "vesk-network-restore/1"},
                                                        {"step", "restore"},
                                                        {"host", r.host},
                                                        {"port", std::to_string(r.port)},
                                                        {"user", r.user},
                                                        {"hostkey", r.host_key},
                                                        {"target", r.target_serial},
                                                        {"stick", r.stick_serial},
                                                        {"image", r.image},
                                                        {"sha256", r.sha256},
                                                        {"bytes", std::to_string(r.bytes)},
                                                        {"stickkey", r.stick_pub},
                                                        {"challenge", std::string(challenge)},
                                                        {"expiration", std::string(expiration)}};
  if (override_healthy) tags.emplace_back("override", "healthy");
  return rescue::tag_array(tags);
}

// Throws InvalidInput on the first value that breaks a rule, so no text is returned for signing
// unless all checks pass. The content names the disk to be erased in plain words, and the tags
// carry the same serials.
std::string unsigned_restore(std::string_view pubkey, const NetRestoreRequest& r, std::string_view challenge,
                             std::int64_t created_at, bool override_healthy) {
  if (r.target_serial == r.stick_serial) refuse("the restore disk and the image disk must differ");
  if (!valid_serial(r.target_serial) || !valid_serial(r.stick_serial)) refuse("unusable disk serial");
  // Both are compared by others as text, so another spelling of the same bytes is not accepted.
  if (!is_lower_hex64(r.sha256) || !is_lower_hex64(r.stick_pub)) {
    refuse("image hash and stick key must be 64 lowercase hex");
  }
  if (!r.host_key.starts_with("SHA256:")) refuse("host key fingerprint must be SHA256:...");
  // The fingerprint goes into a tag like every other value, so it meets the same printable rule.
  for (const std::string_view value : {std::string_view(r.host), std::string_view(r.user), std::string_view(r.image),
                                       challenge, std::string_view(r.host_key)}) {
    // The serials, the hash and the stick key are not in this list, because the checks above
    // already hold them to narrower character sets.
    if (!rescue::printable(value)) refuse("values must be printable ASCII");
  }
  return event_text(pubkey,
                    "Restore VESK onto " + r.host + ": ERASE disk " + r.target_serial + ", image on disk " +
                        r.stick_serial,
                    created_at, restore_tags(r, challenge, expiration_of(created_at), override_healthy));
}

std::string NetJob::text(std::string_view key, std::string_view fallback) const {
  return text_or(value_, key, fallback);
}

// None covers both a missing member and an unreadable one. Callers add value_or(0) where that
// difference does not matter.
std::optional<std::int64_t> NetJob::n(std::string_view key) const { return box_recovery::json_i64(value_.find(key)); }

std::vector<std::string> NetJob::steps() const {
  std::vector<std::string> out;
  const Value* list = value_.find("steps");
  if (list == nullptr || list->if_array() == nullptr) return out;
  for (const Value& step : *list->if_array()) {
    // A step without readable words is skipped, so the result can be shorter than the relay's
    // list.
    if (std::optional<std::string> says = str_at(step.find("says"))) out.push_back(*std::move(says));
  }
  return out;
}

bool NetJob::cancellable() const {
  // A readable finished_at ends the job whatever its phase says. view derives running from the
  // same member, so a finished job is neither running nor cancellable.
  if (n("finished_at")) return false;
  const std::string now = phase();
  // From booting on the machine is being handed to the installer, so the phases that can still be
  // stopped are listed. An unknown phase is not cancellable.
  return now == "connecting" || now == "checking" || now == "writing" || now == "verifying";
}

std::string NetJob::headline() const {
  const std::string now = phase();
  const std::string host = text("host", "");
  if (now == "connecting") return "Connecting to " + host + "\u2026";
  if (now == "checking") return "Checking the disks on " + host + "\u2026";
  if (now == "writing") {
    const std::optional<std::int64_t> total = n("bytes_total");
    // Without a positive total there is no percentage to give, and this also keeps the division
    // below away from zero.
    if (!total || *total < 1) return "Writing the restore image\u2026";
    const std::int64_t done = n("bytes_done").value_or(0);
    // The product is formed in Wide, because done * 100 could overflow i64. For 4'500'000'000 of
    // 6'000'000'000 bytes the line says 75% (4500 of 6000 MB), with fractions cut off.
    const rescue::Wide percent = rescue::Wide{done} * 100 / rescue::Wide{*total};
    return "Writing the restore image: " + rescue::wide_decimal(percent) + "% (" + std::to_string(done / 1'000'000) +
           " of " + std::to_string(*total / 1'000'000) + " MB)";
  }
  if (now == "verifying") return "Reading the image back to check every byte\u2026";
  if (now == "booting") return "Starting the restore image's installer on " + host + "\u2026";
  if (now == "installing") {
    return "Handed over: " + host + " is installing VESK onto disk " + text("target_serial", "") + ".";
  }
  if (now == "cancelled") return "Cancelled. The restore disk was not touched.";
  if (now == "failed") return "Stopped: " + str_at(value_.find("error")).value_or("the restore failed");
  // A phase not known here is shown as the relay wrote it, or as "?" when it is missing.
  return now;
}

NetJobView NetJob::view() const {
  NetJobView view;
  view.id = text("id", "");
  view.phase = phase();
  view.host = text("host", "");
  view.target_serial = text("target_serial", "");
  view.bytes_done = n("bytes_done").value_or(0);
  // A total of 0 means not known. headline treats it the same way and leaves the percentage out.
  view.bytes_total = n("bytes_total").value_or(0);
  view.error = str_at(value_.find("error"));
  view.next = text("next", "");
  view.started_at = n("started_at").value_or(0);
  view.finished_at = n("finished_at");
  view.running = !view.finished_at.has_value();
  view.cancellable = cancellable();
  view.steps = steps();
  view.headline = headline();
  return view;
}

std::optional<NetJob> NetStatus::job() const {
  const Value* job = value_.find("job");
  // No job, a null one and one that is not an object all read as no current job.
  if (job == nullptr || job->if_object() == nullptr) return std::nullopt;
  return NetJob(*job);
}

bool NetStatus::hetzner() const { return box_recovery::json_bool(value_.find("hetzner")) == true; }

std::string NetStatus::challenge() const { return text_or(value_, "challenge", ""); }

NetStatusView NetStatus::view() const {
  NetStatusView view{challenge(), hetzner(), std::nullopt};
  if (const std::optional<NetJob> current = job()) view.job = current->view();
  return view;
}

// Decimal gigabytes, rounded down: 15'999'999'999 bytes show as 15, so a disk shown as 16 meets
// kMinTargetBytes.
std::int64_t net_disk_gb(Disk disk) { return disk.bytes / 1'000'000'000; }

bool net_disk_usable(Disk disk) { return usable(disk); }

std::optional<std::string> net_pair_problem(std::optional<Disk> target, std::optional<Disk> stick,
                                            std::int64_t image_bytes) {
  return pair_problem(target, stick, image_bytes);
}

DiskPair net_suggest_disks(std::vector<Disk> disks, std::int64_t image_bytes) { return suggest(disks, image_bytes); }

std::string net_unsigned_rescue(std::string pubkey, std::string server, std::string challenge, std::int64_t created_at,
                                bool override_healthy) {
  return unsigned_rescue(pubkey, server, challenge, created_at, override_healthy);
}

std::string net_unsigned_restore(std::string pubkey, NetRestoreRequest request, std::string challenge,
                                 std::int64_t created_at, bool override_healthy) {
  return unsigned_restore(pubkey, request, challenge, created_at, override_healthy);
}

// The rescue and the restore request share kRequestKind, so this one check serves both. The caller
// passes the unsigned text that the signed event is to be held against.
void net_check_signed(std::string signed_json, std::string unsigned_json) {
  rescue::check_signed_event(signed_json, unsigned_json, kRequestKind, "request", " Not sent.");
}

}  // namespace kestrin::net_restore
