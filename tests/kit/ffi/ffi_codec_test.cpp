/*
 * Pins the byte format that values take through `ffi::Codec`, from both directions. Fixed values
 * are encoded and compared byte for byte, hand-built buffers are decoded to check which are
 * refused and with what text, and error values make the whole round trip. The last tests drive
 * `ffi::Writer` directly, for the length limits and for a count filled in after its items.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tests/support/ffi_support.h"
#include "src/error.h"

using namespace vesk::kit;
using namespace kestrin_test;
using Bytes = std::vector<uint8_t>;

TEST(Codec, GoldenVectors) {
  // The length counts bytes, not characters: the accented letter takes two, so five characters
  // give 6.
  EXPECT_EQ(bytes_of(encoded(std::string("h\xc3\xa9llo"))), (Bytes{0, 0, 0, 6, 0x68, 0xc3, 0xa9, 0x6c, 0x6c, 0x6f}));
  EXPECT_EQ(bytes_of(encoded(std::optional<int64_t>(5))), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(bytes_of(encoded(std::optional<int64_t>())), (Bytes{0}));
  EXPECT_EQ(bytes_of(encoded(Bytes{1, 2})), (Bytes{0, 0, 0, 2, 1, 2}));
  // Variant number 6 in four bytes, then 409 as two bytes (0x0199), then the text with its own
  // length.
  EXPECT_EQ(bytes_of(encoded(kestrin::KestrinError{kestrin::KestrinError::Api{409, "x"}})),
            (Bytes{0, 0, 0, 6, 1, 0x99, 0, 0, 0, 1, 0x78}));
  EXPECT_EQ(bytes_of(encoded(kestrin::KestrinError{kestrin::KestrinError::NothingHeard{}})), (Bytes{0, 0, 0, 7}));
  EXPECT_EQ(bytes_of(encoded(-2.5)), (Bytes{0xc0, 0x04, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes_of(encoded(int32_t{-2})), (Bytes{0xff, 0xff, 0xff, 0xfe}));
}

TEST(Codec, DecodeFailuresNameTheirCause) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string text;
  };
  // In the short cases the first number is what remains after earlier reads: the length 5 is
  // consumed, leaving 1 byte. UTF-8 offsets count from the start of the text, not of the buffer,
  // hence byte 0.
  const Case cases[] = {
      {"short string", {0, 0, 0, 5, 'a'}, "not enough bytes remaining in buffer (1 < 5)"},
      {"short length", {0, 0}, "not enough bytes remaining in buffer (2 < 4)"},
      {"negative length", {0xff, 0xff, 0xff, 0xff}, "length -1 does not fit in an unsigned size"},
      {"bad utf-8", {0, 0, 0, 2, 0xc3, 0x28}, "invalid utf-8 sequence at byte 0"},
      {"surrogate", {0, 0, 0, 3, 0xed, 0xa0, 0x80}, "invalid utf-8 sequence at byte 0"},
      {"left over", {0, 0, 0, 1, 'a', 0}, "1 byte left over in buffer after reading the value"},
  };
  for (const auto& c : cases) {
    try {
      ffi::decode<std::string>(c.bytes);
      ADD_FAILURE() << c.what;
    } catch (const ffi::DecodeError& e) {
      EXPECT_EQ(e.what(), c.text) << c.what;
    }
  }
  EXPECT_THROW(ffi::decode<std::optional<int32_t>>(Bytes{2}), ffi::DecodeError);
  EXPECT_THROW(ffi::decode<bool>(Bytes{2}), ffi::DecodeError);
}

TEST(Codec, EnumVariantNumbersOutsideTheDeclarationAreRefused) {
  for (int32_t number : {0, 10, -1}) {
    // High byte first; -1 becomes four 0xff bytes and must come back as -1 in the message, so the
    // number is read as signed.
    Bytes raw{static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 8),
              static_cast<uint8_t>(number)};
    try {
      ffi::decode<kestrin::KestrinError>(raw);
      ADD_FAILURE();
    } catch (const ffi::DecodeError& e) {
      EXPECT_EQ(e.what(), "Invalid KestrinError enum value: " + std::to_string(number));
    }
  }
}

TEST(Codec, RepeatedMapKeyKeepsTheLaterValue) {
  Bytes raw{0, 0, 0, 2, 0, 0, 0, 1, 'k', 0, 0, 0, 1, 0, 0, 0, 1, 'k', 0, 0, 0, 2};
  auto map = ffi::decode<std::map<std::string, int32_t>>(raw);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["k"], 2);
}

TEST(Codec, HugeCountWithFewBytesFailsWithoutReservingMemory) {
  // The count is 2147483647, the largest a signed length can hold, so it is not refused as
  // negative. Reserving for it up front could end in an allocation error instead of the
  // `DecodeError` expected here.
  Bytes raw{0x7f, 0xff, 0xff, 0xff, 1};
  EXPECT_THROW(ffi::decode<std::vector<std::string>>(raw), ffi::DecodeError);
}

TEST(Codec, EveryErrorVariantRoundTrips) {
  const std::vector<KitError> kit_errors = {
      KitError::InvalidInput{"a"}, KitError::Crypto{"b"},  KitError::Io{"c"},
      KitError::Json{"d"},         KitError::Network{"e"}, KitError::Api{404, "f"},
      KitError::UnauthorisedPubkey{"ab", "VESK"},          KitError::LoginRejected{"http_500", 500},
      KitError::Link{"host_mismatch", 403},                KitError::Signer{"g"},
      KitError::Age{"h"},          KitError::Timeout{""}};
  for (const auto& e : kit_errors) EXPECT_EQ(decoded<KitError>(encoded(e)), e) << e.display();
  // A variant added to `KitError` needs an entry in the list above, and may make 13 a valid
  // number.
  for (int32_t number : {0, 13}) {
    Bytes raw{0, 0, 0, static_cast<uint8_t>(number)};
    try {
      ffi::decode<KitError>(raw);
      ADD_FAILURE();
    } catch (const ffi::DecodeError& e) {
      EXPECT_EQ(e.what(), "Invalid KitError enum value: " + std::to_string(number));
    }
  }
}

TEST(Codec, StringTooLongForABufferIsAFault) {
  ffi::Writer w;
  // Passing only the size tests the limit without building a 2 GiB string.
  EXPECT_THROW(w.put_length(static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1), ffi::Fault);
}

// A sequence written item by item with its count put in place afterwards reads as the whole sequence; a count can
// only go over one that was written, whole.
TEST(Codec, CountWrittenAfterItsItems) {
  ffi::Writer w;
  const size_t at = w.length();
  w.put_length(0);
  for (const std::string item : {"a", "bc"}) ffi::Codec<std::string>::write(w, item);
  w.put_length_at(at, 2);
  // 15 here: 4 for the count, 4 + 1 for "a", 4 + 2 for "bc".
  const size_t end = w.length();
  // Offset 12 leaves 3 bytes, too few for a four-byte count; offset 16 below is already past the
  // end.
  EXPECT_THROW(w.put_length_at(end - 3, 1), ffi::Fault);
  EXPECT_THROW(w.put_length_at(end + 1, 1), ffi::Fault);
  EXPECT_THROW(w.put_length_at(at, static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1), ffi::Fault);
  EXPECT_EQ(w.length(), end);
  ffi::Encoded<std::vector<std::string>> written(std::move(w));
  EXPECT_EQ(decoded<std::vector<std::string>>(written.take()), (std::vector<std::string>{"a", "bc"}));
  // The extra parentheses keep the comma between template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((ffi::variant_number<kestrin::KestrinError, kestrin::KestrinError::Api>()), 6);
}
