// Writes GPT disk images as plain files, after the UEFI layout: a protective MBR, the primary header at LBA 1
// with its entry array, the backup array and header at the end, every CRC filled in. The fields a test crafts
// (array start, entry count and size, sectors past the disk, raw name units) are written as given.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kestrin_test {

struct GptPartition {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::u16string name;  // up to 36 code units, padded with U+0000
};

struct GptLayout {
  std::uint64_t sectors = 2048;  // the disk's size
  std::uint32_t entry_count = 128;
  std::uint32_t entry_size = 128;
  std::uint64_t array_sector = 2;  // of the primary header; the backup array sits just before the last sector
  std::vector<GptPartition> partitions;
};

namespace gpt_detail {

inline void put(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t crc(const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)));
}

inline std::vector<std::uint8_t> header(const GptLayout& layout, std::uint64_t self, std::uint64_t other,
                                        std::uint64_t array_sector, std::uint32_t array_crc) {
  std::vector<std::uint8_t> h(512, 0);
  std::memcpy(h.data(), "EFI PART", 8);
  put(h, 8, 0x00010000, 4);
  put(h, 12, 92, 4);
  put(h, 24, self, 8);
  put(h, 32, other, 8);
  put(h, 40, 34, 8);
  put(h, 48, layout.sectors - 34, 8);
  for (int i = 0; i < 16; ++i) h[56 + i] = static_cast<std::uint8_t>(0x40 + i);  // disk GUID
  put(h, 72, array_sector, 8);
  put(h, 80, layout.entry_count, 4);
  put(h, 84, layout.entry_size, 4);
  put(h, 88, array_crc, 4);
  put(h, 16, crc(h.data(), 92), 4);
  return h;
}

}  // namespace gpt_detail

// The entry array of a layout, as it is written to the disk.
inline std::vector<std::uint8_t> gpt_entries(const GptLayout& layout) {
  std::vector<std::uint8_t> array(std::size_t{layout.entry_count} * layout.entry_size, 0);
  for (std::size_t i = 0; i < layout.partitions.size() && i < layout.entry_count; ++i) {
    const GptPartition& p = layout.partitions[i];
    const std::size_t at = i * layout.entry_size;
    static constexpr std::array<std::uint8_t, 16> kLinuxData = {0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47,
                                                                0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4};
    std::memcpy(array.data() + at, kLinuxData.data(), 16);
    for (int b = 0; b < 16; ++b) array[at + 16 + b] = static_cast<std::uint8_t>(i + 1 + b);  // unique GUID
    gpt_detail::put(array, at + 32, p.first, 8);
    gpt_detail::put(array, at + 40, p.last, 8);
    for (std::size_t u = 0; u < p.name.size() && u < 36; ++u) gpt_detail::put(array, at + 56 + 2 * u, p.name[u], 2);
  }
  return array;
}

// Writes the image; every byte outside the GPT structures is zero.
inline void write_gpt_image(const std::filesystem::path& path, const GptLayout& layout) {
  std::vector<std::uint8_t> disk(layout.sectors * 512, 0);
  // Protective MBR: one partition of type 0xEE over the whole disk.
  disk[446 + 4] = 0xee;
  gpt_detail::put(disk, 446 + 1, 0x000200, 3);
  gpt_detail::put(disk, 446 + 5, 0xffffff, 3);
  gpt_detail::put(disk, 446 + 8, 1, 4);
  gpt_detail::put(disk, 446 + 12, std::min<std::uint64_t>(layout.sectors - 1, 0xffffffff), 4);
  disk[510] = 0x55;
  disk[511] = 0xaa;
  const std::vector<std::uint8_t> array = gpt_entries(layout);
  const std::uint32_t array_crc = gpt_detail::crc(array.data(), array.size());
  const std::uint64_t array_sectors = (array.size() + 511) / 512;
  const std::uint64_t last = layout.sectors - 1;
  const std::uint64_t backup_array = last - array_sectors;
  const auto primary = gpt_detail::header(layout, 1, last, layout.array_sector, array_crc);
  const auto backup = gpt_detail::header(layout, last, 1, backup_array, array_crc);
  std::memcpy(disk.data() + 512, primary.data(), 512);
  const auto place = [&](std::uint64_t sector, const std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty() && sector < layout.sectors && sector * 512 + bytes.size() <= disk.size()) {
      std::memcpy(disk.data() + sector * 512, bytes.data(), bytes.size());
    }
  };
  place(layout.array_sector, array);
  place(backup_array, array);
  place(last, backup);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(disk.data()),
                                              static_cast<std::streamsize>(disk.size()));
}

}  // namespace kestrin_test
