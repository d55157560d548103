/*
 * Parses the text header of an age v1 file into stanzas, the MAC text and two byte offsets. A
 * cursor hands out one line at a time: first the version line, then stanzas with their body lines,
 * until the dashed footer ends the parse. The MAC is only extracted, and the offsets let a caller
 * cut the file into header and payload. Malformed or truncated input throws.
 */
#include "kit/age/header.h"

#include <algorithm>

#include "kit/age/primitives.h"
#include "kit/crypto/base64.h"

namespace vesk::kit::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::size_t kBodyLineWidth = 64;

// Header lines are read byte for byte as Latin-1 text.
std::string latin1(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      text.push_back(static_cast<char>(b));
    } else {
      // A byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29
      // = 0xA9.
      text.push_back(static_cast<char>(0xC0 | (b >> 6)));
      text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return text;
}

// Latin-1 whitespace, tested on raw bytes before conversion, while 0x85 and 0xA0 are still single
// bytes.
bool is_space(std::uint8_t b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20 || b == 0x85 || b == 0xA0; }

std::span<const std::uint8_t> trim(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && is_space(bytes.front())) bytes = bytes.subspan(1);
  while (!bytes.empty() && is_space(bytes.back())) bytes = bytes.first(bytes.size() - 1);
  return bytes;
}

bool starts_with(std::span<const std::uint8_t> line, std::string_view prefix) {
  return line.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), line.begin());
}

// Returned spans point into the file's bytes, so those must outlive them. line_start() refers to
// the line last returned, position() to the byte after its newline.
class LineCursor {
 public:
  explicit LineCursor(std::span<const std::uint8_t> file) : file_(file) {}

  // The next line without its newline; throws when no newline is left.
  std::span<const std::uint8_t> next() {
    const auto rest = file_.subspan(pos_);
    const auto nl = std::find(rest.begin(), rest.end(), std::uint8_t{'\n'});
    if (nl == rest.end()) throw age_err("truncated age header");
    line_start_ = pos_;
    const auto length = static_cast<std::size_t>(nl - rest.begin());
    pos_ += length + 1;
    return rest.first(length);
  }
  std::size_t line_start() const { return line_start_; }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> file_;
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
};

// Splits at single spaces, so two in a row give an empty argument. The end of the line also pushes
// a piece, which is why pieces.front() exists even when nothing follows the arrow.
AgeStanza stanza_line(std::span<const std::uint8_t> rest) {
  AgeStanza stanza;
  std::vector<std::string> pieces;
  auto start = rest.begin();
  for (auto it = rest.begin();; ++it) {
    if (it == rest.end() || *it == ' ') {
      pieces.push_back(latin1({start, it}));
      if (it == rest.end()) break;
      start = it + 1;
    }
  }
  stanza.tag = std::move(pieces.front());
  stanza.args.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  return stanza;
}

void read_body(LineCursor& lines, AgeStanza& stanza) {
  for (;;) {
    const auto line = lines.next();
    const auto decoded =
        decode_base64(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
    // Lines can be decoded one by one because 64 characters are exactly 48 bytes, with no bits
    // left over for the next line.
    if (!decoded) throw age_err("bad age header");
    stanza.body.insert(stanza.body.end(), decoded->begin(), decoded->end());
    // Only a short line ends the body, so a 48-byte body needs an empty line after its one full
    // line.
    if (line.size() < kBodyLineWidth) return;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  return base64::decode_padding_optional(text);
}

Header header(std::span<const std::uint8_t> file) {
  LineCursor lines(file);
  const auto version = lines.next();
  // The four-iterator form compares lengths too, so a version line with anything after "v1" is
  // refused.
  if (!std::equal(version.begin(), version.end(), kVersionLine.begin(), kVersionLine.end()))
    throw age_err("not an age file");
  Header parsed;
  for (;;) {
    const auto line = lines.next();
    if (starts_with(line, "---")) {
      const auto mac = trim(line.subspan(3));
      parsed.mac_text = latin1(mac);
      // The age MAC covers the header up to and including the dashes: a footer starting at offset
      // 100 gives 103.
      parsed.mac_end = lines.line_start() + 3;
      parsed.payload_start = lines.position();
      return parsed;
    }
    if (!starts_with(line, "-> ")) throw age_err("bad age header");
    AgeStanza stanza = stanza_line(line.subspan(3));
    read_body(lines, stanza);
    parsed.stanzas.push_back(std::move(stanza));
  }
}

std::vector<AgeStanza> stanzas(std::span<const std::uint8_t> file) { return header(file).stanzas; }

}  // namespace vesk::kit::age
