/*
 * Runs the disk tool as a child and, separately, picks typed values out of a property list.
 * diskutil returns raw output and status, which the caller checks before passing the text to
 * read_disk_facts.
 */
#include "main/platform/diskutil.h"

#include <plist/plist.h>

#include <cstdint>
#include <memory>

#include "main/platform/settings.h"
#include "main/platform/spawn.h"

namespace vesk::rozidar_vm::platform {
namespace {

// More than any disk's facts; a longer answer is no property list we read.
constexpr std::size_t output_limit = 16u << 20;

std::optional<std::string> text_item(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  if (text == nullptr) return std::nullopt;
  // The pointer belongs to the item, so the text is copied before the tree is freed.
  return std::string(text, length);
}

std::optional<bool> bool_item(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(item, &value);
  return value != 0;
}

}  // namespace

DiskutilAnswer diskutil(const std::vector<std::string>& arguments) {
  auto tool = spawn(settings::diskutil_path(), arguments, Capture::standard_output);
  if (!tool) return {};
  DiskutilAnswer answer;
  // Read before waiting: a tool blocked on a full pipe would not exit.
  bool complete = read_to_end(tool->pipe, answer.output, output_limit);
  answer.status = wait_for_exit(tool->pid);
  // Output cut short is not passed on as a success's answer; a failed tool's partial text is kept.
  if (!complete && answer.status == 0) answer.output.clear();
  return answer;
}

std::optional<DiskFacts> read_disk_facts(std::string_view text) {
  if (text.empty() || text.size() > output_limit) return std::nullopt;
  plist_t root = nullptr;
  // A failed parse leaves root null, which is tested below. The size check above keeps the cast to
  // 32 bits lossless.
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  std::unique_ptr<void, decltype(&plist_free)> owned(root, &plist_free);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  return DiskFacts{text_item(root, "DeviceIdentifier"), bool_item(root, "WholeDisk"), bool_item(root, "Internal"),
                   text_item(root, "VirtualOrPhysical")};
}

}  // namespace vesk::rozidar_vm::platform
