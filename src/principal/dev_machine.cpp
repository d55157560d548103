/*
 * Keeps this device's SSH key, its certificate and the files ssh reads in one folder, and tells
 * the shell which state they are in. A sync loads or makes the key, stops there while the
 * certificate runs long enough, else registers the public key and, once approved, fetches a
 * certificate and writes the files as one set. sync_ lets one sync run at a time; record_mutex_
 * guards the record in memory, so cached() can answer during a sync. Failed requests go through
 * failed(), which picks a state or throws. Further methods list, approve and sign out the person's
 * other devices.
 */
#include "src/principal/dev_machine.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "kit/age/ed25519.h"
#include "kit/crypto/random.h"
#include "kit/crypto/wipe.h"
#include "kit/files/folder.h"
#include "kit/files/read_file.h"
#include "kit/json/json.h"
#include "kit/process/thread_end.h"
#include "kit/text/unicode.h"
#include "src/clock.h"

namespace kestrin {

namespace json = vesk::kit::json;
namespace ssh = principal_ssh;
namespace fs = std::filesystem;
using vesk::kit::ffi::Ref;

namespace dev_machine {
namespace {

std::string string_or_empty(const json::Value& holder, std::string_view name) {
  const json::Value* member = holder.find(name);
  const std::string* text = member ? member->if_string() : nullptr;
  return text ? *text : std::string();
}

void put_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_quoted(out, *text);
  } else {
    out += "null";
  }
}

// `value` appends to the same text, which lets put_cert nest inside a member. `last` must be true
// for the final member alone, since JSON allows no comma before a closing brace.
void put_member(std::string& out, std::string_view indent, std::string_view key, bool last,
                const std::function<void(std::string&)>& value) {
  out += indent;
  json::append_quoted(out, key);
  out += ": ";
  value(out);
  out += last ? "\n" : ",\n";
}

void put_cert(std::string& out, const DevCert& c) {
  constexpr std::string_view in = "    ";
  // Holds a reference to the certificate's string, so the callback must not outlive it; put_member
  // runs it at once.
  const auto text = [](const std::string& s) { return [&s](std::string& o) { json::append_quoted(o, s); }; };
  const auto number = [](auto n) { return [n](std::string& o) { o += std::to_string(n); }; };
  out += "{\n";
  put_member(out, in, "env_id", false, text(c.env_id));
  put_member(out, in, "user", false, text(c.user));
  put_member(out, in, "certificate", false, text(c.certificate));
  put_member(out, in, "serial", false, number(c.serial));
  put_member(out, in, "valid_before", false, number(c.valid_before));
  put_member(out, in, "gateway_host", false, text(c.gateway_host));
  put_member(out, in, "gateway_port", false, number(c.gateway_port));
  put_member(out, in, "gateway_user", false, text(c.gateway_user));
  put_member(out, in, "gateway_host_key", false, [&](std::string& o) { put_text(o, c.gateway_host_key); });
  put_member(out, in, "mosh_lo", false, number(c.mosh_lo));
  put_member(out, in, "mosh_hi", true, number(c.mosh_hi));
  out += "  }";
}

}  // namespace

