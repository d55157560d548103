/*
 * Puts together the texts the shells show about consent, deletion and reports, and sends the
 * matching requests. compliance_copy fills one record from literals, two shared constants and the
 * default instance's host. The PrincipalApi methods call the service through api_, and those that
 * return JSON pass the answer through object(), so an answer that is not a JSON object becomes a
 * KestrinError. The consent version and the confirm word go into both the record and the requests,
 * which keeps what is shown in step with what is sent.
 */
#include "src/principal/compliance.h"

#include <array>
#include <utility>

#include "kit/json/json.h"
#include "src/api/instance.h"
#include "src/error.h"
#include "src/principal/principals.h"

namespace kestrin::compliance {
namespace {

// The id goes into the record beside its label, in this order. The count is part of the type: a
// sixth pair does not compile until 5 becomes 6, and a removed one would leave an empty reason at
// the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kReportReasons{{
    {"harmful", "It is harmful or unsafe"},
    {"wrong", "It is wrong or misleading"},
    {"offensive", "It is offensive"},
    {"private", "It shares something private"},
    {"other", "Something else"},
}};

std::string privacy_policy_url() {
  const auto host = instance::host_of(instance_default().api);
  return "https://" + host.value_or("") + "/open/privacy";
}

}  // namespace

ComplianceCopy compliance_copy() {
  ComplianceCopy c;
  c.consent_version = std::string(kConsentVersion);
  c.consent_title = "Before you start";
  // Adjacent literals join into one paragraph and a comma starts the next, so a lost comma merges
  // two paragraphs without a compile error.
  c.consent_body = {
      "The assistant is an AI service run by a company that is not VESK. When you send a message, a recording or "
      "a file, we pass it to that AI service so it can answer you.",
      "It is used only to answer you. We do not sell it or use it to show you adverts. Our privacy policy says who "
      "the service provider is and how long anything is kept.",
      "You can change your mind at any time in Your access. Without your agreement we cannot send anything to the "
      "assistant, so you will not be able to chat.",
  };
  c.consent_agree = "I AGREE";
  c.consent_decline = "NOT NOW";
  c.consent_declined_note = "Nothing has been sent. You can agree whenever you are ready, in Your access.";
  c.consent_policy_label = "Read the privacy policy";
  c.privacy_policy_url = privacy_policy_url();
  c.consent_withdraw = "STOP SHARING";
  c.consent_given_line = "You have agreed to your messages being processed by an AI service.";
  c.consent_missing_line = "Your messages are not shared with an AI service. Agree to start chatting.";
  c.privacy_section = "PRIVACY";
  c.delete_row = "DELETE MY ACCOUNT";
  c.delete_title = "Delete your account?";
  c.delete_body = {
      "This signs you out of every device and deletes your chats, attachments, your space and everything in it.",
      "It cannot be undone.",
  };
  c.delete_confirm_hint = "Type " + std::string(kConfirmWord) + " to confirm";
  c.delete_yes = "DELETE EVERYTHING";
  c.delete_no = "KEEP MY ACCOUNT";
  c.delete_working = "Deleting your account\u2026";
  c.delete_failed =
      "We could not finish deleting your account. Nothing more can be sent from it, and we will finish clearing "
      "it for you.";
  c.owner_access_title = "YOUR ACCESS";
  c.owner_delete_row = "DELETE MY ACCESS";
  c.owner_delete_title = "Delete your access?";
  c.owner_delete_body = {
      "This signs you out of every device and removes your email address as an owner of this server. The server, "
      "its people and everything on it stay as they are.",
      "You cannot sign in as its owner again unless whoever runs the server adds you back. It cannot be undone.",
  };
  // Copies the row's text, so owner_delete_row has to be set before this line.
  c.owner_delete_yes = c.owner_delete_row;
  c.owner_delete_no = "KEEP MY ACCESS";
  c.owner_delete_working = "Deleting your access\u2026";
  c.owner_delete_failed = "We could not delete your access. Please try again.";
  c.report_action = "REPORT";
  c.report_title = "Report this reply";
  c.report_hint = "What is wrong with it?";
  c.report_note_hint = "Anything else we should know (optional)";
  c.report_send = "SEND REPORT";
  c.report_cancel = "CANCEL";
  c.report_thanks = "Thank you. We have your report and will look at it.";
  c.report_failed = "We could not send your report. Please try again.";
  for (const auto& [id, label] : kReportReasons) c.report_reasons.push_back({std::string(id), std::string(label)});
  return c;
}

bool is_consent_required(const std::string& message) {
  return message.find("ai_consent_required") != std::string::npos;
}

vesk::kit::json::Value object(std::string_view text) {
  vesk::kit::json::Value value;
  try {
    // `[]` parses and gets past this, but fails the object test below; broken text ends in the
    // catch.
    value = vesk::kit::json::parse(text);
  } catch (const vesk::kit::KitError& e) {
    throw KestrinError::from_kit(e);
  }
  if (!value.is_object()) throw KestrinError{KestrinError::Json{"expected a JSON object"}};
  return value;
}

}  // namespace kestrin::compliance

// ---- the consent, account-state and deletion routes of the principal client

namespace kestrin {

namespace json = vesk::kit::json;

json::Value PrincipalApi::account_state() const {
  return compliance::object(api_->request_with("GET", "/api/principal/account", std::nullopt, {}, {}));
}

json::Value PrincipalApi::ai_consent() const {
  return compliance::object(api_->request_with("GET", "/api/principal/ai-consent", std::nullopt, {}, {}));
}

bool PrincipalApi::ai_consented() const {
  const json::Value consent = ai_consent();
  const json::Value* consented = consent.find("consented");
  // Only a JSON true counts as consent: a missing member, a null or a text such as "true" leaves
  // flag null and gives false. A failed request throws instead, so false does not stand for "could
  // not ask".
  const bool* flag = consented == nullptr ? nullptr : consented->if_bool();
  return flag != nullptr && *flag;
}

void PrincipalApi::set_ai_consent(bool consent) const {
  const auto body = principals::body_of({{"consent", consent}, {"version", compliance::kConsentVersion}});
  // The answer is dropped, so a return without an exception is the sign of success; ai_consent()
  // tells what the service holds afterwards.
  api_->request_with("POST", "/api/principal/ai-consent", body, {}, {});
}

json::Value PrincipalApi::delete_account() const {
  // The confirm word is filled in here and not passed in, so the caller has to compare what the
  // person typed before calling.
  const auto body = principals::body_of({{"confirm", compliance::kConfirmWord}});
  return compliance::object(api_->request_with("POST", "/api/principal/account/delete", body, {}, {}));
}

}  // namespace kestrin
