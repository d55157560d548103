// Runs the software PIV card (tests/peers/piv_card.py) on 127.0.0.1 for a test: its setup, faults and log, and
// a PivTransport over a fresh connection (one card session from reset).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/value.h"
#include "src/signing/piv.h"

namespace kestrin_test {

class ChildProcess;

// One command the card received and what it answered, both as upper-case hex.
struct CardExchange {
  std::string apdu;
  std::string answer;
};

class PivCard {
 public:
  PivCard();
  ~PivCard();
  PivCard(const PivCard&) = delete;
  PivCard& operator=(const PivCard&) = delete;

  // One control request; its answer. Throws when the card reports an error.
  vesk::kit::json::Value control(const vesk::kit::json::Value& request);
  // A new card for connections made from now on (see piv_card.py); the slots' public points.
  std::map<std::uint8_t, std::vector<std::uint8_t>> setup(vesk::kit::json::Value request);
  // The next command (of `ins` and `p2` when given) is answered with `answer` (hex: status or raw bytes).
  void fault_answer(std::string answer_hex, std::optional<std::uint8_t> ins = std::nullopt,
                    std::optional<std::uint8_t> p2 = std::nullopt, int times = 1);
  void fault_forever(std::string answer_hex);
  void raw_metadata(std::uint8_t slot, std::string hex);
  // What the card's own slot key makes of a point.
  std::vector<std::uint8_t> card_ecdh(std::uint8_t slot, const std::vector<std::uint8_t>& point);
  std::vector<CardExchange> log();
  void clear_log();

  // A connected transport; each call opens one card session.
  std::shared_ptr<kestrin::PivTransport> connect();

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace kestrin_test
