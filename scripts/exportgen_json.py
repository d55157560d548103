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
    { name = "signers", type = "sequence<string>", default = ["a", "b"] },  # a list of strings
    { name = "ring_on", type = "optional<string>", default = "none" },     # absent; "none" is the only one
    { name = "card", type = "optional<Card>", reader = "cards::lenient" },  # a member reader written by hand
    { name = "note", type = "optional<string>", absent = "null" },  # this field's absent form, over the record's
    { name = "switch", type = "Switch", cpp = "view_switch" },      # the C++ member when the name is a keyword
  ]

  [[json_record]]                 # JSON only: never crosses the exported interface
  name = "StateTokenResponse"
  json = { writers = [] }
  fields = [ { name = "token", type = "string", required = true } ]

  [[json_enum]]                   # JSON only: an enumeration written as its variant's word
  name = "Scope"
  variants = ["once", "task", "always"]

  [[json_type]]                   # JSON only: a type written by hand, with its own json_read and json_write,
  name = "Resource"               # in this file's namespace and in the header named here
  header = "kit/device-caps/resource.h"

A field's `reader` names a function written by hand, `void reader(json::Cursor&, FieldType&)`, that the generated
reader calls for that member in place of `json_read`. It must consume the member's whole value, also when it drops
it; the declaration file's `includes` name the header that declares it.

The field type `json` is a general value (`vesk::kit::json::Value`), read and written as it stands.

A JSON enum gets `as_str(E)` (its word), `parse_<snake name>(text)` (the variant whose word equals the text
exactly, or none) and a reader that refuses any other word ("unknown variant", naming the words it takes, never the
word it read).

Record options (`json = { ... }`):
  writers     "sorted" (members in ascending byte order of their keys) and/or "table" (field order); default
              ["sorted"]. The first is `json_write`; each also has its own name (`json_write_sorted`,
              `json_write_table`).
  absent      what the writers do with an absent optional: "null" (default) or "omit"; a field's own `absent`
              holds for that field.
  duplicates  "fail" (default: "duplicate field") or "last" (the last value of a repeated key wins).
  object_only true: only an object reads; the array form fails as every other value that is no object does
              ("invalid type: sequence, expected struct Name"). Default false.

Generated, in the record's C++ namespace: `json_read(json::Cursor&, T&)` and the writers; readers follow the
shared rules of kit/json/reader.h (unknown keys skipped, the array form, null only for optionals).
"""

import re

JSON_NS = "::vesk::kit::json"
VALUE = JSON_NS + "::Value"
WRITERS = ("sorted", "table")
JSON_ONLY_KINDS = ("json_record", "json_enum", "json_type")


class JsonDeclarationError(Exception):
    pass


def json_records(d):
    """Every record of a declaration file with a JSON form: (item, on_interface)."""
    return [(r, True) for r in d.records if "json" in r] + [(r, False) for r in d.data.get("json_record", [])]


def json_only_items(d):
    """The JSON-only declarations of a file, by kind, for the table of known type names."""
    return tuple((kind, d.data.get(kind, [])) for kind in JSON_ONLY_KINDS)


def snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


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
    if not isinstance(opts.get("object_only", False), bool):
        raise JsonDeclarationError(f"{item['name']}: object_only is true or false")
    if len(item.get("fields", [])) > 64:
        raise JsonDeclarationError(f"{item['name']}: a JSON record holds at most 64 fields")
    return writers, absent, duplicates


def key(f):
    return f.get("json", f["name"])


def member(f):
    """The field's C++ member: its name, or the `cpp` name given where the name is a C++ keyword. The name stays
    the field's name on the interface (its description record) and its JSON key."""
    name = f.get("cpp", f["name"])
    if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
        raise JsonDeclarationError(f"{f['name']}: cpp names a C++ member")
    return name


def field_absent(f, absent):
    """What the writers do with this field when it is an absent optional: its own rule, else the record's."""
    rule = f.get("absent", absent)
    if rule not in ("null", "omit"):
        raise JsonDeclarationError(f"{f['name']}: absent is null|omit")
    return rule


def member_reader(f):
    """The function that reads a field's value: `json_read`, or the hand-written reader the field names."""
    name = f.get("reader", "json_read")
    if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*", name):
        raise JsonDeclarationError(f"{f['name']}: reader names a function, as in \"notes::lenient_card\"")
    return name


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
    if f["type"].startswith("optional<"):
        if v != "none":
            raise JsonDeclarationError(f"{f['name']}: an optional field's default is \"none\" (absent)")
        return "{}"
    if isinstance(v, bool):
        return " = true" if v else " = false"
    if isinstance(v, (int, float)):
        return f" = {v!r}"
    if isinstance(v, str):
        return f" = {cpp_string(v)}"
    if isinstance(v, list) and all(isinstance(e, str) for e in v):
        return " = {" + ", ".join(cpp_string(e) for e in v) + "}"
    raise JsonDeclarationError(f"{f['name']}: a default is a string, a number, a boolean or a list of strings")


