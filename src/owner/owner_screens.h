// The rules every shell draws the gate and queue screens with (exported as free functions). All pure and total:
// the current time is an argument, nothing reads a clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/owner/gates.api.h"
#include "src/owner/owner_screens.api.h"
#include "src/owner/queues.h"

namespace kestrin::owner_screens {

// ---- gates

std::vector<GateGroup> gates_grouped(const std::vector<Gate>& gates);
// Never empty: a label with no letter or digit gets "?".
GateBadge gate_badge(std::string_view label);
std::string gate_label(const Gate& gate);
std::string gate_question(const Gate& gate);
// Empty when the raised time is not known, so there may be no line to draw.
std::string gate_waited(int64_t raised_ms, int64_t now_ms);
// None only when the gate has no due time; an overdue gate still gets a line.
std::optional<std::string> gate_due(const Gate& gate, int64_t now_ms);
// True for overdue gates as well as those due in under seven days.
bool gate_due_soon(const Gate& gate, int64_t now_ms);
std::string gate_talk_label(const Gate& gate, bool opening);
bool gate_is_action(const Gate& gate);
bool gate_is_relaying(const Gate& gate);
bool gate_is_photo_review(const Gate& gate);
// `picked` is the label of the chosen option, not its id.
std::optional<std::string> gate_option_id(const Gate& gate, const std::optional<std::string>& picked);
// The label of the first option marked as recommended, in the form gate_option_id takes as its
// pick.
std::optional<std::string> gate_recommended(const Gate& gate);
// One decision for each image, in the order of `images`; whatever is not approved is declined.
std::vector<PhotoDecision> photo_review_decisions(const std::vector<GateImage>& images,
                                                  const std::vector<std::string>& approved);
std::string photo_review_summary(const std::vector<GateImage>& images, const std::vector<std::string>& approved);
bool gate_answer_failed(const GateAnswerResult& result);
// `label` is the text from gate_label, and `dismiss` outranks the result's status.
std::string gate_answered_toast(std::string_view label, bool dismiss, const GateAnswerResult& result);
std::optional<int64_t> instant_ms(std::string_view iso);

// ---- work queues

PoolTasks queue_pool_tasks(std::string_view pool, const std::vector<QueueTask>& tasks, int64_t now_ms);
std::string queue_ago(int64_t then_ms, int64_t now_ms);
std::string queue_pending_summary(const std::vector<QueueTask>& tasks, int64_t now_ms);
std::vector<int32_t> queue_round_presets();

}  // namespace kestrin::owner_screens
