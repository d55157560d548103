// The recorder's shapes (recorder.api.toml) and the smoothing of the microphone level the recording halos draw.
#pragma once

#include "src/app/voice/recorder.api.h"

namespace kestrin::app::voice {

// previous × 0.6 + target × 0.4 as two f32 products and one f32 sum, never fused, so every platform draws the
// same level; not clamped. Pure.
float mic_level_smooth(float previous, float target);

}  // namespace kestrin::app::voice
