#!/usr/bin/env python3
"""The bounded-input table: one row for every text or bytes argument of every exported function.

Reads the export declarations (*.api.toml) and the table's registry (bench/bounded_input.toml), and writes:
  bounded_input_rows.h    a caller per argument for the benchmark (the argument filled with the input, the others
                          with the registry's values or their defaults; a callback interface argument only with a
                          registry value), and the list of every argument with its caller or the reason it is not
                          yet measured
  bounded_input_rows.txt  that list, for reading
With --check it fails (exit 1) when the declared arguments and the covered ones differ: an argument with neither a
caller nor a reason, or a registry entry naming no declared argument, or one both measured and excused.
"""
import argparse
import os
import re
import sys
import tomllib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exportgen  # noqa: E402

FILLED_TYPES = ("string", "bytes", "optional<string>")
FFI = exportgen.FFI


def declared_arguments(decls):
    """(function, argument) -> (declaration, function item, argument index), for every filled argument."""
    out = {}
    for d in decls:
        for fn in d.functions:
            for i, a in enumerate(fn.get("args", [])):
                if a["type"] in FILLED_TYPES:
                    out[(fn["name"], a["name"])] = (d, fn, i)
    return out


def held_kinds(types, t):
    """The kinds of every type a declared type holds (itself included)."""
    p = exportgen.Types.parse(t) if isinstance(t, str) else t
    kinds = {types.kind(p)}
    if len(p) == 2:
        kinds |= held_kinds(types, p[1])
    return kinds


def why_not_callable(types, fn, filled, registry):
    """Why no caller can be made from values alone, or None. A callback interface argument is callable with a
    registry value (an implementation of the library's own, handed over as a shell hands its handle)."""
    for i, a in enumerate(fn.get("args", [])):
        if i == filled:
            continue
        p = exportgen.Types.parse(a["type"])
        if len(p) == 2 and p[0] == "optional":
            continue  # left absent
        kinds = held_kinds(types, p)
        if "callback" in kinds and len(p) == 1 and entry_key(fn["name"], a["name"]) in registry.values:
            continue
        if kinds & {"object", "callback"}:
            return f"takes {a['type']} `{a['name']}`"
    returns = fn.get("returns")
    if returns and held_kinds(types, returns) & {"object", "callback"} and fn["name"] not in registry.after:
        return f"returns {returns} with nothing under [after] to use and release it"
    return None


def entry_key(fn, arg):
    return f"{fn}.{arg}"


class Registry:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = tomllib.load(f)
        self.values = data.get("values", {})          # "fn.arg" -> C++ expression
        self.before = data.get("before", {})          # "fn" -> C++ expression held through each call
        self.after = data.get("after", {})            # "fn" -> C++ function given the C result and the status
        self.unmeasured = data.get("unmeasured", {})  # "fn" or "fn.arg" -> reason

    def reason(self, fn, arg):
        return self.unmeasured.get(entry_key(fn, arg)) or self.unmeasured.get(fn)


def hand_rows(bench_source):
    """The functions the benchmark's hand-written rows call: `{"name/shape"` at a row's start."""
    with open(bench_source) as f:
        text = f.read()
    return set(re.findall(r'\{"([a-z0-9_]+)/[a-z0-9_]+",', text)) - {"baseline"}


def coverage_errors(declared, callers, registry, hand, types):
    errors = []
    declared_functions = {fn for fn, _ in declared}
    for key in sorted(declared):
        fn, arg = key
        if key not in callers and not registry.reason(fn, arg):
            d, item, i = declared[key]
            why = why_not_callable(types, item, i, registry)
            errors.append(f"{fn}({arg}) in {d.path}: no row and no reason it is not yet measured ({why})")
    for name in sorted(registry.unmeasured):
        fn, _, arg = name.partition(".")
        if (arg and (fn, arg) not in declared) or (not arg and fn not in declared_functions):
            errors.append(f"registry: unmeasured `{name}` names no exported text or bytes argument")
    for name in sorted(registry.values):
        fn, _, arg = name.partition(".")
        if fn not in declared_functions:
            errors.append(f"registry: value `{name}` is for no exported function with a text or bytes argument")
    for section in ("before", "after"):
        for fn in sorted(getattr(registry, section)):
            if fn not in declared_functions:
                errors.append(f"registry: [{section}] `{fn}` is for no exported function with a text or bytes argument")
    for fn in sorted(hand - declared_functions):
        errors.append(f"benchmark: the row `{fn}/…` calls no exported function with a text or bytes argument")
    return errors


