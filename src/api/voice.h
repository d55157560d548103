// Voice launch and dictation: the shell seals a recording, asks for a presigned upload slot, PUTs the payload to
// it and hands the public URL and the key to the server, which launches a session or types the words into one.
// The four calls are members of KestrinApi (voice.cpp).
#pragma once

#include <string>

#include "src/api/voice.api.h"

namespace kestrin {

inline constexpr std::string_view kVoiceScope = "kestrin";

// The dictation target that stands for a new session.
std::string voice_launch_target();

}  // namespace kestrin
