// Forward declarations for headers that declare JSON readers and writers.
#pragma once

namespace vesk::kit::json {
class Cursor;
class Writer;
class Value;
}  // namespace vesk::kit::json
