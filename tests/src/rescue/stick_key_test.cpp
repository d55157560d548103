// The restore stick's key: the record's bytes, the certificate, the VESKCFG partition in crafted and sgdisk
// images, the patched stream and the host check.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <numeric>
#include <thread>

#include "kit/age/ed25519.h"
#include "kit/crypto/base64.h"
#include "kit/crypto/hex.h"
#include "kit/crypto/sha256.h"
#include "kit/json/json.h"
#include "kit/nostr/events.h"
#include "src/error.h"
#include "src/rescue/signed_events.h"
#include "src/rescue/stick_key.h"
#include "tests/support/child_process.h"
#include "tests/support/gpt_image.h"
#include "tests/support/temp_folder.h"

namespace {

namespace json = vesk::kit::json;
using kestrin::KestrinError;
using kestrin::StickPatch;
using kestrin_test::GptLayout;
using kestrin_test::GptPartition;

// Makes a repeatable seed of 32 bytes counting up from the given one: seed_of(1) is 1 to 32. As
// the bytes all differ, a swapped or shifted one shows in a comparison.
std::vector<std::uint8_t> seed_of(std::uint8_t first) {
  std::vector<std::uint8_t> seed(32);
  std::iota(seed.begin(), seed.end(), first);
  return seed;
}

// Returns the message of a KestrinError, or a fixed text when the call succeeds. An exception of
// another type is not caught here and fails the test.
template <typename Call>
std::string error_text(Call call) {
  try {
    call();
  } catch (const KestrinError& e) {
    return e.display();
  }
  return "(no error)";
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  const std::string bytes = testing_support::slurp(path);
  return {bytes.begin(), bytes.end()};
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end of
// the statement and the caller can read the file at once.
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Reads four bytes, lowest first: 1, 0, 0, 0 gives 1. The top byte is made unsigned before the
// shift, as a byte of 128 or more would not fit a signed int once shifted by 24. The caller must
// see to it that at + 3 lies inside the vector.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The record is 8 bytes of name, the four bytes 1 0 0 0, the JSON's length in four bytes, the JSON
// itself and four bytes of CRC-32, which makes 20 bytes around the JSON.
TEST(StickRecord, HasTheGoldenLayoutAndPythonsCrc) {
  const auto seed = seed_of(1);
  // The certificate's members are given out of order. The record must hold them sorted by name, so
  // that the same certificate always gives the same bytes.
  const std::string cert = R"({"tags":[],"content":"","kind":27303})";
  const auto record = kestrin::stick_record(seed, cert);
  const std::string expected_json = R"({"stick":{"cert":{"content":"","kind":27303,"tags":[]},"secret":")" +
                                    vesk::kit::crypto::to_hex(seed) + R"("}})";
  // An ASSERT, because the slices below step over fixed distances and would run outside a record
  // that is too short.
  ASSERT_EQ(record.size(), 20 + expected_json.size());
  EXPECT_EQ(std::string(record.begin(), record.begin() + 8), "VESKCFG1");
  EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 8, record.begin() + 12), (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(u32_at(record, 12), expected_json.size());
  EXPECT_EQ(std::string(record.begin() + 16, record.end() - 4), expected_json);
  // The checksum covers the JSON alone, not the 16 bytes in front of it. Python also prints the
  // CRC of "123456789", whose well-known value is compared with a literal, so the peer's variant
  // of CRC-32 is checked too.
  const std::string python_crc = kestrin_test::run_peer(
      {"python3", "-c", "import sys,zlib; print(zlib.crc32(sys.stdin.buffer.read()), zlib.crc32(b'123456789'))"},
      expected_json);
  EXPECT_EQ(python_crc, std::to_string(u32_at(record, record.size() - 4)) + " " + std::to_string(0xcbf43926u) + "\n");
}

