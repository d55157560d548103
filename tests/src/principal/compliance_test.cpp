// The consent, deletion and report wording against its reviewed copy, the consent-refusal test and the object
// check of the consent and account answers.
#include <gtest/gtest.h>

#include <map>

#include "src/api/instance.h"
#include "src/principal/compliance.h"
#include "tests/support/api_fakes.h"

namespace {

using kestrin::ComplianceCopy;
using kestrin::KestrinError;
using kestrin_test::kestrin_error_of;

// Holds the full wording a second time, so a change to any text in compliance_copy() fails here
// until the expected copy is changed to match.
TEST(ComplianceCopyTest, EveryTextEqualsTheReviewedCopy) {
  const ComplianceCopy c = kestrin::compliance::compliance_copy();
  // The names on the left only link this table to the one below and label a failure. Adjacent
  // string literals join into one text, as in delete_failed, so the blank at the end of the first
  // piece belongs to the wording.
  const std::pair<std::string, std::string> texts[] = {
      {"consent_version", "2026-10-19"},
      {"consent_title", "Before you start"},
      {"consent_agree", "I AGREE"},
      {"consent_decline", "NOT NOW"},
      {"consent_declined_note", "Nothing has been sent. You can agree whenever you are ready, in Your access."},
      {"consent_policy_label", "Read the privacy policy"},
      {"consent_withdraw", "STOP SHARING"},
      {"consent_given_line", "You have agreed to your messages being processed by an AI service."},
      {"consent_missing_line", "Your messages are not shared with an AI service. Agree to start chatting."},
      {"privacy_section", "PRIVACY"},
      {"delete_row", "DELETE MY ACCOUNT"},
      {"delete_title", "Delete your account?"},
      {"delete_confirm_hint", "Type DELETE to confirm"},
      {"delete_yes", "DELETE EVERYTHING"},
      {"delete_no", "KEEP MY ACCOUNT"},
      {"delete_working", "Deleting your account\u2026"},
      {"delete_failed",
       "We could not finish deleting your account. Nothing more can be sent from it, and we will finish clearing it "
       "for you."},
      {"owner_access_title", "YOUR ACCESS"},
      {"owner_delete_row", "DELETE MY ACCESS"},
      {"owner_delete_title", "Delete your access?"},
      {"owner_delete_yes", "DELETE MY ACCESS"},
      {"owner_delete_no", "KEEP MY ACCESS"},
      {"owner_delete_working", "Deleting your access\u2026"},
      {"owner_delete_failed", "We could not delete your access. Please try again."},
      {"report_action", "REPORT"},
      {"report_title", "Report this reply"},
      {"report_hint", "What is wrong with it?"},
      {"report_note_hint", "Anything else we should know (optional)"},
      {"report_send", "SEND REPORT"},
      {"report_cancel", "CANCEL"},
      {"report_thanks", "Thank you. We have your report and will look at it."},
      {"report_failed", "We could not send your report. Please try again."},
  };
  // Puts the struct's members under the same names, since C++ cannot look up a member by its name
  // at run time.
  const std::map<std::string, std::string> actual = {
      {"consent_version", c.consent_version},
      {"consent_title", c.consent_title},
      {"consent_agree", c.consent_agree},
      {"consent_decline", c.consent_decline},
      {"consent_declined_note", c.consent_declined_note},
      {"consent_policy_label", c.consent_policy_label},
      {"consent_withdraw", c.consent_withdraw},
      {"consent_given_line", c.consent_given_line},
      {"consent_missing_line", c.consent_missing_line},
      {"privacy_section", c.privacy_section},
      {"delete_row", c.delete_row},
      {"delete_title", c.delete_title},
      {"delete_confirm_hint", c.delete_confirm_hint},
      {"delete_yes", c.delete_yes},
      {"delete_no", c.delete_no},
      {"delete_working", c.delete_working},
      {"delete_failed", c.delete_failed},
      {"owner_access_title", c.owner_access_title},
      {"owner_delete_row", c.owner_delete_row},
      {"owner_delete_title", c.owner_delete_title},
      {"owner_delete_yes", c.owner_delete_yes},
      {"owner_delete_no", c.owner_delete_no},
      {"owner_delete_working", c.owner_delete_working},
      {"owner_delete_failed", c.owner_delete_failed},
      {"report_action", c.report_action},
      {"report_title", c.report_title},
      {"report_hint", c.report_hint},
      {"report_note_hint", c.report_note_hint},
      {"report_send", c.report_send},
      {"report_cancel", c.report_cancel},
      {"report_thanks", c.report_thanks},
      {"report_failed", c.report_failed},
  };
  // The loop walks the expected table, so a new text needs an entry in both tables to be compared.
  // A name missing from the second one makes at() throw, which fails the test.
  for (const auto& [field, text] : texts) EXPECT_EQ(actual.at(field), text) << field;

  // Compares the paragraphs as a list, so their number and order count as well as their words. The
  // commas separate paragraphs, while literals without a comma between them run together: the six
  // pieces here form three paragraphs.
  EXPECT_EQ(c.consent_body,
            (std::vector<std::string>{
                "The assistant is an AI service run by a company that is not VESK. When you send a message, a "
                "recording or a file, we pass it to that AI service so it can answer you.",
                "It is used only to answer you. We do not sell it or use it to show you adverts. Our privacy policy "
                "says who the service provider is and how long anything is kept.",
                "You can change your mind at any time in Your access. Without your agreement we cannot send anything "
                "to the assistant, so you will not be able to chat.",
            }));
  EXPECT_EQ(c.delete_body, (std::vector<std::string>{
                               "This signs you out of every device and deletes your chats, attachments, your space "
                               "and everything in it.",
                               "It cannot be undone.",
                           }));
  // Kept apart from delete_body because the effect differs: here the owner's email address is
  // removed while the server and its data stay.
  EXPECT_EQ(c.owner_delete_body,
            (std::vector<std::string>{
                "This signs you out of every device and removes your email address as an owner of this server. The "
                "server, its people and everything on it stay as they are.",
                "You cannot sign in as its owner again unless whoever runs the server adds you back. It cannot be "
                "undone.",
            }));
  // Each reason pairs a short code with the sentence for it. The order is part of the comparison,
  // so moving "other" away from the end would fail.
  EXPECT_EQ(c.report_reasons, (std::vector<kestrin::ReportReason>{
                                  {"harmful", "It is harmful or unsafe"},
                                  {"wrong", "It is wrong or misleading"},
                                  {"offensive", "It is offensive"},
                                  {"private", "It shares something private"},
                                  {"other", "Something else"},
                              }));
  // The expected address is built from the host of the default instance, so it follows a change of
  // that instance and only the path is fixed here. host_of must find a host, because its result is
  // dereferenced directly.
  EXPECT_EQ(c.privacy_policy_url,
            "https://" + *kestrin::instance::host_of(kestrin::instance_default().api) + "/open/privacy");
  // A second call must give an equal copy, so the text may not depend on earlier calls.
  EXPECT_EQ(c, kestrin::compliance::compliance_copy());
  // Ties the member to the constant. As the table above also fixes the date, changing the version
  // means changing both the constant and that row.
  EXPECT_EQ(c.consent_version, kestrin::compliance::kConsentVersion);
}

// The marker may stand anywhere in the message, so it is found behind a status prefix or inside a
// JSON body. Case and underscores must match exactly, and an empty message does not count.
TEST(ComplianceCopyTest, ConsentRequiredIsAnExactSubstring) {
  const std::pair<const char*, bool> rows[] = {
      {"ai_consent_required", true},
      {"http 403: ai_consent_required", true},
      {R"({"error":"ai_consent_required"})", true},
      {"AI_CONSENT_REQUIRED", false},
      {"ai consent required", false},
      {"", false},
  };
  for (const auto& [message, expected] : rows) {
    EXPECT_EQ(kestrin::compliance::is_consent_required(message), expected) << message;
  }
}

// Separates two failures that share the kind KestrinError::Json: valid JSON that is not an object,
// and text that is not one complete JSON value.
TEST(ComplianceCopyTest, ObjectAcceptsOnlyOneJsonObject) {
  // Blanks around the object are allowed, and an empty object is enough.
  EXPECT_EQ(kestrin::compliance::object(" {} "), vesk::kit::json::Value::object());
  // These texts all parse, so the refusal comes from the check of the value's type and carries one
  // fixed message. Comparing the whole error checks its kind and its detail together.
  for (const char* text : {"[]", "null", "\"x\"", "1", "true"}) {
    const KestrinError e = kestrin_error_of([&] { kestrin::compliance::object(text); });
    EXPECT_EQ(e, (KestrinError{KestrinError::Json{"expected a JSON object"}})) << text;
  }
  // These fail as JSON: nothing at all, an object left open, and a second value after a complete
  // one. The last shows that the text is read to its end and not just up to the first object.
  for (const char* text : {"", "{", "{} {}"}) {
    const KestrinError e = kestrin_error_of([&] { kestrin::compliance::object(text); });
    // Stops the test here if the kind is wrong, because the std::get below would throw on another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<KestrinError::Json>(e.value)) << text << ": " << e.display();
    // Asks only for a different detail, so the parser's own wording can change without breaking
    // the test.
    EXPECT_NE(std::get<KestrinError::Json>(e.value).detail, "expected a JSON object") << text;
  }
}

}  // namespace