def uses_value(gen, d):
    def holds(t):
        p = gen.types.parse(t)
        while len(p) == 2:
            p = p[1]
        return p[0] == "json"
    return any(holds(f["type"]) for item, _ in json_records(d) for f in item.get("fields", []))


def header_prelude(gen, d):
    """Include lines for a generated types header."""
    out = []
    if json_records(d) or d.data.get("json_enum"):
        out.append('#include "kit/json/fwd.h"')
    if d.data.get("json_enum"):
        out.append("#include <string_view>")
    if uses_value(gen, d):
        out.append('#include "kit/json/value.h"')
    out += [f'#include "{t["header"]}"' for t in d.data.get("json_type", [])]
    return out


def enum_header(item):
    name, variants = item["name"], item["variants"]
    return [f"// JSON only; written as its word.",
            f"enum class {name} : int32_t {{ {', '.join(variants)} }};",
            f"std::string_view as_str({name} v);",
            f"std::optional<{name}> parse_{snake(name)}(std::string_view word);",
            f"void json_read({JSON_NS}::Cursor& c, {name}& out);",
            f"void json_write({JSON_NS}::Writer& w, {name} v);", ""]


def enum_glue(item):
    name, variants = item["name"], item["variants"]
    words = ", ".join(cpp_string(v) for v in variants)
    expected = ", ".join(f"`{v}`" for v in variants)
    return [f"namespace {{ constexpr std::string_view {name}_words[] = {{{words}}}; }}",
            f"std::string_view as_str({name} v) {{ return {name}_words[static_cast<std::size_t>(v)]; }}",
            f"std::optional<{name}> parse_{snake(name)}(std::string_view word) {{",
            f"  for (std::size_t i = 0; i < std::size({name}_words); ++i)",
            f"    if ({name}_words[i] == word) return static_cast<{name}>(i);",
            "  return std::nullopt;",
            "}",
            f"void json_read({JSON_NS}::Cursor& c, {name}& out) {{",
            f"  if (c.kind() != {JSON_NS}::TokenKind::String) c.wrong_type(\"a variant word\");",
            f"  const auto v = parse_{snake(name)}(c.text(c.peek()));",
            f"  if (!v) c.fail_here(\"unknown variant, expected one of \" {cpp_string(expected)});",
            "  out = *v;",
            "  c.advance();",
            "}",
            f"void json_write({JSON_NS}::Writer& w, {name} v) {{ w.string(as_str(v)); }}", ""]


def header_types(gen, d):
    """The JSON-only record types and the declarations of every JSON reader and writer."""
    out = []
    for item in d.data.get("json_enum", []):
        out += enum_header(item)
    for item, on_interface in json_records(d):
        if on_interface:
            continue
        name = item["name"]
        out.append(f"// JSON only; never crosses the exported interface.")
        out.append(f"struct {name} {{")
        for f in item.get("fields", []):
            out.append(f"  {gen.types.cpp(f['type'])} {member(f)}{field_initializer(f)};")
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
    return ['#include "kit/json/json.h"'] if json_records(d) or d.data.get("json_enum") else []


def glue(gen, d):
    """The definitions, in the record's namespace."""
    records = json_records(d)
    enums = d.data.get("json_enum", [])
    if not records and not enums:
        return []
    out = [f"namespace {d.cpp_ns} {{", ""]
    for item in enums:
        out += enum_glue(item)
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
    if item.get("json", {}).get("object_only", False):
        out.append(f"  if (c.kind() != {JSON_NS}::TokenKind::BeginObject) c.wrong_type({cpp_string('struct ' + name)});")
    out.append(f"  {JSON_NS}::RecordReader record(c, shape);")
    out.append("  while (auto field = record.next()) {")
    if fields:
        out.append("    switch (*field) {")
        for i, f in enumerate(fields):
            out.append(f"      case {i}: {member_reader(f)}(c, out.{member(f)}); break;")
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
            put = f"w.key({cpp_string(key(f))}); json_write(w, v.{member(f)});"
            if optional and field_absent(f, absent) == "omit":
                out.append(f"  if (v.{member(f)}) {{ w.key({cpp_string(key(f))}); json_write(w, *v.{member(f)}); }}")
            else:
                out.append(f"  {put}")
        out.append("  w.end_object();")
        out += ["}", ""]
    if writers:
        out += [f"void json_write({JSON_NS}::Writer& w, const {name}& v) {{ json_write_{writers[0]}(w, v); }}", ""]
    return out