TEST(StickRecord, RefusesBadSeedsBadJsonAndOversizedRecords) {
  // {"stick":{"cert":"","secret":"<64 hex>"}} is 97 bytes; the cert string pads it to the limit.
  const auto with_cert_of = [](std::size_t json_size) { return "\"" + std::string(json_size - 97, 'x') + "\""; };
  // The limit applies to the JSON and not to the whole record: 4096 bytes of JSON are accepted and
  // give 4096 + 20 = 4116 bytes, while 4097 are refused below.
  EXPECT_EQ(kestrin::stick_record(seed_of(0), with_cert_of(3000)).size(), 3020u);
  EXPECT_EQ(u32_at(kestrin::stick_record(seed_of(0), with_cert_of(3000)), 12), 3000u);
  EXPECT_EQ(kestrin::stick_record(seed_of(0), with_cert_of(4096)).size(), 4116u);
  const struct {
    std::vector<std::uint8_t> seed;
    std::string cert;
    std::string error;
  } cases[] = {
      {std::vector<std::uint8_t>(31), "{}", "invalid input: the stick seed must be 32 bytes"},
      {std::vector<std::uint8_t>(33), "{}", "invalid input: the stick seed must be 32 bytes"},
      {seed_of(0), with_cert_of(4097), "invalid input: the stick record is too large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { kestrin::stick_record(c.seed, c.cert); }), c.error) << c.cert.size();
  }
  EXPECT_EQ(error_text([&] { kestrin::stick_public_hex(std::vector<std::uint8_t>(31)); }),
            "invalid input: the stick seed must be 32 bytes");
  EXPECT_TRUE(error_text([&] { kestrin::stick_record(seed_of(0), "{nope"); }).starts_with("json: "));
}

// Python's cryptography package derives the public key from the same 32 bytes, as an independent
// answer to compare with. The line feed is added because print ends its line with one.
TEST(StickKey, MatchesPythonsEd25519Key) {
  const auto seed = seed_of(7);
  const std::string python = kestrin_test::run_peer(
      {"python3", "-c",
       "import sys\nfrom cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey as K\n"
       "from cryptography.hazmat.primitives import serialization as s\n"
       "k=K.from_private_bytes(bytes.fromhex(sys.stdin.read()))\n"
       "print(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())"},
      vesk::kit::crypto::to_hex(seed));
  EXPECT_EQ(kestrin::stick_public_hex(seed) + "\n", python);
  EXPECT_EQ(kestrin::stick_new_seed().size(), 32u);
  // Each call must draw a new seed, since a repeated one would give two sticks the same key.
  EXPECT_NE(kestrin::stick_new_seed(), kestrin::stick_new_seed());
}

TEST(StickCertificate, IsBuiltSortedWithTheImageHashLowered) {
  const std::string stick(64, 'a');
  // The image hash is given half in upper case and must be lowered in the tag. The stick key gets
  // no such help: 64 upper-case letters are refused below.
  const std::string image = std::string(32, 'B') + std::string(32, '0');
  EXPECT_EQ(kestrin::stick_unsigned_cert("Owner", stick, image, 1700000000),
            R"({"content":"","created_at":1700000000,"kind":27303,"pubkey":"Owner","tags":[["purpose","vesk-rescue-stick/1"],["stick",")" +
                stick + R"("],["image",")" + std::string(32, 'b') + std::string(32, '0') + R"("]]})");
  // In order: an upper-case key, a key one digit short, a hash of letters that are not hex, and a
  // hash one digit too long. All four get the same message, which names both values.
  for (const auto& [key, hash] : std::vector<std::pair<std::string, std::string>>{
           {std::string(64, 'A'), image}, {std::string(63, 'a'), image}, {stick, std::string(64, 'g')},
           {stick, image + "0"}}) {
    EXPECT_EQ(error_text([&, &hash = hash, &key = key] { kestrin::stick_unsigned_cert("p", key, hash, 1); }),
              "invalid input: stick key and image hash must be 64 lowercase hex")
        << key << " " << hash;
  }
}

// Images a test lays out, with the one VESKCFG partition at sectors 100..107 unless the case changes it.
class StickImage : public ::testing::Test {
 protected:
  testing_support::TempFolder folder;

  // Unless another name is given, each call writes over the same disk.img. A case must be done
  // with its image before the next one is laid out.
  std::string image(const GptLayout& layout, const std::string& name = "disk.img") {
    const auto path = folder / name;
    kestrin_test::write_gpt_image(path, layout);
    return path.string();
  }
  // Sets the partitions and leaves the rest of the layout at its defaults, which a test may then
  // change.
  static GptLayout with(std::vector<GptPartition> partitions) {
    GptLayout layout;
    layout.partitions = std::move(partitions);
    return layout;
  }
};

