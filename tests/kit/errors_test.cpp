/*
 * Checks the texts and the sorting of two error types, KitError of the kit and KestrinError of the
 * core, and the conversion between them. A kit error enters the core through from_kit, which keeps
 * the variant where the core has the same one and otherwise stores the display text in Other.
 * is_transient and is_not_running then judge a core error by its variant, status and body, so what
 * from_kit keeps decides what they can still tell.
 */
#include <gtest/gtest.h>

#include "kit/kit_error.h"
#include "src/error.h"

using vesk::kit::KitError;
using kestrin::KestrinError;

TEST(KitError, DisplayTexts) {
  // An empty payload leaves the prefix with its trailing space, as in "timed out: ". The Api text
  // puts the status in front of the message as it stands, so a message that already names 404
  // shows it twice.
  const std::pair<KitError, std::string> cases[] = {
      {KitError::InvalidInput{"bad"}, "invalid input: bad"},
      {KitError::Crypto{"bad tag"}, "crypto: bad tag"},
      {KitError::Io{"gone"}, "io: gone"},
      {KitError::Json{"x"}, "json: x"},
      {KitError::Network{"down"}, "network: down"},
      {KitError::Api{404, "GET /x \xe2\x86\x92 404 {}"}, "http 404: GET /x \xe2\x86\x92 404 {}"},
      {KitError::UnauthorisedPubkey{"ab12", "VESK"}, "key ab12 is not authorised for VESK"},
      {KitError::LoginRejected{"http_500", 500}, "login refused (500): http_500"},
      {KitError::Link{"host_mismatch", 403}, "link refused (403): host_mismatch"},
      {KitError::Signer{"refused"}, "signer: refused"},
      {KitError::Age{"wrong key"}, "age: wrong key"},
      {KitError::Timeout{""}, "timed out: "},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.display(), text);
    // A handler that knows just what() must get the same text as one that calls display().
    EXPECT_STREQ(error.what(), text.c_str());
  }
}

TEST(KestrinError, DisplayTexts) {
  // NothingHeard carries no payload and has a fixed sentence. Other adds no prefix, so its text
  // comes out as given, even when empty.
  EXPECT_EQ(KestrinError{KestrinError::NothingHeard{}}.display(), "Nothing heard, try again");
  EXPECT_EQ(KestrinError{KestrinError::Other{""}}.display(), "");
  EXPECT_EQ(KestrinError{KestrinError::Other{"as is"}}.display(), "as is");
  EXPECT_EQ(KestrinError{KestrinError::Timeout{""}}.display(), "timed out: ");
  EXPECT_EQ((KestrinError{KestrinError::Api{409, "x"}}.display()), "http 409: x");
}

TEST(KestrinError, FromKitKeepsSharedVariantsAndFoldsTheRest) {
  // The first seven rows keep variant and payload. The last five have their finished display text
  // moved into Other, so a status such as the 400 of LoginRejected survives as words and no longer
  // as a number.
  const std::pair<KitError, KestrinError> cases[] = {
      {KitError::Crypto{"bad tag"}, KestrinError::Crypto{"bad tag"}},
      {KitError::InvalidInput{"a"}, KestrinError::InvalidInput{"a"}},
      {KitError::Io{"a"}, KestrinError::Io{"a"}},
      {KitError::Json{"a"}, KestrinError::Json{"a"}},
      {KitError::Network{"a"}, KestrinError::Network{"a"}},
      {KitError::Api{401, "no"}, KestrinError::Api{401, "no"}},
      {KitError::Timeout{"a"}, KestrinError::Timeout{"a"}},
      {KitError::Signer{"refused"}, KestrinError::Other{"signer: refused"}},
      {KitError::Age{"x"}, KestrinError::Other{"age: x"}},
      {KitError::UnauthorisedPubkey{"ab", "VESK"}, KestrinError::Other{"key ab is not authorised for VESK"}},
      {KitError::LoginRejected{"r", 400}, KestrinError::Other{"login refused (400): r"}},
      {KitError::Link{"r", 409}, KestrinError::Other{"link refused (409): r"}},
  };
  for (const auto& [kit, core] : cases) EXPECT_EQ(KestrinError::from_kit(kit), core) << kit.display();
  // The bare payload is carried over, so the prefix appears once and not as "crypto: crypto: bad
  // tag".
  EXPECT_EQ(KestrinError::from_kit(KitError::Crypto{"bad tag"}).display(), "crypto: bad tag");
}

TEST(KestrinError, IsTransient) {
  // Besides 408 and 429, the server range starts at 500 and is not cut off at 599, as 600 shows.
  for (uint16_t status : {408, 429, 500, 503, 600}) {
    EXPECT_TRUE((KestrinError{KestrinError::Api{status, ""}}.is_transient())) << status;
  }
  // 499 is the last value below the server range; 425 and 409 count as final although they too are
  // 4xx answers.
  for (uint16_t status : {401, 404, 409, 425, 499}) {
    EXPECT_FALSE((KestrinError{KestrinError::Api{status, ""}}.is_transient())) << status;
  }
  EXPECT_TRUE(KestrinError{KestrinError::Network{""}}.is_transient());
  EXPECT_TRUE(KestrinError{KestrinError::Timeout{""}}.is_transient());
  for (const KestrinError& e : {KestrinError{KestrinError::NothingHeard{}}, KestrinError{KestrinError::Json{""}},
                                KestrinError{KestrinError::Io{""}}, KestrinError{KestrinError::Other{""}}}) {
    EXPECT_FALSE(e.is_transient()) << e.display();
  }
}

TEST(KestrinError, IsNotRunning) {
  // Three things must hold together: the Api variant, status 409 and the word in double quotes in
  // the body. Each negative case below breaks one of them: status 410, a bare word, the Other
  // variant. A further field in the body does no harm.
  EXPECT_TRUE((KestrinError{KestrinError::Api{409, R"({"error":"not_running","x":1})"}}.is_not_running()));
  EXPECT_FALSE((KestrinError{KestrinError::Api{410, R"({"error":"not_running"})"}}.is_not_running()));
  EXPECT_FALSE((KestrinError{KestrinError::Api{409, "not_running"}}.is_not_running()));
  EXPECT_FALSE((KestrinError{KestrinError::Other{R"("not_running")"}}.is_not_running()));
}

// Both types file a failed callback under Network, which makes it transient on the core side.
TEST(KestrinError, CallbackFailureIsNetwork) {
  EXPECT_EQ(KestrinError::callback_failed("boom"), (KestrinError{KestrinError::Network{"callback failed: boom"}}));
  EXPECT_EQ(KitError::callback_failed("boom"), (KitError{KitError::Network{"callback failed: boom"}}));
}
