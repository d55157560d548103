// The sign-request records and rules: reading, predicates, the statement check, the two events, the digests
// (against Python's hashlib), the file check, and the check of a signer's answer on events nostr-tools signed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/crypto/hex.h"
#include "kit/crypto/sha256.h"
#include "kit/json/json.h"
#include "src/json_text.h"
#include "src/rescue/signed_events.h"
#include "src/signing/sign_requests.h"
#include "tests/support/api_fakes.h"
#include "tests/support/child_process.h"

namespace kestrin {
namespace {

namespace json = vesk::kit::json;
using kestrin_test::kestrin_error_of;

// "ok", or the refusal's sentence ("Other: …"), or another error's variant and text.
template <class Call>
std::string outcome(Call&& call) {
  // A call that throws nothing is reported as an Other error with the detail "no error", and that
  // text is what becomes "ok" here.
  const KestrinError e = kestrin_error_of(call);
  if (const auto* other = std::get_if<KestrinError::Other>(&e.value)) {
    return other->detail == "no error" ? "ok" : other->detail;
  }
  return "not a refusal: " + e.display();
}

std::string hash_hex(std::string_view text) { return vesk::kit::crypto::to_hex(vesk::kit::crypto::sha256(text)); }

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold. The tests use this to show that hashes and keys are compared without regard
// to case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The hash is passed separately from the statement so that a test can make the two disagree. The
// id mixes cases on purpose: the event and the digest must carry it unchanged.
SignRequest request(std::string statement, std::string statement_sha256) {
  SignRequest r;
  r.id = "Req-7F3a";
  r.statement = std::move(statement);
  r.statement_sha256 = std::move(statement_sha256);
  return r;
}

TEST(SignRequestRecord, ReadsByTheSignRules) {
  // An empty object is a valid record. A missing signers list means both signers and a missing
  // action means "sign", so these defaults decide who may answer a request that says little.
  const SignRequest defaults = from_json<SignRequest>("{}");
  EXPECT_EQ(defaults.status, "pending");
  EXPECT_EQ(defaults.action, "sign");
  EXPECT_EQ(defaults.signers, (std::vector<std::string>{"rudid", "yubikey"}));
  EXPECT_EQ(defaults.created_ms, 0);
  EXPECT_FALSE(defaults.expires_ms || defaults.signed_ms || defaults.signer || defaults.ciphertext_sha256 ||
               defaults.outcome);
  EXPECT_FALSE(defaults.checks_expected);
  EXPECT_TRUE(defaults.id.empty() && defaults.title.empty() && defaults.statement.empty());

  // Condenses a record into id, number of signers, expiry and outcome, joined by bars, with "-"
  // for what is absent. An outcome with the hash "ab" and matches_expected false reads "|outcome
  // ab no", and one with neither reads "|outcome  -" with two spaces, as the hash is empty.
  const auto read = [](std::string_view text) -> std::string {
    try {
      const SignRequest r = from_json<SignRequest>(text);
      std::string out = r.id + "|" + std::to_string(r.signers.size()) + "|";
      out += r.expires_ms ? std::to_string(*r.expires_ms) : "-";
      out += r.outcome ? "|outcome " + r.outcome->plaintext_sha256 +
                             (r.outcome->matches_expected ? (*r.outcome->matches_expected ? " yes" : " no") : " -")
                       : "|-";
      return out;
    } catch (const KestrinError& e) {
      return std::holds_alternative<KestrinError::Json>(e.value) ? "json error" : "other error";
    }
  };
  // Null counts as absent only for the optional fields; for signers it is an error. A signers list
  // that is present but empty stays empty and does not get the default two. Unknown keys are
  // skipped, while repeated keys and values of a wrong type are refused, also inside the outcome.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"id":"a","expires_ms":null,"signer":null,"outcome":null})", "a|2|-|-"},
      {R"({"id":"a","signers":[],"expires_ms":5})", "a|0|5|-"},
      {R"({"id":"a","future":{"x":[1,2]},"more":true})", "a|2|-|-"},
      {R"({"outcome":{"plaintext_sha256":"ab","matches_expected":false,"serial":null,"x":1}})", "|2|-|outcome ab no"},
      {R"({"outcome":{}})", "|2|-|outcome  -"},
      {R"({"id":"a","id":"b"})", "json error"},
      {R"({"id":1})", "json error"},
      {R"({"signers":null})", "json error"},
      {R"({"signers":"rudid"})", "json error"},
      {R"({"created_ms":1.5})", "json error"},
      {R"({"checks_expected":"true"})", "json error"},
      {R"({"outcome":{"serial":"1"}})", "json error"},
      {"[]", "|2|-|-"},  // the array form of the shared reading rules
      {R"(["a"])", "a|2|-|-"},
      {"null", "json error"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(read(text), want) << text;
}

// The same leniency holds for the smaller records: unknown keys are skipped and missing ones take
// defaults, but a serial given as text is refused.
TEST(SignRequestRecord, SignerKeyAndOutcomeDefaults) {
  const SignerKey key = from_json<SignerKey>(R"({"pubkey":"04ab","unknown":1})");
  EXPECT_EQ(key, (SignerKey{"yubikey", "04ab", 0, "", 0}));
  EXPECT_EQ(from_json<OpenOutcome>("{}"), (OpenOutcome{"", std::nullopt, std::nullopt}));
  EXPECT_THROW(from_json<SignerKey>(R"({"serial":"1"})"), KestrinError);
}

TEST(SignRequestRules, ThePredicatesCompareExactWords) {
  struct Row {
    std::vector<std::string> signers;
    std::string action, status;
    bool rudid, yubikey, decrypt, pending;
  };
  // For a decrypt request the signers list does not matter: the YubiKey is accepted and rudid is
  // not, even where only "rudid" is listed. In other cases the list decides. The words are
  // compared with their case, so "Decrypt" is not a decrypt request and "Pending" is not pending.
  const Row rows[] = {
      {{"rudid", "yubikey"}, "sign", "pending", true, true, false, true},
      {{"rudid"}, "sign", "pending", true, false, false, true},
      {{"rudid"}, "decrypt", "pending", false, true, true, true},
      {{"yubikey-age"}, "decrypt", "signed", false, true, true, false},
      {{"Rudid"}, "sign", "Pending", false, false, false, false},
      {{"rudid", "yubikey"}, "Decrypt", "pending", true, true, false, true},
      {{}, "sign", "", false, false, false, false},
  };
  for (const Row& row : rows) {
    SignRequest r;
    r.signers = row.signers;
    r.action = row.action;
    r.status = row.status;
    EXPECT_EQ(sign_requests::accepts_rudid(r), row.rudid) << row.action << " " << row.signers.size();
    EXPECT_EQ(sign_requests::accepts_yubikey(r), row.yubikey) << row.action;
    EXPECT_EQ(sign_requests::is_decrypt(r), row.decrypt) << row.action;
    EXPECT_EQ(sign_requests::is_pending(r), row.pending) << row.status;
  }
}

TEST(SignRequestRules, TheStatementCheck) {
  const std::string words = "Pay invoice 42 to Nordlicht GmbH";
  // The hash may be in capitals, but one added space in the hashed text is enough to refuse. A
  // statement of only spaces and line breaks is refused although its hash matches. The default
  // record has neither words nor hash and gets the "nothing to sign" sentence, so the blank check
  // comes before the comparison.
  const std::pair<SignRequest, const char*> rows[] = {
      {request(words, hash_hex(words)), "ok"},
      {request(words, upper(hash_hex(words))), "ok"},
      {request(words, hash_hex(words + " ")), "The words shown do not match what the request would have you sign. Do not sign."},
      {request(words, ""), "The words shown do not match what the request would have you sign. Do not sign."},
      {request(" \n \n", hash_hex(" \n \n")), "This request has nothing to sign."},
      {request("", hash_hex("")), "This request has nothing to sign."},
      {SignRequest{}, "This request has nothing to sign."},
  };
  // The init-capture gives the lambda a real reference, because before C++20 a lambda cannot
  // capture a structured binding by name.
  for (const auto& [r, want] : rows) EXPECT_EQ(outcome([&, &r = r] { sign_requests::check(r); }), want) << r.statement;
}

TEST(SignRequestRules, TheRudidEventIsExactCompactText) {
  const std::string words = "Ship \"v2\"\nnow";
  // The request holds its hash in capitals, while the expected "x" tag has the lower-case form.
  // The public key, in contrast, is copied in the case it was given.
  const SignRequest r = request(words, upper(hash_hex(words)));
  // The whole text is compared, so key order, the lack of spaces and the escaping of the quotes
  // and the line break are all fixed. The "r" tag ties the event to this request and the "x" tag
  // to its words.
  EXPECT_EQ(sign_requests::rudid_event(r, "ABCdef01", 1700000000),
            R"({"content":"Ship \"v2\"\nnow","created_at":1700000000,"kind":27306,"pubkey":"ABCdef01",)"
            R"("tags":[["purpose","vesk-sign/1"],["r","Req-7F3a"],["x",")" +
                hash_hex(words) + R"("]]})");
  // Building the event applies the statement check as well: blank words are refused with the same
  // sentence even though their hash is right.
  EXPECT_EQ(outcome([&] { sign_requests::rudid_event(request("  ", hash_hex("  ")), "k", 1); }),
            "This request has nothing to sign.");
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SignRequestRules, TheLinkEventIsExactCompactText) {
  // The usual shape of an uncompressed P-256 point: the byte 04 and then 64 bytes of coordinates.
  // The "p256" tag must therefore read "04" followed by 64 times "ab".
  std::vector<std::uint8_t> point(65, 0xAB);
  point[0] = 0x04;
  const SlotKey key{0x9C, point};
  // The slot byte 9C is written in capitals in the sentence a person reads and in lower case in
  // the "slot" tag. The serial is a number in the sentence and a string in its tag.
  EXPECT_EQ(sign_requests::certificate_event(key, 12345678, "NostrHex", 1700000001),
            R"({"content":"Link YubiKey 12345678 (PIV slot 9C) to my key, so it can sign for me in VESK Kestrin.",)"
            R"("created_at":1700000001,"kind":27307,"pubkey":"NostrHex","tags":[["purpose","vesk-signer/1"],)"
            R"(["p256","04)" + repeat("ab", 64) + R"("],["serial","12345678"],["slot","9c"]]})");
  // The edges of the arguments: an empty point gives an empty "p256" value and is not refused, and
  // a negative serial keeps its sign in both the sentence and the tag.
  const std::string negative = sign_requests::certificate_event(SlotKey{0x82, {}}, -5, "k", 0);
  EXPECT_NE(negative.find(R"(["p256",""],["serial","-5"],["slot","82"])"), std::string::npos) << negative;
  EXPECT_NE(negative.find("Link YubiKey -5 (PIV slot 82)"), std::string::npos) << negative;
}