// The name must match as a whole, including case and whatever follows a NUL. The first entry with
// the right name decides: when it reaches past the end of the disk, the valid one after it is not
// tried.
TEST_F(StickImage, FindsTheNamedPartitionOnlyWhenItIsUsable) {
  // A sector is 512 bytes, or 2^9, so sector 2^55 begins at byte 2^64, which wraps to 0 in 64
  // bits. Sector 2^55 + 40 would wrap to 40 * 512 = 20480 and look like an ordinary place on the
  // disk.
  const std::uint64_t huge = std::uint64_t{1} << 55;
  const GptPartition cfg{100, 107, u"VESKCFG"};
  const struct {
    const char* what;
    GptLayout layout;
    // Offset and length in bytes, with the last sector included: 100 to 107 are eight sectors, so
    // 100 * 512 = 51200 and 8 * 512 = 4096. Sector 2047 is the last of the disk and may be used;
    // 2048 may not.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> found;
  } cases[] = {
      {"plain", with({{40, 99, u"root"}, cfg}), std::pair{51200ull, 4096ull}},
      {"name with a character after NUL", with({{100, 107, std::u16string(u"VESKCFG") + u'\0' + u'X'}}), {}},
      {"other case", with({{100, 107, u"VeskCfg"}}), {}},
      {"longer name", with({{100, 107, u"VESKCFG2"}}), {}},
      {"lone surrogate after the name", with({{100, 107, std::u16string(u"VESKCFG") + char16_t(0xd800)}}), {}},
      {"first sector 0", with({{0, 7, u"VESKCFG"}}), {}},
      {"first after last", with({{108, 107, u"VESKCFG"}}), {}},
      {"last sector is the disk's last", with({{2040, 2047, u"VESKCFG"}}), std::pair{2040ull * 512, 4096ull}},
      {"past the end decides before a later valid one", with({{2040, 2048, u"VESKCFG"}, cfg}), {}},
      {"wrapping sectors", with({{huge + 40, ~std::uint64_t{0}, u"VESKCFG"}}), {}},
      {"sectors at 2^55", with({{40, huge, u"VESKCFG"}}), {}},
  };
  for (const auto& c : cases) {
    const auto found = kestrin::stick_key::locate_cfg(image(c.layout));
    // The result is turned into a plain pair so that found and not found can be compared in one
    // check.
    const auto got = found ? std::optional(std::pair{found->offset, found->length}) : std::nullopt;
    EXPECT_EQ(got, c.found) << c.what;
    EXPECT_EQ(kestrin::stick_has_cfg(image(c.layout)), c.found.has_value()) << c.what;
  }
}

TEST_F(StickImage, ReadsOnlySaneEntryArrays) {
  const GptPartition cfg{100, 107, u"VESKCFG"};
  // Varies only the header's words about the entry array, around a partition that would otherwise
  // be found. A refusal therefore comes from the array and not from the partition.
  const auto layout_of = [&](std::uint32_t count, std::uint32_t size, std::uint64_t array_sector) {
    GptLayout layout = with({cfg});
    layout.entry_count = count;
    layout.entry_size = size;
    layout.array_sector = array_sector;
    return layout;
  };
  // 256 entries are accepted and 257 are not; none at all is refused, and so is an entry size of
  // 127. An array at sector 2040 needs 128 * 128 bytes, or 32 sectors, and would end past the
  // disk's 2048. One at 2^55 would wrap to byte 0.
  const struct {
    const char* what;
    GptLayout layout;
    bool found;
  } cases[] = {
      {"128 of 128", layout_of(128, 128, 2), true},
      {"256 of 512", layout_of(256, 512, 2), true},
      {"entry size 127", layout_of(128, 127, 2), false},
      {"count 0", layout_of(0, 128, 2), false},
      {"count 257", layout_of(257, 128, 2), false},
      {"array start at 2^55", layout_of(128, 128, std::uint64_t{1} << 55), false},
      {"array past the end", layout_of(128, 128, 2040), false},
  };
  for (const auto& c : cases) EXPECT_EQ(kestrin::stick_has_cfg(image(c.layout)), c.found) << c.what;
  // A missing file simply has no partition here. It is not an error, unlike in the stream tests
  // further down.
  EXPECT_FALSE(kestrin::stick_has_cfg((folder / "missing.img").string()));
  // 700 bytes end inside the second sector, where a GPT header has its place, so there is no whole
  // header sector to read.
  write_bytes(folder / "tiny.img", std::vector<std::uint8_t>(700, 0));
  EXPECT_FALSE(kestrin::stick_has_cfg((folder / "tiny.img").string()));
}

