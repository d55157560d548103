#pragma once
// Which disks may be handed to the restore guest: the disk-name rule and the disk refusal over what
// the disk tool reports. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "main/platform/diskutil.h"

namespace vesk::rozidar_vm {

// "disk" followed by one to three decimal digits, over the whole text.
bool is_disk_name(std::string_view name);

// The device path that messages and the disk tool name: "/dev/" + name.
std::string device_path(std::string_view name);

// Rule 1: the refusal of a text that is no disk name.
std::optional<std::string> refusal_for_name(std::string_view name);

// Rules 2 to 6, over the tool's answer to "info -plist /dev/NAME".
std::optional<std::string> refusal_for_answer(std::string_view name, const platform::DiskutilAnswer& answer);

}  // namespace vesk::rozidar_vm
