#!/usr/bin/env python3
"""Generates the exported interface from the export declarations (*.api.toml).

From each declaration follow: the C++ types (records, enumerations, errors, callback interfaces), the extern "C"
glue of every operation, its checksum and description record, and the C headers the shells build against.
"""
import argparse
import os
import re
import sys
import tomllib

import exportgen_json

NAMESPACES = ["vesk_client_kit", "kestrin_core"]
CONTRACT_VERSION = 29
FFI = "::vesk::kit::ffi"

PRIMITIVES = {
    "u8": "uint8_t", "i8": "int8_t", "u16": "uint16_t", "i16": "int16_t",
    "u32": "uint32_t", "i32": "int32_t", "u64": "uint64_t", "i64": "int64_t",
    "f32": "float", "f64": "double",
}
FUTURE_REPRS = [("u8", "uint8_t"), ("i8", "int8_t"), ("u16", "uint16_t"), ("i16", "int16_t"),
                ("u32", "uint32_t"), ("i32", "int32_t"), ("u64", "uint64_t"), ("i64", "int64_t"),
                ("f32", "float"), ("f64", "double"), ("pointer", "void *"), ("buffer", "KestrinBuffer"),
                ("void", "void")]


class DeclarationError(Exception):
    pass


# ---------------------------------------------------------------- declarations and types

class Decl:
    """One declaration file."""

    def __init__(self, root, path, extra):
        self.path = os.path.relpath(os.path.abspath(path), root)
        self.stem = re.sub(r"\.toml$", "", self.path)
        self.extra = extra
        with open(path, "rb") as f:
            data = tomllib.load(f)
        self.data = data
        self.ns = data.get("namespace")
        if self.ns not in NAMESPACES:
            raise DeclarationError(f"{self.path}: namespace must be one of {NAMESPACES}")
        self.cpp_ns = data.get("cpp_namespace", "vesk::kit")
        self.includes = data.get("includes", [])
        self.records = data.get("record", [])
        self.enums = data.get("enum", [])
        self.errors = data.get("error", [])
        self.objects = data.get("object", [])
        self.callbacks = data.get("callback", [])
        self.functions = data.get("function", [])


class Types:
    def __init__(self, decls):
        self.kinds = {}   # name -> (kind, decl, item)
        for d in decls:
            for kind, items in (("record", d.records), ("enum", d.enums), ("error", d.errors),
                                ("object", d.objects), ("callback", d.callbacks)) + exportgen_json.json_only_items(d):
                for item in items:
                    name = item["name"]
                    if name in self.kinds:
                        raise DeclarationError(f"{d.path}: {name} is declared twice")
                    if kind == "enum" and all(isinstance(v, str) for v in item["variants"]):
                        kind = "flatenum"
                    self.kinds[name] = (kind, d, item)

    @staticmethod
    def parse(t):
        t = t.strip()
        m = re.fullmatch(r"(optional|sequence|map)<(.+)>", t)
        if m:
            return (m.group(1), Types.parse(m.group(2)))
        return (t,)

    def kind(self, t):
        p = self.parse(t) if isinstance(t, str) else t
        if len(p) == 2:
            return p[0]
        name = p[0]
        if name in PRIMITIVES or name in ("bool", "string", "bytes", "json"):
            return name
        if name not in self.kinds:
            raise DeclarationError(f"unknown type {name}")
        return self.kinds[name][0]

    def qualified(self, name):
        _, d, _ = self.kinds[name]
        return f"::{d.cpp_ns}::{name}"

    def cpp(self, t):
        p = self.parse(t) if isinstance(t, str) else t
        if len(p) == 2:
            inner = self.cpp(p[1])
            return {"optional": f"std::optional<{inner}>", "sequence": f"std::vector<{inner}>",
                    "map": f"std::map<std::string, {inner}>"}[p[0]]
        name = p[0]
        if name in PRIMITIVES:
            return PRIMITIVES[name]
        if name == "bool":
            return "bool"
        if name == "string":
            return "std::string"
        if name == "bytes":
            return "std::vector<uint8_t>"
        if name == "json":
            return exportgen_json.VALUE
        kind = self.kind(p)
        if kind == "object":
            return f"{FFI}::Ref<{self.qualified(name)}>"
        if kind == "callback":
            return f"std::shared_ptr<{self.qualified(name)}>"
        return self.qualified(name)

    def c_from_shell(self, t):
        k = self.kind(t)
        if k in exportgen_json.JSON_ONLY_KINDS:
            raise DeclarationError(f"{t} is JSON only: it never crosses the exported interface")
        if k in PRIMITIVES:
            return PRIMITIVES[k]
        if k == "bool":
            return "int8_t"
        if k == "object":
            return "void *"
        if k == "callback":
            return "uint64_t"
        return "KestrinBuffer"

    def c_to_shell(self, t):
        return "void *" if self.kind(t) == "callback" else self.c_from_shell(t)

    def names_in(self, t):
        p = self.parse(t)
        while len(p) == 2:
            p = p[1]
        return [p[0]] if p[0] in self.kinds else []