// The writer's plain images read back the same in the partitioning tools.
TEST_F(StickImage, TheWritersImagesReadBackInSfdiskAndSgdisk) {
  const struct {
    const char* what;
    GptLayout layout;
    bool sgdisk_reads;  // sgdisk reads only 128-byte entries
  } cases[] = {
      {"two partitions", with({{40, 99, u"root"}, {100, 107, u"VESKCFG"}}), true},
      {"256 entries of 512 bytes", [&] {
         GptLayout l = with({{100, 107, u"VESKCFG"}});
         l.entry_count = 256;
         l.entry_size = 512;
         return l;
       }(),
       false},
  };
  for (const auto& c : cases) {
    const std::string path = image(c.layout);
    const std::string json = kestrin_test::run_peer({"sfdisk", "--json", path}, "");
    EXPECT_NE(json.find("\"label\": \"gpt\""), std::string::npos) << c.what << json;
    for (const auto& p : c.layout.partitions) {
      // The comma after the number is part of the search below, so that a start of 40 does not
      // also match 400. The size counts both ends: 107 - 100 + 1 = 8.
      const std::string start = "\"start\": " + std::to_string(p.first);
      const std::string size = "\"size\": " + std::to_string(p.last - p.first + 1);
      const std::u16string& n = p.name;
      const std::size_t at = json.find(start + ",");
      // The size must come after the start and before the next closing brace, which ties it to the
      // same partition and not to a later one.
      EXPECT_TRUE(at != std::string::npos && json.find(size + ",", at) < json.find('}', at)) << c.what << json;
      // The name is narrowed one character at a time, which works because the names in this test
      // are plain ASCII.
      EXPECT_NE(json.find("\"name\": \"" + std::string(n.begin(), n.end()) + "\""), std::string::npos) << c.what;
    }
    if (c.sgdisk_reads) {
      EXPECT_NE(kestrin_test::run_peer({"sgdisk", "-v", path}, "").find("No problems found"), std::string::npos)
          << c.what;
    }
  }
}

// The image comes from another tool and not from the tests' own writer. Its table is resized to 64
// entries, so a reader that assumed the usual 128 would not be following the header.
TEST_F(StickImage, FindsThePartitionSgdiskMade) {
  const auto path = folder / "sgdisk.img";
  // 4 MiB of zeros are 8192 sectors, enough for both partitions and for the backup table at the
  // end of the disk.
  write_bytes(path, std::vector<std::uint8_t>(4 << 20, 0));
  const std::vector<std::string> argv = {"sgdisk", "--resize-table=64", "-n",       "1:2048:4095", "-c", "1:root",
                                         "-n",     "2:4096:4111",        "-c", "2:VESKCFG", path.string()};
  kestrin_test::run_peer(argv, "");
  const auto found = kestrin::stick_key::locate_cfg(path.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->offset, 4096u * 512);
  // Sectors 4096 to 4111 are 16 sectors, since sgdisk's end sector belongs to the partition.
  EXPECT_EQ(found->length, 16u * 512);
}

