// The render memo's key: a raw block, hashed with the kit's keyed hash, so that crafted
// snapshots cannot make keys collide.
#pragma once

#include <cstddef>

#include "src/terminal/render/lines.h"

namespace kestrin::terminal_render {

struct KeyHash {
  std::size_t operator()(const RawBlock& block) const;
};

}  // namespace kestrin::terminal_render
