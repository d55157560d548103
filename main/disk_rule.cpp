/*
 * Decides whether a disk may be used, first from its name alone and then from the disk tool's
 * answer about it. Both refusal functions return the reason, or none when the disk passes.
 */
#include "main/disk_rule.h"

namespace vesk::rozidar_vm {

bool is_disk_name(std::string_view name) {
  if (!name.starts_with("disk")) return false;
  // "disk12" leaves "12" and passes; "disk1s2" stops at the "s", and "disk1234" has a digit too
  // many.
  std::string_view digits = name.substr(4);
  if (digits.empty() || digits.size() > 3) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string device_path(std::string_view name) { return "/dev/" + std::string(name); }

std::optional<std::string> refusal_for_name(std::string_view name) {
  if (is_disk_name(name)) return std::nullopt;
  return "not a disk name: " + std::string(name);
}

std::optional<std::string> refusal_for_answer(std::string_view name, const platform::DiskutilAnswer& answer) {
  const std::string device = device_path(name);
  std::optional<platform::DiskFacts> facts;
  // A failed tool and an answer without readable facts end in the same refusal.
  if (answer.status == 0) facts = platform::read_disk_facts(answer.output);
  if (!facts) return "macOS does not see " + device + " (unplugged?)";
  if (facts->device_identifier != name || facts->whole_disk != true) return device + " is not a whole disk";
  if (facts->internal != false) return device + " is an internal disk";
  if (facts->virtual_or_physical == "Virtual") return device + " is a virtual disk";
  return std::nullopt;
}

}  // namespace vesk::rozidar_vm
