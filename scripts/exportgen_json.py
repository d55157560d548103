"""JSON readers and writers of declared records, for scripts/exportgen.py.

A record opts in with a `json` table; its fields may rename their key and declare a default or that they are
required:

  [[record]]                      # also on the exported interface
  name = "SessionEntry"
  json = { writers = ["sorted"], absent = "omit" }
  fields = [
    { name = "harness", type = "string", default = "CL" },       # struct default = value of a missing key
    { name = "is_corrl", type = "bool", json = "isCorrl" },       # JSON key when it differs from the name
    { name = "token", type = "string", required = true },         # a missing key fails the read
  ]

  [[json_record]]                 # JSON only: never crosses the exported interface
  name = "StateTokenResponse"
  json = { writers = [] }
  fields = [ { name = "token", type = "string", required = true } ]

Record options (`json = { ... }`):
  writers     "sorted" (members in ascending byte order of their keys) and/or "table" (field order); default
              ["sorted"]. The first is `json_write`; each also has its own name (`json_write_sorted`,
              `json_write_table`).
  absent      what the writers do with an absent optional: "null" (default) or "omit".
  duplicates  "fail" (default: "duplicate field") or "last" (the last value of a repeated key wins).

Generated, in the record's C++ namespace: `json_read(json::Cursor&, T&)` and the writers; readers follow the
shared rules of kit/json/reader.h (unknown keys skipped, the array form, null only for optionals).
"""

JSON_NS = "::vesk::kit::json"
WRITERS = ("sorted", "table")


class JsonDeclarationError(Exception):
    pass


def json_records(d):
    """Every record of a declaration file with a JSON form: (item, on_interface)."""
    return [(r, True) for r in d.records if "json" in r] + [(r, False) for r in d.data.get("json_record", [])]


def options(item):
    opts = dict(item.get("json", {}))
    writers = opts.get("writers", ["sorted"])
    for w in writers:
        if w not in WRITERS:
            raise JsonDeclarationError(f"{item['name']}: unknown writer {w!r}")
    absent = opts.get("absent", "null")
    duplicates = opts.get("duplicates", "fail")
    if absent not in ("null", "omit") or duplicates not in ("fail", "last"):
        raise JsonDeclarationError(f"{item['name']}: absent is null|omit, duplicates is fail|last")
    if len(item.get("fields", [])) > 64:
        raise JsonDeclarationError(f"{item['name']}: a JSON record holds at most 64 fields")
    return writers, absent, duplicates


def key(f):
    return f.get("json", f["name"])


def cpp_string(text):
    out = []
    for b in text.encode():
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append(f"\\x{b:02x}\"\"")  # close the literal so a following hex digit is not absorbed
    return '"' + "".join(out) + '"'


def field_initializer(f):
    """The default member initializer of a declared field: its declared default, else value-initialised."""
    if "default" not in f:
        return "{}"
    v = f["default"]
    if isinstance(v, bool):
        return " = true" if v else " = false"
    if isinstance(v, (int, float)):
        return f" = {v!r}"
    if isinstance(v, str):
        return f" = {cpp_string(v)}"
    raise JsonDeclarationError(f"{f['name']}: a default is a string, a number or a boolean")


def header_prelude(d):
    """Include lines for a generated types header."""
    return ['#include "kit/json/fwd.h"'] if json_records(d) else []


def header_types(gen, d):
    """The JSON-only record types and the declarations of every JSON reader and writer."""
    out = []
    for item, on_interface in json_records(d):
        if on_interface:
            continue
        name = item["name"]
        out.append(f"// JSON only; never crosses the exported interface.")
        out.append(f"struct {name} {{")
        for f in item.get("fields", []):
            out.append(f"  {gen.types.cpp(f['type'])} {f['name']}{field_initializer(f)};")
        out.append(f"  bool operator==(const {name}&) const = default;")
        out += ["};", ""]
    for item, _ in json_records(d):
        name = item["name"]
        writers, _, _ = options(item)
        out.append(f"void json_read({JSON_NS}::Cursor& c, {name}& out);")
        if writers:
            out.append(f"void json_write({JSON_NS}::Writer& w, const {name}& v);")
        for w in writers:
            out.append(f"void json_write_{w}({JSON_NS}::Writer& w, const {name}& v);")
    if out:
        out.append("")
    return out


def glue_prelude(d):
    return ['#include "kit/json/json.h"'] if json_records(d) else []


def glue(gen, d):
    """The definitions, in the record's namespace."""
    records = json_records(d)
    if not records:
        return []
    out = [f"namespace {d.cpp_ns} {{", ""]
    for item, _ in records:
        out += reader(gen, item) + [""]
        out += writer_defs(gen, item)
    out += [f"}}  // namespace {d.cpp_ns}", ""]
    return out


def reader(gen, item):
    name = item["name"]
    fields = item.get("fields", [])
    _, _, duplicates = options(item)
    required = 0
    for i, f in enumerate(fields):
        if f.get("required"):
            required |= 1 << i
    keys = ", ".join(cpp_string(key(f)) for f in fields)
    out = [f"void json_read({JSON_NS}::Cursor& c, {name}& out) {{"]
    if fields:
        out.append(f"  static constexpr std::string_view keys[] = {{{keys}}};")
    else:
        out.append("  static constexpr std::span<const std::string_view> keys{};")
    last = "true" if duplicates == "last" else "false"
    out.append(f"  static constexpr {JSON_NS}::RecordShape shape{{{cpp_string(name)}, keys, {required:#x}u, {last}}};")
    out.append(f"  {JSON_NS}::RecordReader record(c, shape);")
    out.append("  while (auto field = record.next()) {")
    if fields:
        out.append("    switch (*field) {")
        for i, f in enumerate(fields):
            out.append(f"      case {i}: json_read(c, out.{f['name']}); break;")
        out.append("      default: break;")
        out.append("    }")
    out.append("  }")
    out.append("}")
    return out


def writer_defs(gen, item):
    name = item["name"]
    fields = item.get("fields", [])
    writers, absent, _ = options(item)
    out = []
    for w in writers:
        order = sorted(fields, key=lambda f: key(f).encode()) if w == "sorted" else fields
        out.append(f"void json_write_{w}({JSON_NS}::Writer& w, const {name}& v) {{")
        out.append("  w.begin_object();")
        for f in order:
            optional = gen.types.parse(f["type"])[0] == "optional"
            put = f"w.key({cpp_string(key(f))}); json_write(w, v.{f['name']});"
            if optional and absent == "omit":
                out.append(f"  if (v.{f['name']}) {{ w.key({cpp_string(key(f))}); json_write(w, *v.{f['name']}); }}")
            else:
                out.append(f"  {put}")
        out.append("  w.end_object();")
        out += ["}", ""]
    if writers:
        out += [f"void json_write({JSON_NS}::Writer& w, const {name}& v) {{ json_write_{writers[0]}(w, v); }}", ""]
    return out