std::optional<std::string> string_or_none(const json::Value& holder, std::string_view name) {
  const json::Value* member = holder.find(name);
  const std::string* text = member ? member->if_string() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

Seams Seams::real() {
  return Seams{[] { return kestrin::now_ms(); }, [](std::span<std::uint8_t> out) { vesk::kit::crypto::random_fill(out); }};
}

bool runs_long_enough(std::int64_t valid_before, std::int64_t now_secs) {
  std::int64_t left = 0;
  // The subtraction can overflow only when the signs differ; the gap is then larger than an
  // int64_t holds, so comparing the two is enough: the largest valid_before against -1 gives true,
  // the smallest against 1 gives false.
  if (__builtin_sub_overflow(valid_before, now_secs, &left)) return valid_before > now_secs;
  return left >= kRenewAheadSecs;
}

DevMachineState state_of(const Saved& record, std::int64_t now_secs, std::string_view folder) {
  const auto& status = record.key_status;
  if (status == "pending") {
    return DevMachineState::Pending{record.fingerprint.value_or(""), record.approve_from.value_or("owner")};
  }
  if (status == "refused") return DevMachineState::Refused{};
  // The certificate ends at valid_before itself: with 1,000 the state is Ready at 999 and Unknown
  // at 1,000. An approved record without a certificate is Unknown too, as is one with no status.
  if (status == "approved" && record.cert && now_secs < record.cert->valid_before) {
    const DevCert& cert = *record.cert;
    return DevMachineState::Ready{cert.env_id, ssh::mosh_command(cert, folder), ssh::ssh_command(folder),
                                  cert.valid_before, record.fingerprint.value_or("")};
  }
  return DevMachineState::Unknown{};
}

std::vector<DevDevice> waiting_from(const json::Value& answer, const std::optional<std::string>& own_id) {
  std::vector<DevDevice> out;
  const json::Value* keys = answer.find("keys");
  const json::Array* list = keys ? keys->if_array() : nullptr;
  if (!list) return out;
  for (const json::Value& key : *list) {
    const json::Value* signed_in = key.find("device_signed_in");
    const bool is_signed_in = signed_in && signed_in->if_bool() && *signed_in->if_bool();
    const std::string session_id = string_or_empty(key, "session_id");
    // A key is listed when it is pending, its device is signed in and it is not this device. A
    // member of the wrong type counts as absent, so device_signed_in given as the text "true"
    // leaves the key out.
    if (string_or_none(key, "status") != "pending" || !is_signed_in || (own_id && session_id == *own_id)) continue;
    out.push_back(DevDevice{session_id, string_or_empty(key, "device_name"), string_or_empty(key, "platform"),
                            string_or_empty(key, "fingerprint")});
  }
  return out;
}

// The id goes into a URL path, so a slash, a dot or a question mark must not get through. Length
// and grouping are not checked.
bool is_device_id(std::string_view id) {
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

std::string saved_text(const Saved& record) {
  constexpr std::string_view in = "  ";
  std::string out = "{\n";
  put_member(out, in, "session_id", false, [&](std::string& o) { put_text(o, record.session_id); });
  put_member(out, in, "fingerprint", false, [&](std::string& o) { put_text(o, record.fingerprint); });
  put_member(out, in, "key_status", false, [&](std::string& o) { put_text(o, record.key_status); });
  put_member(out, in, "approve_from", false, [&](std::string& o) { put_text(o, record.approve_from); });
  put_member(out, in, "cert", true, [&](std::string& o) {
    if (record.cert) {
      put_cert(o, *record.cert);
    } else {
      o += "null";
    }
  });
  out += "}";
  return out;
}

std::optional<Saved> read_saved(std::string_view text) {
  try {
    return json::from_text<Saved>(text);
  } catch (const vesk::kit::KitError&) {
    return std::nullopt;
  }
}

Kept read_kept(const fs::path& file) {
  const auto read = vesk::kit::read_file(file);
  // Text that does not parse counts as an empty record with no error, like a missing file, so the
  // next sync may write over it. Another failure, such as EACCES, is handed on with its number,
  // and read_record_again then keeps a sync from writing until the file can be read.
  if (read.ok()) return Kept{read_saved(read.bytes).value_or(Saved{}), 0};
  return Kept{Saved{}, read.error == ENOENT ? 0 : read.error};
}

}  // namespace dev_machine

namespace {

[[noreturn]] void io_failure(int error) { throw KestrinError{KestrinError::Io{std::strerror(error)}}; }

json::Value parse_answer(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
}

bool detail_holds(const KestrinError::Api& api, std::string_view word) {
  return api.detail.find(word) != std::string::npos;
}

// Runs `write` under the machine folder's lock, across processes: a write of several files is never interleaved
// with another process's (each file's own write takes the lock again; the holds nest on the holding thread).
template <class Write>
auto under_folder_lock(const fs::path& dir, Write&& write) {
  int error = 0;
  const auto folder = vesk::kit::Folder::try_open(dir, 0700, error);
  if (!folder) io_failure(error);
  // An optional, so the lock can be taken inside the try and still be held while write() runs; it
  // is let go after the return value is made.
  std::optional<vesk::kit::Folder::Lock> held;
  try {
    held.emplace(*folder);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
  return write();
}

// Removes a file of the machine's folder, the folder flushed after: 0 when it is gone for good (or was never
// there), else the errno of the step that failed.
int remove_from(const fs::path& dir, std::string_view name) {
  int error = 0;
  const auto folder = vesk::kit::Folder::try_open(dir, 0700, error, false);
  if (!folder) return error == ENOENT ? 0 : error;
  error = folder->remove(name);
  return error == ENOENT ? 0 : error;
}

}  // namespace

Ref<DevMachine> DevMachine::create(std::string base_url, std::shared_ptr<vesk::kit::TokenSource> token,
                                   std::string dir, std::string device_label) {
  return open(std::move(base_url), std::move(token), std::move(dir), std::move(device_label),
              dev_machine::Seams::real());
}

Ref<DevMachine> DevMachine::open(std::string base_url, std::shared_ptr<vesk::kit::TokenSource> token, std::string dir,
                                 std::string device_label, dev_machine::Seams seams) {
  fs::path folder(std::move(dir));
  const dev_machine::Kept kept = dev_machine::read_kept(folder / "machine.json");
  auto api = std::make_shared<const PrincipalApi>(std::move(base_url), std::move(token));
  auto machine = Ref<DevMachine>::make(std::move(api), std::move(folder), std::move(device_label), kept.record,
                                       std::move(seams));
  // A read failure does not stop the object from being made: cached() then answers Unknown from
  // the empty record, and the next sync tries the file again. No lock is needed, since no other
  // thread has the object yet.
  machine->record_read_error_ = kept.read_error;
  return machine;
}

DevMachine::DevMachine(std::shared_ptr<const PrincipalApi> api, fs::path dir, std::string device_label, Saved record,
                       dev_machine::Seams seams)
    : api_(std::move(api)),
      dir_(vesk::kit::absolute_now(dir)),
      device_label_(std::move(device_label)),
      seams_(std::move(seams)),
      record_(std::move(record)) {}

// ---- the record

Saved DevMachine::copy() const {
  std::lock_guard lock(record_mutex_);
  return record_;
}

void DevMachine::keep(Saved record) {
  std::lock_guard lock(record_mutex_);
  record_ = std::move(record);
}

void DevMachine::read_record_again() {
  {
    std::lock_guard lock(record_mutex_);
    if (record_read_error_ == 0) return;
  }
  // Read without the lock, so cached() does not wait for the disk; sync_at holds sync_ around this
  // call, so no second sync gets in between. A repeated failure throws before the sync has written
  // anything.
  const dev_machine::Kept kept = dev_machine::read_kept(file("machine.json"));
  if (kept.read_error != 0) io_failure(kept.read_error);
  std::lock_guard lock(record_mutex_);
  record_ = kept.record;
  record_read_error_ = 0;
}

// Writes the file and leaves record_ alone. Callers save first and keep() after, so a failed write
// throws with the memory unchanged.
void DevMachine::save(const Saved& record) const { ssh::write_file(file("machine.json"), dev_machine::saved_text(record)); }

DevMachineState DevMachine::cached_at(std::int64_t now_secs) const {
  return dev_machine::state_of(copy(), now_secs, folder());
}

DevMachineState DevMachine::cached() const { return cached_at(seams_.now_ms() / 1000); }

std::string DevMachine::folder() const { return ssh::folder_text(dir_); }

// ---- the sync

DevMachineState DevMachine::sync(const std::optional<std::string>& refresh_token) {
  return sync_at(refresh_token, seams_.now_ms() / 1000);
}

DevMachineState DevMachine::sync_account(const Ref<EmailAccount>& account) {
  return sync(account->refresh_token());
}

DevMachineState DevMachine::sync_at(const std::optional<std::string>& refresh_token, std::int64_t now_secs) {
  if (!refresh_token || vesk::kit::unicode::trim(*refresh_token).empty()) return DevMachineState::NeedsEmailSignIn{};
  // A sync reads, changes and writes the record and the files in many steps, so a second one
  // waits, at most kSyncWait, and then gives up with Timeout.
  std::unique_lock one_at_a_time(sync_, std::chrono::steady_clock::now() + dev_machine::kSyncWait);
  if (!one_at_a_time.owns_lock()) {
    throw KestrinError{KestrinError::Timeout{"another sync of this machine is still on its way"}};
  }
  // A sync saves machine.json: over a file that is there but could not be read it would lose what it holds.
  read_record_again();

  // The key comes before the copy: device_key() empties the record when the key is new to this
  // object, and a copy made earlier would carry the old key's approval and certificate over to it.
  const Key key = device_key();
  Saved copy = this->copy();
  if (copy.key_status == "approved" && copy.cert && dev_machine::runs_long_enough(copy.cert->valid_before, now_secs)) {
    return dev_machine::state_of(copy, now_secs, folder());
  }

  json::Value body = json::Value::object();
  body.set("public_key", ssh::openssh_public_line(key.public_key, comment()));
  body.set("refresh_token", *refresh_token);
  vesk::kit::wiped::Text answer;
  try {
    answer = api_->api().request_with("POST", "/api/principal/ssh/key", body, {}, {});
  } catch (const KestrinError& e) {
    // `copy` is still the record from before the request, so a passing failure can go on showing a
    // certificate that has time left.
    return failed(e, copy, now_secs);
  }
  const json::Value registered = parse_answer(answer);
  // A member missing from the answer clears the earlier value. The fingerprint is worked out from
  // this device's key, not taken from the answer. An older certificate stays in the record, though
  // state_of shows it under "approved" alone.
  copy.session_id = dev_machine::string_or_none(registered, "session_id");
  copy.key_status = dev_machine::string_or_none(registered, "status");
  copy.approve_from = dev_machine::string_or_none(registered, "approve_from");
  copy.fingerprint = ssh::openssh_fingerprint(key.public_key);

  if (copy.key_status == "approved") return fetch_certificate(*refresh_token, std::move(copy), now_secs);
  save(copy);
  keep(copy);
  return dev_machine::state_of(copy, now_secs, folder());
}

DevMachineState DevMachine::fetch_certificate(const std::string& refresh_token, Saved copy, std::int64_t now_secs) {
  vesk::kit::wiped::Text answer;
  try {
    answer = post("/api/principal/ssh/certificate", refresh_token);
  } catch (const KestrinError& e) {
    // The registration went through even though the certificate request did not, so its outcome is
    // kept before failed() looks at the error.
    save(copy);
    keep(copy);
    return failed(e, copy, now_secs);
  }
  const DevCert cert = ssh::parse_cert_answer(parse_answer(answer));
  copy.cert = cert;
  // Files first, memory after: when the set cannot be written, the exception leaves record_ as it
  // was before this sync's answer.
  write_cert_files(cert, copy);
  keep(copy);
  return dev_machine::state_of(copy, now_secs, folder());
}

DevMachineState DevMachine::failed(const KestrinError& error, const Saved& record, std::int64_t now_secs) {
  // A 401, or a 403 without capability_missing, ends the registration and clears the record's
  // status and certificate; the two worded answers, NotDeveloper and NoMachine, leave the record
  // as it is. Another 404 is thrown.
  if (const auto* api = std::get_if<KestrinError::Api>(&error.value)) {
    if (api->status == 401) return ended(record);
    if (api->status == 403) {
      if (detail_holds(*api, "capability_missing")) return DevMachineState::NotDeveloper{};
      return ended(record);
    }
    if (api->status == 404) {
      if (detail_holds(*api, "no_developer_environment")) return DevMachineState::NoMachine{};
      throw error;
    }
  }
  if (!error.is_transient()) throw error;
  // A failure that may pass falls back on the record: with an approved certificate that ends in
  // ten minutes the answer is still Ready, a pending key stays Pending, and Unknown turns into
  // Offline.
  DevMachineState state = dev_machine::state_of(record, now_secs, folder());
  if (std::holds_alternative<DevMachineState::Unknown>(state.value)) return DevMachineState::Offline{};
  return state;
}

DevMachineState DevMachine::ended(const Saved& record) {
  Saved copy = record;
  // The session id, the fingerprint and the key files stay, so a later sync registers the same key
  // again.
  copy.cert.reset();
  copy.key_status.reset();
  // Removed before the record changes: if it fails, the exception keeps Ended from being reported
  // with the certificate file still there.
  under_folder_lock(dir_, [&] {
    if (const int error = remove_from(dir_, "id_ed25519-cert.pub")) io_failure(error);
  });
  save(copy);
  keep(copy);
  return DevMachineState::Ended{};
}

void DevMachine::write_cert_files(const DevCert& cert, const Saved& record) const {
  std::vector<std::pair<std::string_view, std::string>> set{
      {"id_ed25519-cert.pub", cert.certificate + "\n"}, {"ssh_config", ssh::ssh_config(cert, folder())}};
  if (std::string hosts = ssh::known_hosts(cert); !hosts.empty()) set.emplace_back("known_hosts", std::move(hosts));
  // Last in the set: a process killed half way, when nothing is put back, leaves a record older
  // than the files and not one naming a certificate that was not written.
  set.emplace_back("machine.json", dev_machine::saved_text(record));
  under_folder_lock(dir_, [&] { write_all_or_none(set); });
}

// Writes the files in turn; when one fails, each written so far (the failing one too: its rename may have landed
// before the folder's flush failed) gets its earlier text back, or goes when there was none. So ssh never finds a
// certificate beside another one's gateway, and machine.json never names a certificate that is not there.
void DevMachine::write_all_or_none(const std::vector<std::pair<std::string_view, std::string>>& set) const {
  struct Earlier {
    std::string_view name;
    std::optional<std::string> text;  // none: there was no file
  };
  std::vector<Earlier> earlier;
  try {
    for (const auto& [name, text] : set) {
      auto read = vesk::kit::read_file(file(name));
      if (!read.ok() && read.error != ENOENT) io_failure(read.error);
      // Noted before the write, so that the loop below covers the file whose write fails.
      earlier.push_back(Earlier{name, read.ok() ? std::optional(std::move(read.bytes)) : std::nullopt});
      ssh::write_file(file(name), text);
    }
  } catch (...) {
    for (const Earlier& was : earlier) {
      try {
        if (was.text) {
          ssh::write_file(file(was.name), *was.text);
        } else {
          (void)remove_from(dir_, was.name);
        }
      } catch (const abi::__forced_unwind&) {
        // glibc unwinds a cancelled or exiting thread with this exception; a catch (...) that
        // swallows it aborts the process.
        throw;
      } catch (...) {
        // What cannot be put back now is replaced whole by the next sync.
      }
    }
    throw;
  }
}

// ---- the key

std::optional<DevMachine::Key> DevMachine::kept_key() const {
  auto read = vesk::kit::read_file(file("id_ed25519"));
  const vesk::kit::crypto::WipeAtExit wipe_text(read.bytes);
  // Only a missing file or one without a key makes a new key: a passing read failure must not cost the device
  // its approval.
  if (!read.ok() && read.error != ENOENT) io_failure(read.error);
  if (read.ok()) {
    if (const auto seed = ssh::openssh_private_seed(read.bytes)) {
      // The public half is computed from the seed, so id_ed25519.pub is not read. A file holding
      // no key falls through to none, and device_key() then replaces it with a new pair.
      return Key{*seed, vesk::kit::age::ed25519_public_key(*seed)};
    }
  }
  return std::nullopt;
}

DevMachine::Key DevMachine::device_key() {
  if (auto key = kept_key()) return *key;
  // Made under the folder's lock and looked for again first: of two processes without a key, the second uses the
  // one the first made, and no pair is ever half one process's and half the other's.
  return under_folder_lock(dir_, [&] {
    std::optional<Key> key = kept_key();
    if (!key) return make_key();
    keep(Saved{});  // what this object kept was of no key
    return *key;
  });
}

DevMachine::Key DevMachine::make_key() {
  Key key{};
  ssh::CheckNumber check{};
  try {
    // Both draws come before the first write, so a failing random source leaves no key file
    // behind.
    seams_.random(key.seed);
    seams_.random(check);
  } catch (const std::exception& e) {
    throw KestrinError{KestrinError::Crypto{e.what()}};
  }
  key.public_key = vesk::kit::age::ed25519_public_key(key.seed);
  std::string pem = ssh::openssh_private_pem(key.seed, comment(), check);
  const vesk::kit::crypto::WipeAtExit wipe_pem(pem);
  try {
    ssh::write_file(file("id_ed25519"), pem);
    ssh::write_file(file("id_ed25519.pub"), ssh::openssh_public_line(key.public_key, comment()) + "\n");
  } catch (...) {
    forget_key_files();
    throw;
  }
  // A new key has no approval, and with the record empty sync_at goes on to register it.
  // machine.json keeps its old text until the next save.
  keep(Saved{});
  return key;
}

// A key pair that was not written whole goes, both files: a later sync would take a key file left alone as the
// device's key and never write its public line again. The key was never registered, so nothing else knew it.
void DevMachine::forget_key_files() const {
  try {
    int error = 0;
    const auto folder = vesk::kit::Folder::try_open(dir_, 0700, error, false);
    if (!folder) return;
    const vesk::kit::Folder::Lock held = folder->lock();
    (void)folder->remove_each({"id_ed25519", "id_ed25519.pub"});
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A file that cannot be removed now is read or replaced by the next sync as before.
  }
}

// ---- the person's other devices

vesk::kit::wiped::Text DevMachine::post(std::string_view path, const std::string& refresh_token) const {
  json::Value body = json::Value::object();
  body.set("refresh_token", refresh_token);
  return api_->api().request_with("POST", path, body, {}, {});
}

void DevMachine::approve(const std::string& refresh_token, const std::string& session_id) const {
  if (!dev_machine::is_device_id(session_id)) throw KestrinError{KestrinError::InvalidInput{"not a device"}};
  post("/api/principal/ssh/keys/" + session_id + "/approve", refresh_token);
}

void DevMachine::approve_account(const Ref<EmailAccount>& account, const std::string& session_id) const {
  const auto token = account->refresh_token();
  // Given the form of a 401 answer, so callers need no separate case for a missing token.
  if (!token) throw KestrinError{KestrinError::Api{401, "signed_out"}};
  approve(*token, session_id);
}

std::vector<DevDevice> DevMachine::waiting() const {
  // Before the first registration there is no session id, and waiting_from then leaves out no key
  // as this device's own.
  const auto own_id = copy().session_id;
  const auto answer = api_->api().request_with("GET", "/api/principal/ssh/keys", std::nullopt, {}, {});
  return dev_machine::waiting_from(parse_answer(answer), own_id);
}

void DevMachine::sign_out_device(const std::string& session_id) const {
  // An empty id has no character for is_device_id to refuse, so it is tested on its own.
  if (session_id.empty() || !dev_machine::is_device_id(session_id)) {
    throw KestrinError{KestrinError::InvalidInput{"not a device"}};
  }
  api_->remove_device(session_id);
}

}  // namespace kestrin