# ---------------------------------------------------------------- description records and checksums

class Desc:
    def __init__(self):
        self.b = bytearray()

    def u8(self, v):
        self.b.append(v)
        return self

    def s(self, text):
        raw = text.encode()
        self.b += len(raw).to_bytes(4, "big") + raw
        return self

    def count(self, n):
        self.b += n.to_bytes(4, "big")
        return self


# Words a C or C++ compiler reads as keywords. An argument so named (the interface's name, as in `new`) keeps its
# name in the description records and is written with a trailing "_" in the C header, which C++ code includes too.
C_KEYWORDS = frozenset("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const const_cast consteval constexpr constinit continue co_await co_return co_yield
decltype default delete do double dynamic_cast else enum explicit export extern false float for friend goto if inline
int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected public register
reinterpret_cast requires restrict return short signed sizeof static static_assert static_cast struct switch template
this thread_local throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while xor
xor_eq""".split())


def c_arg_name(name):
    return name + "_" if name in C_KEYWORDS else name


KIND_TAGS = {"namespace": 0, "func": 1, "constructor": 2, "method": 3, "callback_method": 4,
             "record": 5, "enum": 6, "error": 7, "object": 8, "callback": 9}


def describe_fields(desc, fields):
    desc.count(len(fields))
    for f in fields:
        desc.s(f["name"]).s(f["type"])
        if "default" in f:
            desc.u8(1).s(str(f["default"]))
        else:
            desc.u8(0)


def describe_operation(kind, ns, owner, op):
    d = Desc().u8(KIND_TAGS[kind]).s(ns).s(owner).s(op["name"])
    describe_fields(d, op.get("args", []))
    d.s(op.get("returns", "")).s(op.get("throws", "")).u8(0).s(op.get("doc", ""))
    return bytes(d.b)


def describe_type(kind, ns, item):
    d = Desc().u8(KIND_TAGS["enum" if kind == "flatenum" else kind]).s(ns).s("").s(item["name"])
    if kind == "record":
        describe_fields(d, item.get("fields", []))
    elif kind in ("enum", "error", "flatenum"):
        variants = item["variants"]
        d.count(len(variants))
        for v in variants:
            if isinstance(v, str):
                d.s(v).count(0)
            else:
                d.s(v["name"])
                describe_fields(d, v.get("fields", []))
    elif kind == "callback":
        d.count(len(item.get("methods", [])))
        for m in item.get("methods", []):
            d.s(m["name"])
    d.s(item.get("doc", ""))
    return bytes(d.b)


def fnv1a16(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h ^= byte
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return (h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48)) & 0xFFFF


class Checksums:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.table = tomllib.load(f)
        self.used = set()

    def value(self, ns, key, description):
        given = self.table.get(ns, {}).get(key)
        if given is not None:
            self.used.add((ns, key))
            return int(given)
        return fnv1a16(description)

    def unused(self, namespaces):
        return [f"{ns}: {key}" for ns in namespaces for key in self.table.get(ns, {})
                if (ns, key) not in self.used]


# ---------------------------------------------------------------- generation

def lower(name):
    return name.lower()


def c_bytes(data):
    return ", ".join(str(b) for b in data) if data else "0"


class Generator:
    def __init__(self, decls, types, checksums):
        self.decls = decls
        self.types = types
        self.checksums = checksums
        self.unwinding = set()  # the operations' C symbols: never declared noexcept

    # ---- C++ types header -------------------------------------------------

    def fields_cpp(self, owner, fields, indent):
        out = []
        for f in fields:
            out.append(f"{indent}{self.types.cpp(f['type'])} {exportgen_json.member(f)}"
                       f"{exportgen_json.field_initializer(f)};")
        out.append(f"{indent}bool operator==(const {owner}&) const = default;")
        entries = ", ".join(
            f"{FFI}::Field<{owner}, {self.types.cpp(f['type'])}>{{\"{f['name']}\", &{owner}::{exportgen_json.member(f)}}}"
            for f in fields)
        out.append(f"{indent}static constexpr auto fields() {{ return std::make_tuple({entries}); }}")
        return out

    def variant_type_cpp(self, item, is_error):
        name = item["name"]
        base = f" final : public {FFI}::TypedError" if is_error else ""
        out = [f"struct {name}{base} {{", f"  static constexpr const char* kName = \"{name}\";"]
        alts = []
        for v in item["variants"]:
            vname = v["name"]
            alts.append(vname)
            out.append(f"  struct {vname} {{")
            out += self.fields_cpp(vname, v.get("fields", []), "    ")
            out.append("  };")
        out.append(f"  using Value = std::variant<{', '.join(alts)}>;")
        out.append("  Value value;")
        # The first alternative, built in the complete class: a defaulted constructor would be deleted while
        # the alternatives' member initializers are not yet parsed, so no record could hold this type.
        out.append(f"  {name}() : value(std::in_place_index<0>, {alts[0]}{{}}) {{}}")
        out.append("  template <class V>")
        out.append(f"    requires(std::is_constructible_v<Value, V &&> && !std::is_same_v<std::decay_t<V>, {name}>)")
        text = " set_text(display());" if is_error else ""
        out.append(f"  {name}(V&& v) : value(std::forward<V>(v)) {{{text} }}")
        out.append(f"  bool operator==(const {name}& other) const {{ return value == other.value; }}")
        if is_error:
            out.append("  // The display text; written by hand beside the declaration.")
            out.append("  std::string display() const;")
            out.append("  // What an unexpected failure of a shell callback declaring this error becomes.")
            out.append(f"  static {name} callback_failed(std::string reason);")
        out += [f"  {m}" for m in item.get("members", [])]
        out.append("};")
        return out

    def types_header(self, d):
        deps = set()
        for kind, items in (("record", d.records), ("enum", d.enums), ("error", d.errors), ("callback", d.callbacks),
                            ("json_record", d.data.get("json_record", []))):
            for item in items:
                for f in self.all_types_of(item):
                    for n in self.types.names_in(f):
                        other = self.types.kinds[n][1]
                        if other is not d and self.types.kinds[n][0] != "object":
                            deps.add(other.stem)
        out = ["// Generated from the export declarations. Do not edit.", "#pragma once", "",
               "#include <cstdint>", "#include <map>", "#include <memory>", "#include <optional>",
               "#include <string>", "#include <tuple>", "#include <variant>", "#include <vector>", "",
               '#include "kit/ffi/callback.h"']
        out += exportgen_json.header_prelude(self, d)
        out += [f'#include "{dep}.h"' for dep in sorted(deps)]
        out += [f'#include "{inc}"' for inc in d.data.get("header_includes", [])]
        out += ["", f"namespace {d.cpp_ns} {{", ""]
        for obj in d.objects:
            out.append(f"class {obj['name']};")
        for kind, item in self.ordered_types(d):
            out += self.type_cpp(kind, item) + [""]
        for cb in d.callbacks:
            out.append(f"class {cb['name']} {{")
            out.append(" public:")
            out.append(f"  virtual ~{cb['name']}() = default;")
            for m in cb.get("methods", []):
                out.append(f"  virtual {self.ret_cpp(m)} {m['name']}({self.params_cpp(m)}) = 0;")
            out += ["};", ""]
        out += exportgen_json.header_types(self, d)
        out.append(f"}}  // namespace {d.cpp_ns}")
        out += ["", "namespace vesk::kit::ffi {"]
        for item in d.enums:
            if all(isinstance(v, str) for v in item["variants"]):
                q = self.types.qualified(item["name"])
                out.append(f"template <> struct EnumInfo<{q}> {{ static constexpr const char* kName = "
                           f"\"{item['name']}\"; static constexpr int32_t kCount = {len(item['variants'])}; }};")
        for item in d.records:
            if item.get("custom_codec"):
                q = self.types.qualified(item["name"])
                out += [f"// Written by hand beside the declaration.", f"template <> struct Codec<{q}> {{",
                        f"  static void write(Writer& w, const {q}& v);", f"  static {q} read(Reader& r);", "};"]
        for cb in d.callbacks:
            q = self.types.qualified(cb["name"])
            out += [f"template <> struct CallbackTraits<{q}> {{",
                    f"  static constexpr const char* kName = \"{cb['name']}\";",
                    f"  static std::shared_ptr<{q}> from_shell(uint64_t handle);",
                    "  static void free_shell(uint64_t handle) noexcept;", "};"]
        out.append("}  // namespace vesk::kit::ffi")
        return "\n".join(out) + "\n"

    def ordered_types(self, d):
        """Records, enumerations and errors of a file, each after the types of this file that it holds."""
        items = [("record", i) for i in d.records] + [("enum", i) for i in d.enums] + [("error", i) for i in d.errors]
        by_name = {i["name"]: (k, i) for k, i in items}
        done, ordered = set(), []

        def visit(name, path):
            if name in done:
                return
            if name in path:
                raise DeclarationError(f"{d.path}: {name} holds itself")
            kind, item = by_name[name]
            for t in self.all_types_of(item):
                for n in self.types.names_in(t):
                    if n in by_name:
                        visit(n, path | {name})
            done.add(name)
            ordered.append((kind, item))

        for _, item in items:
            visit(item["name"], frozenset())
        return ordered

    def type_cpp(self, kind, item):
        if kind == "record":
            out = [f"struct {item['name']} {{"]
            if item.get("custom_codec"):
                out += [f"  {self.types.cpp(f['type'])} {exportgen_json.member(f)}{{}};" for f in item.get("fields", [])]
            else:
                out += self.fields_cpp(item["name"], item.get("fields", []), "  ")
            out += [f"  {m}" for m in item.get("members", [])]  # member functions written by hand
            return out + ["};"]
        if kind == "enum" and all(isinstance(v, str) for v in item["variants"]):
            return [f"enum class {item['name']} : int32_t {{ {', '.join(item['variants'])} }};"]
        return self.variant_type_cpp(item, kind == "error")

    def all_types_of(self, item):
        for f in item.get("fields", []):
            yield f["type"]
        for v in item.get("variants", []):
            if not isinstance(v, str):
                for f in v.get("fields", []):
                    yield f["type"]
        for m in item.get("methods", []):
            for a in m.get("args", []):
                yield a["type"]
            if "returns" in m:
                yield m["returns"]
            if "throws" in m:
                yield m["throws"]

    def ret_cpp(self, op):
        return self.types.cpp(op["returns"]) if "returns" in op else "void"

    def params_cpp(self, op):
        return ", ".join(f"{self.types.cpp(a['type'])} {a['name']}" for a in op.get("args", []))

    def err_cpp(self, op):
        if "throws" not in op:
            return f"{FFI}::NoDeclaredError"
        if self.types.kind(op["throws"]) != "error":
            raise DeclarationError(f"{op['name']}: {op['throws']} is not an error type")
        return self.types.qualified(op["throws"])

    # ---- C declarations ---------------------------------------------------

    def c_params(self, op, receiver=None):
        params = [receiver] if receiver else []
        params += [f"{self.types.c_from_shell(a['type'])} {c_arg_name(a['name'])}" for a in op.get("args", [])]
        params.append("KestrinCallStatus *out_status")
        return ", ".join(params)

    def c_ret(self, op):
        return self.types.c_to_shell(op["returns"]) if "returns" in op else "void"

    def operations(self, d):
        """Every exported operation of a declaration: (kind, owner, op, symbol, checksum symbol, key)."""
        ns = d.ns
        for fn in d.functions:
            yield ("func", "", fn, f"kestrin_ffi_{ns}_fn_func_{lower(fn['name'])}",
                   f"kestrin_ffi_{ns}_checksum_func_{lower(fn['name'])}", fn["name"])
        for obj in d.objects:
            o = lower(obj["name"])
            for c in obj.get("constructors", []):
                c = dict(c, returns=obj["name"])
                yield ("constructor", obj["name"], c, f"kestrin_ffi_{ns}_fn_constructor_{o}_{lower(c['name'])}",
                       f"kestrin_ffi_{ns}_checksum_constructor_{o}_{lower(c['name'])}", f"{obj['name']}.{c['name']}")
            for m in obj.get("methods", []):
                yield ("method", obj["name"], m, f"kestrin_ffi_{ns}_fn_method_{o}_{lower(m['name'])}",
                       f"kestrin_ffi_{ns}_checksum_method_{o}_{lower(m['name'])}", f"{obj['name']}.{m['name']}")
        for cb in d.callbacks:
            o = lower(cb["name"])
            for m in cb.get("methods", []):
                yield ("callback_method", cb["name"], m, f"kestrin_ffi_{ns}_fn_method_{o}_{lower(m['name'])}",
                       f"kestrin_ffi_{ns}_checksum_method_{o}_{lower(m['name'])}", f"{cb['name']}.{m['name']}")

    def meta_items(self, d):
        for kind, items in (("record", d.records), ("enum", d.enums), ("error", d.errors), ("object", d.objects),
                            ("callback", d.callbacks)):
            for item in items:
                k = self.types.kinds[item["name"]][0]
                desc = describe_type(k, d.ns, item)
                yield f"kestrin_ffi_{d.ns}_meta_{kind}_{lower(item['name'])}", desc
        for kind, owner, op, sym, _, _ in self.operations(d):
            tag = {"func": "func", "constructor": "constructor", "method": "method",
                   "callback_method": "method"}[kind]
            name = f"{lower(owner)}_{lower(op['name'])}" if owner else lower(op["name"])
            yield f"kestrin_ffi_{d.ns}_meta_{tag}_{name}", describe_operation(kind, d.ns, owner, op)

    def c_declarations(self, d):
        out = []
        for cb in d.callbacks:
            out.append("typedef struct {")
            for m in cb.get("methods", []):
                if m["name"] == "free":
                    raise DeclarationError(f"{cb['name']}: a method may not be named free")
                args = ["uint64_t handle"] + [f"{self.types.c_to_shell(a['type'])} {c_arg_name(a['name'])}"
                                              for a in m.get("args", [])]
                names = {a["name"] for a in m.get("args", [])}
                result, status = ("out_result", "out_status") if names & {"result", "status"} else ("result", "status")
                slot = f"{self.types.c_from_shell(m['returns'])} *{result}" if "returns" in m else f"void *{result}"
                args += [slot, f"KestrinCallStatus *{status}"]
                out.append(f"  void (*{m['name']})({', '.join(args)});")
            out.append("  void (*free)(uint64_t handle);")
            out.append(f"}} {self.table_type(d, cb)};")
            o = lower(cb["name"])
            out.append(f"void kestrin_ffi_{d.ns}_fn_init_callback_{o}(const {self.table_type(d, cb)} *table);")
            out.append(f"void *kestrin_ffi_{d.ns}_fn_clone_{o}(void *handle, KestrinCallStatus *status);")
            out.append(f"void kestrin_ffi_{d.ns}_fn_free_{o}(void *handle, KestrinCallStatus *status);")
        for obj in d.objects:
            o = lower(obj["name"])
            out.append(f"void *kestrin_ffi_{d.ns}_fn_clone_{o}(void *handle, KestrinCallStatus *status);")
            out.append(f"void kestrin_ffi_{d.ns}_fn_free_{o}(void *handle, KestrinCallStatus *status);")
        for kind, owner, op, sym, csym, _ in self.operations(d):
            receiver = "void *handle" if kind in ("method", "callback_method") else None
            self.unwinding.add(sym)
            out.append(f"{self.c_ret(op)} {sym}({self.c_params(op, receiver)});")
            out.append(f"uint16_t {csym}(void);")
        for sym, _ in self.meta_items(d):
            out.append(f"extern const KestrinByteView {sym};")
        return out

    @staticmethod
    def table_type(d, cb):
        return f"KestrinCallbackTable_{d.ns}_{cb['name']}"

    # ---- glue ---------------------------------------------------------------

    def call_body(self, op, target, receiver_lift=None):
        args = op.get("args", [])
        lines = []
        for i, a in enumerate(args):
            holder = "SecretArg" if self.secret_arg(op, a) else "Arg"
            lines.append(f"  {FFI}::{holder}<{self.types.cpp(a['type'])}> a{i}(p{i});")
        ret = self.c_ret(op)
        lines.append(f"  return {FFI}::run_boundary<{self.err_cpp(op)}>(status, [&]() -> {ret} {{")
        if receiver_lift:
            lines.append(f"    {receiver_lift}")
        for i, a in enumerate(args):
            lines.append(f"    auto v{i} = a{i}.lift(\"{a['name']}\");")
            if a.get("secret"):  # the lifted copy is lent to the call and zeroed after it, on every path
                lines.append(f"    const {FFI}::WipeOnReturn wipe_v{i}(v{i});")
        passed = [f"v{i}" if a.get("secret") else f"std::move(v{i})" for i, a in enumerate(args)]
        call = f"{target}({', '.join(passed)})"
        if "returns" in op and op.get("secret"):  # a key line: the library's copy goes once the shell has its own
            lines.append(f"    auto result = {call};")
            lines.append(f"    const {FFI}::WipeOnReturn wipe_result(result);")
            lines.append(f"    return {FFI}::TopLevel<{self.types.cpp(op['returns'])}>::lower(result);")
        elif "returns" in op:
            lines.append(f"    return {FFI}::TopLevel<{self.types.cpp(op['returns'])}>::lower({call});")
        else:
            lines.append(f"    {call};")
        lines.append("  });")
        return lines

    def secret_arg(self, op, a):
        """Whether an argument is declared secret; only what arrives in a buffer can be."""
        if not a.get("secret"):
            return False
        if self.types.c_from_shell(a["type"]) != "KestrinBuffer":
            raise DeclarationError(f"{op['name']}: argument {a['name']} of type {a['type']} cannot be secret")
        return True

    def glue_params(self, op, receiver=None):
        params = [receiver] if receiver else []
        params += [f"{self.types.c_from_shell(a['type'])} p{i}" for i, a in enumerate(op.get("args", []))]
        params.append("KestrinCallStatus* status")
        return ", ".join(params)

    def operation_type_headers(self, d):
        """The generated type headers of other declaration files whose types this file's operations carry (an
        object's methods may take and return records that another feature area declares)."""
        deps = set()
        ops = list(d.functions)
        for obj in d.objects:
            ops += obj.get("constructors", []) + obj.get("methods", [])
        for op in ops:
            types = [a["type"] for a in op.get("args", [])] + ([op["returns"]] if "returns" in op else [])
            for t in types:
                for n in self.types.names_in(t):
                    kind, other, _ = self.types.kinds[n]
                    if other is not d and kind != "object":
                        deps.add(other.stem)
        return sorted(deps)

    def glue(self, d, header):
        out = ["// Generated from the export declarations. Do not edit.", f'#include "{d.stem}.h"', ""]
        out += [f'#include "{inc}"' for inc in d.includes]
        out += [f'#include "{dep}.h"' for dep in self.operation_type_headers(d)]
        out += [f'#include "{header}"'] + exportgen_json.glue_prelude(d)
        out.append('#include "kit/ffi/wipe.h"')
        out += ["", "using namespace std::string_literals;", ""]
        out += exportgen_json.glue(self, d)
        for cb in d.callbacks:
            out += self.callback_glue(d, cb)
        # Inside the declaration's namespace, so implementation names resolve as they do in its own code.
        out += [f"namespace {d.cpp_ns} {{", ""]
        for kind, owner, op, sym, csym, key in self.operations(d):
            if kind == "callback_method":
                continue
            out += self.operation_glue(d, kind, owner, op, sym)
        out += [f"}}  // namespace {d.cpp_ns}", ""]
        for kind, owner, op, sym, csym, key in self.operations(d):
            desc = describe_operation(kind, d.ns, owner, op)
            value = self.checksums.value(d.ns, key, desc)
            out.append(f'extern "C" KESTRIN_API uint16_t {csym}(void) noexcept {{ return {value}; }}')
        out.append("")
        for obj in d.objects:
            q = self.types.qualified(obj["name"])
            o = lower(obj["name"])
            out += [f'extern "C" KESTRIN_API void* kestrin_ffi_{d.ns}_fn_clone_{o}(void* handle, KestrinCallStatus* status) noexcept {{',
                    f"  return {FFI}::run_boundary<{FFI}::NoDeclaredError>(status, [&] {{ {FFI}::retain_handle(handle); return handle; }});",
                    "}",
                    f'extern "C" KESTRIN_API void kestrin_ffi_{d.ns}_fn_free_{o}(void* handle, KestrinCallStatus* status) noexcept {{',
                    f"  {FFI}::run_boundary<{FFI}::NoDeclaredError>(status, [&] {{ {FFI}::release_handle(handle); }});",
                    "}", ""]
            del q
        for sym, desc in self.meta_items(d):
            out.append(f"static const uint8_t {sym}_bytes[] = {{{c_bytes(desc)}}};")
            out.append(f'extern "C" KESTRIN_API const KestrinByteView {sym} = {{{len(desc)}, {sym}_bytes}};')
        return "\n".join(out) + "\n"

    def operation_glue(self, d, kind, owner, op, sym):
        ret = self.c_ret(op)
        impl = op.get("impl", op["name"])
        if kind == "method":
            q = self.types.qualified(owner)
            out = [f'extern "C" KESTRIN_API {ret} {sym}({self.glue_params(op, "void* handle")}) {{',
                   f"  {FFI}::Arg<{FFI}::Ref<{q}>> self(handle);"]
            out += self.call_body(op, f"receiver->{impl}", "auto receiver = self.lift(\"self\");")
        else:
            target = impl if impl.startswith("::") else f"::{d.cpp_ns}::{impl}"
            out = [f'extern "C" KESTRIN_API {ret} {sym}({self.glue_params(op)}) {{']
            out += self.call_body(op, target)
        out += ["}", ""]
        return out

    def callback_glue(self, d, cb):
        name = cb["name"]
        q = self.types.qualified(name)
        table = self.table_type(d, cb)
        o = lower(name)
        impl_class = f"{name}FromShell"
        slot = f"{name[0].lower()}{name[1:]}_table"
        out = ["namespace {", "", f"{FFI}::TableSlot<{table}> {slot};", "",
               f"class {impl_class} final : public {q} {{", " public:",
               f"  explicit {impl_class}(uint64_t handle) : handle_(handle) {{}}",
               f"  ~{impl_class}() override {{ {FFI}::CallbackTraits<{q}>::free_shell(handle_); }}"]
        for m in cb.get("methods", []):
            ret_cpp = self.ret_cpp(m)
            out.append(f"  {ret_cpp} {m['name']}({self.params_cpp(m)}) override {{")
            out.append(f"    const {table}& table = {slot}.require(\"{name}\");")
            for a in m.get("args", []):
                if a["type"] == "bytes" or a.get("secret"):  # the library's copy of what it hands the shell
                    out.append(f"    const {FFI}::WipeOnReturn wipe_{a['name']}({a['name']});")
            slot_type = f"{self.types.c_from_shell(m['returns'])}*" if "returns" in m else "void*"
            lowered = "".join(f"{FFI}::TopLevel<{self.types.cpp(a['type'])}>::lower({a['name']}), "
                              for a in m.get("args", []))
            lift = f", {FFI}::SecretLift<{ret_cpp}>" if m.get("secret") else ""
            out.append(f"    return {FFI}::call_foreign<{ret_cpp}, {self.err_cpp(m)}{lift}>("
                       f"[&](auto* out_slot, KestrinCallStatus* out_status) {{ table.{m['name']}(handle_, {lowered}"
                       f"reinterpret_cast<{slot_type}>(out_slot), out_status); }});")
            out.append("  }")
        out += [" private:", "  uint64_t handle_;", "};", "", "}  // namespace", "",
                f"auto {FFI}::CallbackTraits<{q}>::from_shell(uint64_t handle) -> std::shared_ptr<{q}> {{",
                f"  if (auto own = {FFI}::take_box<{q}>(handle)) return std::move(*own);",
                "  try {", f"    return std::make_shared<{impl_class}>(handle);",
                "  } catch (...) {", "    free_shell(handle);", "    throw;", "  }", "}", "",
                f"void {FFI}::CallbackTraits<{q}>::free_shell(uint64_t handle) noexcept {{",
                f"  if ({FFI}::drop_box<{q}>(handle)) return;",
                f"  if (const auto* table = {slot}.load()) {FFI}::free_in_shell(handle, [&] {{ table->free(handle); }});", "}", "",
                f'extern "C" KESTRIN_API void kestrin_ffi_{d.ns}_fn_init_callback_{o}(const {table}* table) noexcept {{',
                f"  {slot}.store(table);", "}", "",
                f'extern "C" KESTRIN_API void* kestrin_ffi_{d.ns}_fn_clone_{o}(void* handle, KestrinCallStatus* status) noexcept {{',
                f"  return {FFI}::run_boundary<{FFI}::NoDeclaredError>(status, [&]() -> void* {{",
                f"    if (handle == nullptr) throw {FFI}::Fault(\"null object handle\");",
                f"    return {FFI}::box_callback(static_cast<{FFI}::CallbackBox<{q}>*>(handle)->impl);",
                "  });", "}", "",
                f'extern "C" KESTRIN_API void kestrin_ffi_{d.ns}_fn_free_{o}(void* handle, KestrinCallStatus* status) noexcept {{',
                f"  {FFI}::run_boundary<{FFI}::NoDeclaredError>(status, [&] {{",
                f"    if (handle == nullptr) throw {FFI}::Fault(\"null object handle\");",
                f"    delete static_cast<{FFI}::CallbackBox<{q}>*>(handle);", "  });", "}", ""]
        for m in cb.get("methods", []):
            sym = f"kestrin_ffi_{d.ns}_fn_method_{o}_{lower(m['name'])}"
            ret = self.c_ret(m)
            out.append(f'extern "C" KESTRIN_API {ret} {sym}({self.glue_params(m, "void* handle")}) {{')
            out.append(f"  std::unique_ptr<{FFI}::CallbackBox<{q}>> box(static_cast<{FFI}::CallbackBox<{q}>*>(handle));")
            out += self.call_body(m, "box->impl->" + m["name"],
                                  f"if (!box) throw {FFI}::Fault(\"Failed to convert arg 'self': null object handle\");")
            out += ["}", ""]
        return out

    # ---- namespaces -----------------------------------------------------------

    def namespace_c(self, ns):
        out = [f"uint32_t kestrin_ffi_{ns}_contract_version(void);",
               f"KestrinBuffer kestrin_ffi_{ns}_buffer_alloc(uint64_t size, KestrinCallStatus *status);",
               f"KestrinBuffer kestrin_ffi_{ns}_buffer_from_bytes(KestrinByteView bytes, KestrinCallStatus *status);",
               f"void kestrin_ffi_{ns}_buffer_free(KestrinBuffer buffer, KestrinCallStatus *status);",
               f"KestrinBuffer kestrin_ffi_{ns}_buffer_reserve(KestrinBuffer buffer, uint64_t additional, KestrinCallStatus *status);"]
        for r, ctype in FUTURE_REPRS:
            out += [f"void kestrin_ffi_{ns}_future_poll_{r}(uint64_t handle, KestrinFutureContinuation continuation, uint64_t data);",
                    f"{ctype} kestrin_ffi_{ns}_future_complete_{r}(uint64_t handle, KestrinCallStatus *status);",
                    f"void kestrin_ffi_{ns}_future_cancel_{r}(uint64_t handle);",
                    f"void kestrin_ffi_{ns}_future_free_{r}(uint64_t handle);"]
        out.append(f"extern const KestrinByteView kestrin_ffi_{ns}_meta_namespace;")
        return out

    def namespaces_glue(self):
        out = ["// Generated from the export declarations. Do not edit.", '#include "kit/ffi/boundary.h"',
               '#include "kestrin_core.h"', '#include "vesk_client_kit.h"', "",
               f"using namespace {FFI};", ""]
        for ns in NAMESPACES:
            p = f"kestrin_ffi_{ns}"
            out += [f'extern "C" KESTRIN_API uint32_t {p}_contract_version(void) noexcept {{ return {CONTRACT_VERSION}; }}',
                    f'extern "C" KESTRIN_API KestrinBuffer {p}_buffer_alloc(uint64_t size, KestrinCallStatus* status) noexcept {{ return exported_buffer_alloc(size, status); }}',
                    f'extern "C" KESTRIN_API KestrinBuffer {p}_buffer_from_bytes(KestrinByteView bytes, KestrinCallStatus* status) noexcept {{ return exported_buffer_from_bytes(bytes, status); }}',
                    f'extern "C" KESTRIN_API void {p}_buffer_free(KestrinBuffer buffer, KestrinCallStatus* status) noexcept {{ exported_buffer_free(buffer, status); }}',
                    f'extern "C" KESTRIN_API KestrinBuffer {p}_buffer_reserve(KestrinBuffer buffer, uint64_t additional, KestrinCallStatus* status) noexcept {{ return exported_buffer_reserve(buffer, additional, status); }}']
            for r, ctype in FUTURE_REPRS:
                ret = "" if ctype == "void" else "return {};"
                out += [f'extern "C" KESTRIN_API void {p}_future_poll_{r}(uint64_t, KestrinFutureContinuation continuation, uint64_t data) noexcept {{ if (continuation) continuation(data, 0); }}',
                        f'extern "C" KESTRIN_API {ctype} {p}_future_complete_{r}(uint64_t, KestrinCallStatus* status) noexcept {{ if (status) write_fault(status, "no asynchronous call exists"); {ret} }}',
                        f'extern "C" KESTRIN_API void {p}_future_cancel_{r}(uint64_t) noexcept {{}}',
                        f'extern "C" KESTRIN_API void {p}_future_free_{r}(uint64_t) noexcept {{}}']
            desc = Desc().u8(KIND_TAGS["namespace"]).s(ns).s("").s(ns).count(0).s("").b
            out.append(f"static const uint8_t {p}_meta_namespace_bytes[] = {{{c_bytes(desc)}}};")
            out.append(f'extern "C" KESTRIN_API const KestrinByteView {p}_meta_namespace = {{{len(desc)}, {p}_meta_namespace_bytes}};')
            out.append("")
        return "\n".join(out) + "\n"

    # ---- headers ----------------------------------------------------------------

    def c_header(self, guard, title, sections, abi, includes=()):
        out = [f"/* {title}", " * Generated from the export declarations by scripts/exportgen.py. Do not edit. */",
               f"#ifndef {guard}", f"#define {guard}", ""]
        out += [f'#include "{inc}"' for inc in includes]
        out += [abi.rstrip(), "", "#ifdef __cplusplus", 'extern "C" {', "#endif", ""]
        for section in filter(None, sections):
            out += [with_noexcept(line, self.unwinding) for line in section] + [""]
        out += ["#ifdef __cplusplus", "}", "#endif", "", f"#endif /* {guard} */"]
        return "\n".join(out) + "\n"


def with_noexcept(declaration, unwinding):
    """Marks a function declaration noexcept for C++ readers of the header, but an operation's: a thread that the
    shell's runtime ends inside a callback of the operation unwinds through it (kit/process/thread_end.h)."""
    if declaration.endswith(");") and not declaration.startswith(("typedef", "extern", "  ")):
        name = re.search(r"(\w+)\(", declaration)
        if name and name.group(1) in unwinding:
            return declaration
        return declaration[:-1] + " KESTRIN_NOEXCEPT;"
    return declaration


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--root", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--checksums", required=True)
    ap.add_argument("--extra", action="append", default=[], help="declarations of a test-only export set")
    ap.add_argument("declarations", nargs="*")
    opts = ap.parse_args()

    shipped = [Decl(opts.root, p, False) for p in sorted(opts.declarations)]
    extra = [Decl(opts.root, p, True) for p in sorted(opts.extra)]
    types = Types(shipped + extra)
    checksums = Checksums(opts.checksums)
    gen = Generator(shipped + extra, types, checksums)
    with open(os.path.join(opts.root, "kit/ffi/abi.h")) as f:
        abi = f.read()

    targets = extra if extra else shipped
    header_of = {}
    if extra:
        header_of = {d.path: "kestrin_testing.h" for d in extra}
        sections = [gen.c_declarations(d) for d in extra]
        write_if_changed(os.path.join(opts.out, "include/kestrin_testing.h"),
                         gen.c_header("KESTRIN_TESTING_H", "Test-only exports of the test copy of libkestrin_core.",
                                      sections, "", includes=("vesk_client_kit.h", "kestrin_core.h")))
    else:
        for ns in NAMESPACES:
            sections = [gen.namespace_c(ns)] + [gen.c_declarations(d) for d in shipped if d.ns == ns]
            write_if_changed(os.path.join(opts.out, f"include/{ns}.h"),
                             gen.c_header(f"KESTRIN_FFI_{ns.upper()}_H", f"The {ns} namespace of libkestrin_core.",
                                          sections, abi))
        header_of = {d.path: f"{d.ns}.h" for d in shipped}
        write_if_changed(os.path.join(opts.out, "namespaces.cpp"), gen.namespaces_glue())
    for d in targets:
        write_if_changed(os.path.join(opts.out, d.stem + ".h"), gen.types_header(d))
        write_if_changed(os.path.join(opts.out, d.stem + ".cpp"), gen.glue(d, header_of[d.path]))
    if not extra:
        unused = checksums.unused(NAMESPACES)
        if unused:
            raise DeclarationError("checksums listed for operations that are not declared: " + ", ".join(unused))


if __name__ == "__main__":
    try:
        main()
    except (DeclarationError, exportgen_json.JsonDeclarationError, KeyError, tomllib.TOMLDecodeError) as e:
        print(f"exportgen: {e}", file=sys.stderr)
        sys.exit(1)
