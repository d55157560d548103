// Built with -ffp-contract=off (CMakeLists.txt): a fused multiply-add rounds once where the rule rounds three
// times, and compilers for the arm64 app platforms fuse by default.
#include "src/app/voice/recorder.h"

namespace kestrin::app::voice {

float mic_level_smooth(float previous, float target) {
  const float kept = previous * 0.6f;
  const float heard = target * 0.4f;
  return kept + heard;
}

}  // namespace kestrin::app::voice