// A patch is offered only when the bytes it would cover are all zero and the record fits the
// partition. Otherwise the answer is none, which keeps an earlier record from being written over.
TEST_F(StickImage, LaysTheRecordOnlyOverAnEmptyPartition) {
  const auto path = image(with({{100, 107, u"VESKCFG"}}));
  const auto record = kestrin::stick_record(seed_of(3), "{}");
  const auto patch = kestrin::stick_patch_for(path, record);
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->offset, 51200);
  EXPECT_EQ(patch->bytes, record);

  auto bytes = file_bytes(path);
  bytes[51200 + record.size()] = 1;  // just past what the record covers
  // A byte set right behind the record does not stand in the way, though it lies inside the
  // partition: only the covered stretch is looked at.
  write_bytes(path, bytes);
  EXPECT_TRUE(kestrin::stick_patch_for(path, record));
  // Now the last covered byte is set, and the patch is refused. Together with the byte behind it,
  // this fixes the end of the check exactly.
  bytes[51200 + record.size() - 1] = 1;
  write_bytes(path, bytes);
  EXPECT_FALSE(kestrin::stick_patch_for(path, record));

  // A partition of one sector takes a record of exactly 512 bytes and refuses 513. The records
  // here are plain zeros, so only their size matters.
  const auto small = image(with({{100, 100, u"VESKCFG"}}), "small.img");
  EXPECT_FALSE(kestrin::stick_patch_for(small, std::vector<std::uint8_t>(513, 0)));
  EXPECT_TRUE(kestrin::stick_patch_for(small, std::vector<std::uint8_t>(512, 0)));
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  return vesk::kit::crypto::to_hex(vesk::kit::crypto::sha256(bytes));
}

// Gives the same bytes on every run, from a fixed start. The arithmetic wraps at 32 bits, which is
// well defined for unsigned numbers, and the byte is taken from the upper half because the low
// bits of such a generator repeat quickly.
std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

// Reads to the end, which an empty chunk marks. A chunk may hold at most max bytes, with max
// itself held between 1 and 8 MiB. The guard ends the loop if the stream never does, so that the
// test fails and does not hang.
std::vector<std::uint8_t> read_all(kestrin::PatchedImage& image, std::uint32_t max) {
  std::vector<std::uint8_t> out;
  for (int guard = 0; guard < 100000; ++guard) {
    const auto chunk = image.read(max);
    EXPECT_LE(chunk.size(), std::clamp<std::uint32_t>(max, 1, 8u << 20));
    if (chunk.empty()) break;
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

TEST(StickStream, LaysThePatchWhateverTheChunksAndNeverGrowsTheFile) {
  const testing_support::TempFolder folder;
  const auto path = (folder / "image.bin").string();
  // 9 MiB and 123 bytes are more than the largest chunk, so it takes several reads even at 8 MiB,
  // and the last one is a short one.
  const auto original = random_bytes((9u << 20) + 123);
  write_bytes(path, original);
  const auto record = random_bytes(4116);
  // Builds the expected bytes apart from the stream: a negative offset counts as 0, and the part
  // of the record that would pass the end of the file is dropped.
  const auto laid = [&](std::int64_t offset) {
    auto bytes = original;
    const std::size_t from = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
    for (std::size_t i = 0; i < record.size() && from + i < bytes.size(); ++i) bytes[from + i] = record[i];
    return bytes;
  };
  const std::int64_t size = static_cast<std::int64_t>(original.size());
  // 1048000 + 4116 passes 1048576, so with chunks of 1 MiB the patch lies across two of them. At
  // ten bytes before the end only ten bytes are laid and the size stays the same. At INT64_MAX
  // nothing is laid, and adding the record's length to that offset would overflow.
  const struct {
    std::int64_t offset;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {1048000, laid(1048000)}, {size - 10, laid(size - 10)}, {-5, laid(0)}, {INT64_MAX, original},
  };
  for (const auto& c : cases) {
    const StickPatch patch{c.offset, record};
    // The hash must be that of the composed bytes, which ties it to what the reads below hand out.
    EXPECT_EQ(kestrin::stick_composed_sha256(path, patch), sha256_hex(c.expected)) << c.offset;
    // 4095 is smaller than the record, so the patch always spans several reads. The last value is
    // one byte over the cap and must behave like the cap.
    for (const std::uint32_t max : {1u << 20, 4095u, 8u << 20, (8u << 20) + 1}) {
      auto image = kestrin::PatchedImage::open(path, patch);
      EXPECT_EQ(read_all(*image, max), c.expected) << c.offset << " " << max;
      // The end is lasting: a further read stays empty and neither starts again nor fails.
      EXPECT_TRUE(image->read(max).empty());
      EXPECT_TRUE(image->read(max).empty());
    }
  }
  EXPECT_EQ(kestrin::stick_composed_sha256(path, std::nullopt), sha256_hex(original));
}

TEST(StickStream, ReadsOfOneByteAndFromManyThreads) {
  const testing_support::TempFolder folder;
  const auto path = (folder / "image.bin").string();
  const auto original = random_bytes(3000);
  write_bytes(path, original);
  auto image = kestrin::PatchedImage::open(path, StickPatch{100, {9, 9, 9}});
  // Asking for 0 bytes gives one, because an empty answer would look like the end of the file.
  EXPECT_EQ(image->read(0).size(), 1u);
  EXPECT_EQ(image->read(1).size(), 1u);

  // The file that image was opened on is written over here, so image must not be read after this
  // line.
  write_bytes(path, random_bytes(5u << 20));
  auto shared = kestrin::PatchedImage::open(path, std::nullopt);
  std::atomic<std::size_t> total{0};
  std::vector<std::thread> threads;
  // Four threads take chunks from one image until it is empty. The position is shared between
  // them, so their sizes must add up to the file's size, with no chunk handed out twice or lost.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int guard = 0; guard < 10000; ++guard) {
        const auto chunk = shared->read(65536 + 7);
        if (chunk.empty()) break;
        total += chunk.size();
      }
    });
  }
  // The threads use the image and the counter by reference, so they must be finished before the
  // total is read and before either goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(total.load(), 5u << 20);
}