// The expected values come from a separate implementation, so a mistake in the text that goes into
// the hash cannot hide in both sides. That text is a label line, for a request also the id on a
// line of its own, and then the 64 hex characters as text, not as 32 raw bytes.
TEST(SignRequestRules, DigestsMatchPythonsHashlib) {
  const std::string script =
      "import hashlib\n"
      "print(hashlib.sha256(b'VESK-SIGN/1\\nReq-7F3a\\n' + b'ab'*32).hexdigest())\n"
      "print(hashlib.sha256(b'VESK-SIGNER/1\\n' + b'e'*64).hexdigest())\n"
      "print(hashlib.sha256(b'VESK-SIGN/1\\n\\n').hexdigest())\n";
  const std::string out = kestrin_test::run_peer({"python3", "-c", script}, "");
  // Python's print ends each digest with a line break, so one is added here. The three digests
  // below must stay in the order in which the script prints them.
  const auto hex = [](const vesk::kit::crypto::Digest& d) { return vesk::kit::crypto::to_hex(d) + "\n"; };
  EXPECT_EQ(out, hex(sign_requests::digest("Req-7F3a", repeat("ab", 32))) +
                     hex(sign_requests::enrol_digest(std::string(64, 'e'))) + hex(sign_requests::digest("", "")));
  // The well-known SHA-256 of no bytes at all, so an empty input is hashed like others and not
  // treated as an error.
  EXPECT_EQ(sign_requests::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A request with no file hash names no file. Once there is a hash, the file must match it, with
// the hex compared without regard to case.
TEST(SignRequestRules, TheFileCheck) {
  const std::vector<std::uint8_t> file{'a', 'g', 'e'};
  SignRequest r;
  EXPECT_EQ(outcome([&] { sign_requests::check_open_file(r, {}); }), "This request names no file.");
  r.ciphertext_sha256 = upper(sign_requests::sha256_hex(file));
  EXPECT_EQ(outcome([&] { sign_requests::check_open_file(r, file); }), "ok");
  EXPECT_EQ(outcome([&] { sign_requests::check_open_file(r, {}); }),
            "The file sent is not the file this request is bound to. Nothing was opened.");
  // An empty string still counts as a hash that is present. The refusal is then the mismatch and
  // not "names no file", and an empty file does not match it either.
  r.ciphertext_sha256 = "";
  EXPECT_EQ(outcome([&] { sign_requests::check_open_file(r, {}); }),
            "The file sent is not the file this request is bound to. Nothing was opened.");
}

// Events signed by nostr-tools, in one run of the peer.
class SignedAnswers : public ::testing::Test {
 protected:
  // Two distinct keys, so that an event can carry a perfectly valid signature and still come from
  // the wrong signer.
  static constexpr const char* kSecret = "0101010101010101010101010101010101010101010101010101010101010101";
  static constexpr const char* kOtherSecret = "0202020202020202020202020202020202020202020202020202020202020202";

  // Turns each pair of key and event into a "sign" operation, hands the whole list to one node
  // process as JSON and parses what it prints. The test relies on the answers coming back in the
  // order of the templates.
  static json::Value sign_all(const std::vector<std::pair<std::string, json::Value>>& templates) {
    json::Value batch = json::Value::array();
    for (const auto& [secret, event] : templates) {
      json::Value op = json::Value::object();
      op.set("op", "sign");
      op.set("secret", secret);
      op.set("event", event);
      batch.push(std::move(op));
    }
    const std::string out =
        kestrin_test::run_peer({"node", kestrin_test::peer_path("nostr-peer.mjs")}, json::dump(batch));
    return json::parse(out);
  }
};

// Checks check_signed with two sorts of bad answer: events that were changed before signing, whose
// signatures are valid, and copies of the good event changed afterwards, whose signatures no
// longer fit.
TEST_F(SignedAnswers, OnlyThisKeysSignatureOverThisRequestPasses) {
  const std::string words = "Release the March payroll";
  const SignRequest r = request(words, upper(hash_hex(words)));
  const json::Value base = json::parse(sign_requests::rudid_event(r, "00", 1700000000));
  // Starts from a fresh copy of the base event each time, so a change made for one template does
  // not leak into the next.
  const auto variant = [&](auto change) {
    json::Value event = base;
    event.set("pubkey", "");  // nostr-tools fills it in
    change(event);
    return event;
  };
  const auto same = [](json::Value&) {};
  // Builds a complete tag list from name and value pairs. Setting it replaces all tags of the
  // event, which is how a template loses one of them.
  const auto tags = [](std::vector<std::pair<std::string, std::string>> list) {
    json::Value out = json::Value::array();
    for (const auto& [name, value] : list) out.push(json::Array{name, value});
    return out;
  };
  const std::string x = hash_hex(words);
  // Later lines pick these by position: 0 is the good event, 1 has the other key, 2 other words, 3
  // another kind, 4 another request id, 5 no "x" tag, 6 no "purpose" tag and a hash in capitals, 7
  // kind zero. New templates belong at the end, or the numbers below shift.
  const json::Value signed_events = sign_all({
      {kSecret, variant(same)},
      {kOtherSecret, variant(same)},
      {kSecret, variant([&](json::Value& e) { e.set("content", words + "!"); })},
      {kSecret, variant([&](json::Value& e) { e.set("kind", 1); })},
      {kSecret, variant([&](json::Value& e) { e.set("tags", tags({{"purpose", "vesk-sign/1"}, {"r", "other"}, {"x", x}})); })},
      {kSecret, variant([&](json::Value& e) { e.set("tags", tags({{"purpose", "vesk-sign/1"}, {"r", r.id}})); })},
      {kSecret, variant([&](json::Value& e) { e.set("tags", tags({{"r", r.id}, {"x", upper(x)}})); })},
      {kSecret, variant([&](json::Value& e) { e.set("kind", 0); })},
  });
  // Stops here if the peer returned a different number of answers, and prints them all, because
  // the lines that follow take events out by index.
  ASSERT_EQ(signed_events.if_array()->size(), 8u) << json::dump(signed_events);
  const auto answer = [&](std::size_t i) { return *signed_events.if_array()->at(i).find("event"); };
  const json::Value good = answer(0);
  const std::string pubkey = *good.find("pubkey")->if_string();

  // Changes one field of the good event after it was signed and returns the text, leaving the
  // signature as it was.
  const auto with = [&](const char* name, json::Value value) {
    json::Value e = good;
    e.set(name, std::move(value));
    return json::dump(e);
  };
  std::string flipped_sig = *good.find("sig")->if_string();
  // Swaps a digit for "1" if it is "0" and for "0" otherwise, so the signature differs whatever
  // digit stood there and is still valid hex of the same length.
  flipped_sig[10] = flipped_sig[10] == '0' ? '1' : '0';
  json::Value kind_zero_without_kind = answer(7);  // verifies as kind 0 when "kind" is missing
  kind_zero_without_kind.if_object()->erase("kind");
  json::Value no_created_at = good;
  no_created_at.if_object()->erase("created_at");

  // The rows also fix which sentence wins. Missing tags are reported although such an event would
  // not verify either, and the properly signed events get past the signature to the sentence about
  // the key, the words or the request. A kind written as 27306.0 is not accepted as the integer
  // that was signed.
  const std::pair<std::string, const char*> rows[] = {
      {json::dump(good), "ok"},
      {"null", "The signer returned no event."},
      {"[]", "The signer returned no event."},
      {"not json", "The signer returned no event."},
      {"", "The signer returned no event."},
      {with("tags", "r"), "The signed event has no tags."},
      {with("sig", flipped_sig), "The signature from the signer does not verify."},
      {with("created_at", 1700000001), "The signature from the signer does not verify."},
      {json::dump(no_created_at), "The signature from the signer does not verify."},
      {json::dump(answer(1)), "The signer used a different key from the one this app is signed in with."},
      {json::dump(answer(2)), "The signer signed different words. Nothing was sent."},
      {json::dump(answer(3)), "The signer signed a different request. Nothing was sent."},
      {json::dump(answer(4)), "The signer signed a different request. Nothing was sent."},
      {json::dump(answer(5)), "The signer signed a different request. Nothing was sent."},
      {json::dump(answer(6)), "The signer signed a different request. Nothing was sent."},
      {json::dump(kind_zero_without_kind), "The signer signed a different request. Nothing was sent."},
      {with("kind", 27306.0), "The signature from the signer does not verify."},
  };
  for (const auto& [text, want] : rows) {
    EXPECT_EQ(outcome([&, &text = text] { sign_requests::check_signed(text, r, pubkey); }), want) << text;
  }
  // The key comparison ignores case but wants the whole key: one extra character at the end is
  // taken as a different key.
  EXPECT_EQ(outcome([&] { sign_requests::check_signed(json::dump(good), r, upper(pubkey)); }), "ok");
  EXPECT_EQ(outcome([&] { sign_requests::check_signed(json::dump(good), r, pubkey + "0"); }),
            "The signer used a different key from the one this app is signed in with.");

  // rescue::verifies_as on its own: the event's own kind is never read.
  EXPECT_TRUE(rescue::verifies_as(good, 27306));
  // The kind given by the caller goes into the check, so the same good event fails when it is
  // asked about as kind 1.
  EXPECT_FALSE(rescue::verifies_as(good, 1));
  json::Value relabelled = good;
  relabelled.set("kind", 1);
  // The event now says kind 1, but its signature still covers 27306 and passes. A caller that
  // depends on the kind has to compare the field itself, as this function will not notice the
  // difference.
  EXPECT_TRUE(rescue::verifies_as(relabelled, 27306));
  json::Value no_tags = good;
  no_tags.if_object()->erase("tags");
  // From here on the event is malformed: no tags, a fractional time, numbers in place of strings,
  // or no object at all. Each must give false and not an exception.
  EXPECT_FALSE(rescue::verifies_as(no_tags, 27306));
  EXPECT_FALSE(rescue::verifies_as(json::parse(with("created_at", 1.5)), 27306));
  EXPECT_FALSE(rescue::verifies_as(json::parse(with("pubkey", 7)), 27306));
  EXPECT_FALSE(rescue::verifies_as(json::parse(with("sig", 7)), 27306));
  EXPECT_FALSE(rescue::verifies_as(json::Value(), 27306));
}

}  // namespace
}  // namespace kestrin