def caller(types, d, fn, filled, registry):
    args = fn.get("args", [])
    name = f"call_{fn['name']}__{args[filled]['name']}"
    lines = [f"inline Outcome {name}(const std::string& input) {{", "  KestrinCallStatus st{};"]
    if fn["name"] in registry.before:
        lines.append(f"  [[maybe_unused]] const auto held = {registry.before[fn['name']]};")
    for i, a in enumerate(args):
        cpp = types.cpp(a["type"])
        if i == filled:
            value = {"string": "input", "bytes": "std::vector<uint8_t>(input.begin(), input.end())",
                     "optional<string>": "std::optional<std::string>(input)"}[a["type"]]
        else:
            value = registry.values.get(entry_key(fn["name"], a["name"]), f"{cpp}{{}}")
            value = f"{cpp}({value})" if value != f"{cpp}{{}}" else value
        lowered = f"{FFI}::TopLevel<{cpp}>::lower({value})"
        if types.kind(a["type"]) == "callback":  # a box of ours, passed as the shell passes its handle
            lowered = f"static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>({lowered}))"
        lines.append(f"  auto p{i} = {lowered};")
    c_name = f"kestrin_ffi_{d.ns}_fn_func_{exportgen.lower(fn['name'])}"
    call = f"{c_name}({''.join(f'p{i}, ' for i in range(len(args)))}&st)"
    if fn["name"] in registry.after:
        lines += [f"  {registry.after[fn['name']]}({call}, st);", "  return outcome(st);"]
    elif fn.get("returns"):
        lines.append(f"  return outcome({call}, st);")
    else:
        lines += [f"  {call};", "  return outcome(st);"]
    lines.append("}")
    return name, "\n".join(lines)


def generate(decls, types, registry):
    declared = declared_arguments(decls)
    callers = {}
    code = []
    for key in sorted(declared):
        fn, arg = key
        d, item, i = declared[key]
        if registry.reason(fn, arg) or why_not_callable(types, item, i, registry):
            continue
        name, text = caller(types, d, item, i, registry)
        callers[key] = name
        code.append(text)
    table = []
    listing = []
    for key in sorted(declared):
        fn, arg = key
        d, item, i = declared[key]
        t = item["args"][i]["type"]
        if key in callers:
            table.append(f'  {{"{fn}", "{arg}", "{t}", {callers[key]}, nullptr}},')
            listing.append(f"{fn}({arg}: {t})  measured")
        else:
            reason = registry.reason(fn, arg) or f"no row: {why_not_callable(types, item, i, registry)}"
            table.append(f'  {{"{fn}", "{arg}", "{t}", nullptr, {c_string(reason)}}},')
            listing.append(f"{fn}({arg}: {t})  not yet measured: {reason}")
    header = "\n".join([
        "// Generated by scripts/boundedgen.py from the export declarations and bench/bounded_input.toml.",
        "#pragma once",
        "",
        "// A caller per text or bytes argument of every exported function; the file that includes this defines",
        "// `Outcome outcome(R result, KestrinCallStatus&)` for each result type and `Outcome outcome(KestrinCallStatus&)`",
        "// in namespace bounded_input.",
        "namespace bounded_input {",
        "",
    ] + [c + "\n" for c in code] + [
        "struct DeclaredArgument {",
        "  const char* function;",
        "  const char* argument;",
        "  const char* type;",
        "  Outcome (*call)(const std::string&);  // null when not yet measured",
        "  const char* not_measured;             // why, when not",
        "};",
        "",
        "inline const DeclaredArgument kDeclaredArguments[] = {",
    ] + table + ["};", "", "}  // namespace bounded_input", ""])
    return declared, callers, header, "\n".join(listing) + "\n"


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def includes_of(decls):
    out = []
    for d in decls:
        out.append(f'#include "{d.stem}.h"')
    return out


def expected_faults(errors, path):
    """The check tried on samples: exactly the faults listed are found."""
    with open(path) as f:
        expected = [line.strip() for line in f if line.strip()]
    unmatched = [e for e in errors if not any(e.startswith(x) for x in expected)]
    missed = [x for x in expected if not any(e.startswith(x) for e in errors)]
    for e in unmatched:
        print(f"found, not expected: {e}", file=sys.stderr)
    for x in missed:
        print(f"expected, not found: {x}", file=sys.stderr)
    print(f"{len(errors)} faults found, {len(expected)} expected")
    return 1 if unmatched or missed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--root", required=True)
    ap.add_argument("--registry", required=True)
    ap.add_argument("--bench", required=True, help="the benchmark's source, for its hand-written rows")
    ap.add_argument("--out", help="folder for bounded_input_rows.h and .txt")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--expect", help="with --check: a file of the faults expected (each line a fault's start)")
    ap.add_argument("declarations", nargs="+")
    opts = ap.parse_args()

    decls = [exportgen.Decl(opts.root, p, False) for p in sorted(opts.declarations)]
    types = exportgen.Types(decls)
    registry = Registry(opts.registry)
    declared, callers, header, listing = generate(decls, types, registry)
    if opts.out:
        header = header.replace("#pragma once\n", "#pragma once\n\n" + "\n".join(includes_of(decls)) + "\n", 1)
        exportgen.write_if_changed(os.path.join(opts.out, "bounded_input_rows.h"), header)
        exportgen.write_if_changed(os.path.join(opts.out, "bounded_input_rows.txt"), listing)
    if opts.check:
        errors = coverage_errors(declared, callers, registry, hand_rows(opts.bench), types)
        if opts.expect:
            return expected_faults(errors, opts.expect)
        for e in errors:
            print(e, file=sys.stderr)
        measured = len(callers)
        print(f"{len(declared)} text or bytes arguments declared: {measured} measured, "
              f"{len(declared) - measured} not yet measured with a reason, {len(errors)} faults")
        return 1 if errors else 0
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (exportgen.DeclarationError, KeyError, tomllib.TOMLDecodeError) as e:
        print(f"boundedgen: {e}", file=sys.stderr)
        sys.exit(1)