// Hashing and opening both report a missing file as an io error, and a folder given in place of a
// file fails on opening too.
TEST(StickStream, MissingFilesAreIoErrors) {
  const testing_support::TempFolder folder;
  const auto missing = (folder / "none.img").string();
  EXPECT_TRUE(error_text([&] { kestrin::stick_composed_sha256(missing, std::nullopt); }).starts_with("io: "));
  EXPECT_TRUE(error_text([&] { kestrin::PatchedImage::open(missing, std::nullopt); }).starts_with("io: "));
  EXPECT_TRUE(error_text([&] { kestrin::PatchedImage::open(folder.path().string(), std::nullopt); }).starts_with("io: "));
}

// A host's stick JSON: the owner's certificate over the stick key, and the stick's signature over the eph.
class StickHost : public ::testing::Test {
 protected:
  static constexpr const char* kEph = "5c0f8d6aa3b1b7e4f4f1a38b7a0c4e5f5a9d7e6c3b2a1f0e9d8c7b6a5f4e3d2c";
  std::vector<std::uint8_t> owner = std::vector<std::uint8_t>(32, 0x11);
  std::vector<std::uint8_t> stick = seed_of(40);

  // The certificate is signed after the tags are chosen, so it has a valid id and signature
  // whatever they are. A refusal then comes from the tags themselves.
  json::Value cert(json::Value tags) const {
    return json::parse(vesk::kit::crypto::events::sign(owner, 1700000000, 27303, tags, ""));
  }
  json::Value good_tags() const {
    return kestrin::stick_key::cert_tags(kestrin::stick_public_hex(stick), std::string(64, 'e'));
  }
  // Signs the purpose, a bar and the eph exactly as given, without changing its case, so that a
  // test can sign a spelling the check will not accept. The stick seed must have 32 bytes, as the
  // span takes that length on trust of the caller.
  std::string host(const json::Value& certificate, std::string_view message_eph) const {
    const std::string message = "vesk-rescue-stick/1|" + std::string(message_eph);
    const auto sig = vesk::kit::age::ed25519_sign(
        std::span<const std::uint8_t, 32>(stick.data(), 32),
        std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    json::Value out = json::Value::object();
    out.set("cert", certificate);
    out.set("sig", vesk::kit::base64::encode(sig));
    return json::dump(out);
  }
  // The owner's public key is read from a certificate signed with the owner's secret, so the two
  // cannot drift apart.
  std::string identity() const { return *cert(good_tags()).find("pubkey")->if_string(); }
};

TEST_F(StickHost, AcceptsOnlyTheOwnersStickSigningTheEph) {
  const json::Value good = cert(good_tags());
  const std::string ok = host(good, kEph);
  std::string upper_identity = identity();
  for (char& c : upper_identity) c = static_cast<char>(std::toupper(c));
  std::string upper_eph = kEph;
  for (char& c : upper_eph) c = static_cast<char>(std::toupper(c));

  // tag_array gives a list of tags, so its first element is taken; pushing the list itself would
  // nest it one level too deep.
  json::Value fourth = good_tags();
  fourth.push((*kestrin::rescue::tag_array({{"x", "y"}}).if_array())[0]);
  const json::Value swapped =
      kestrin::rescue::tag_array({{"stick", kestrin::stick_public_hex(stick)}, {"purpose", "vesk-rescue-stick/1"},
                                  {"image", std::string(64, 'e')}});
  const json::Value v2 = kestrin::rescue::tag_array(
      {{"purpose", "vesk-rescue-stick/2"}, {"stick", kestrin::stick_public_hex(stick)}, {"image", std::string(64, 'e')}});
  // These two are altered after signing: the one no longer has the id of its content, the other
  // claims a kind that its id was not made for.
  json::Value changed_id = good;
  changed_id.set("id", std::string(64, '0'));
  json::Value other_kind = good;
  other_kind.set("kind", 27302);
  // Readable base64, but of 63 bytes, one short of an Ed25519 signature.
  json::Value short_sig = json::parse(ok);
  short_sig.set("sig", vesk::kit::base64::encode(std::vector<std::uint8_t>(63, 1)));

  // The eph is trimmed and lowered before the signed message is rebuilt. An upper-case eph
  // therefore passes when the stick signed the lower-case one, while a signature over the
  // upper-case text fails. The identity may be in either case, but a missing or blank one refuses
  // the host and does not skip the comparison.
  const struct {
    const char* what;
    std::optional<std::string> stick_json;
    std::string eph;
    std::optional<std::string> identity;
    bool verifies;
  } cases[] = {
      {"good", ok, kEph, identity(), true},
      {"upper-case identity", ok, kEph, upper_identity, true},
      {"upper-case eph, signed lower", ok, upper_eph, identity(), true},
      {"eph with white space", ok, std::string(" ") + kEph + "\n", identity(), true},
      {"no stick JSON", std::nullopt, kEph, identity(), false},
      {"not JSON", "{", kEph, identity(), false},
      {"no identity", ok, kEph, std::nullopt, false},
      {"blank identity", ok, kEph, " \t", false},
      {"another identity", ok, kEph, std::string(64, 'a'), false},
      {"signature over the upper-case eph", host(good, upper_eph), kEph, identity(), false},
      {"a fourth tag", host(cert(fourth), kEph), kEph, identity(), false},
      {"tags in another order", host(cert(swapped), kEph), kEph, identity(), false},
      {"another purpose version", host(cert(v2), kEph), kEph, identity(), false},
      {"changed id", host(changed_id, kEph), kEph, identity(), false},
      {"kind 27302", host(other_kind, kEph), kEph, identity(), false},
      {"63-byte signature", json::dump(short_sig), kEph, identity(), false},
      {"short eph", ok, std::string(kEph).substr(1), identity(), false},
  };
  for (const auto& c : cases) {
    // Broken input such as "{" or a short eph must give false and not an exception, which would
    // end the loop and the test.
    EXPECT_EQ(kestrin::stick_verifies_host(c.stick_json, c.eph, c.identity), c.verifies) << c.what;
  }
}

TEST_F(StickHost, TheSignedCertificateIsCheckedAgainstTheUnsignedOne) {
  const std::string stick_hex = kestrin::stick_public_hex(stick);
  const json::Value signed_cert = cert(good_tags());
  const std::string unsigned_json =
      kestrin::stick_unsigned_cert(identity(), stick_hex, std::string(64, 'e'), 1700000000);
  EXPECT_EQ(kestrin::stick_check_signed_cert(json::dump(signed_cert), unsigned_json), json::dump(signed_cert));
  // Only the image hash differs, f in place of e. The certificate is still properly signed by the
  // owner, so the refusal has to come from comparing the tags.
  const std::string other = kestrin::stick_unsigned_cert(identity(), stick_hex, std::string(64, 'f'), 1700000000);
  EXPECT_EQ(error_text([&] { kestrin::stick_check_signed_cert(json::dump(signed_cert), other); }),
            "The signer changed the stick certificate (tags).");
}

}  // namespace
