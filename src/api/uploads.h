// Questions, plans, uploads and transcription: the answer body of a held question, and the test that tells a
// voice launch refused for a recording without words from other failures. The endpoints themselves are members
// of KestrinApi (uploads.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/json/value.h"
#include "src/api/uploads.api.h"
#include "src/error.h"
#include "src/model/questions.api.h"

namespace kestrin {

// {"answers":{question:{"labels":[…],"other":…}},"id":id}; a later answer to the same question replaces an
// earlier one, and "other" is present only when the pick has free text.
vesk::kit::json::Value question_answer_body(std::string_view id,
                                            const std::vector<std::pair<std::string, QuestionPick>>& answers);
// Api 422 whose detail holds both "unusable audio" and "empty transcript".
bool is_nothing_heard_launch(const KestrinError& error);
bool voice_launch_heard_nothing(std::uint16_t status, const std::string& detail);

}  // namespace kestrin
