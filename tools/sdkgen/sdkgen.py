#!/usr/bin/env python3
"""Generates plain C++ records and descriptor tables from a service schema.

One schema file describes one service: its enumerations, models, polymorphic
families, request and response records and operations, one line per value,
field or operation. The output is one header of plain structs (no JSON
library), constexpr enumeration and operation tables, and N sources holding
one field table per record. The hand-written runtime in cloudsdk/common walks
those tables; nothing here emits a serialiser.

Schema syntax (see README.md beside this file for the full reference):

  service <Name>
  namespace <c++::namespace>
  reference-base <text>

  enum <Name>
    <VALUE>
  model <Name> [variant-of=<Family>:<discriminator value>]
    <Field> <jsonKey> <type> mandatory|optional [omitempty] [secret]
  polymorphic <Name> discriminator=<jsonKey>
    <Field> <jsonKey> <type> mandatory|optional [omitempty] [secret]
    variant <value> <Model>
  request <Name>
    <Field> path|query|header|header-collection|body|binary-body <wire>|- <type>
            [mandatory|optional] [csv|multi] [omitempty] [secret]
  response <Name>             (RawResponse first)
  result-record <Name>        (a result of the results form)
    <Field> header|header-collection|body|binary-body|plain-text <wire>|- <type>
  operation <Name> <METHOD> <path> <Request>|- <Response>|- [retry=default|none]
            [token=<Field>] [ref=<Resource/Operation>] [polymorphic] [keep-body]
            [form=sdk|results]
    result <status>|default <StatusName> <ResultRecord>|-
"""

import argparse
import os
import re
import sys

SCALARS = {
    # type word: (kind, stored type, optional at top level)
    "string": ("kString", "std::string", True),
    "text": ("kString", "std::string", False),
    "bool": ("kBool", "bool", True),
    "flag": ("kBool", "bool", False),
    "int": ("kInt", "int64_t", True),
    "int64": ("kInt", "int64_t", True),
    "float32": ("kFloat32", "float", True),
    "float64": ("kFloat64", "double", True),
    "time": ("kTime", "::vireth::cloudsdk::common::SDKTime", True),
    "date": ("kDate", "::vireth::cloudsdk::common::SDKDate", True),
    "json": ("kJson", "::vireth::cloudsdk::common::JsonValue", False),
    "stream": ("kStream", "std::shared_ptr<::vireth::cloudsdk::common::BodyStream>", False),
}

REQUEST_BINDINGS = {
    "path": "kPath",
    "query": "kQuery",
    "header": "kHeader",
    "header-collection": "kHeaderCollection",
    "body": "kBody",
    "binary-body": "kBinaryBody",
}
RESPONSE_BINDINGS = {
    "header": "kHeader",
    "header-collection": "kHeaderCollection",
    "body": "kBody",
    "binary-body": "kBinaryBody",
    "plain-text": "kPlainTextBody",
}
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
CPP_KEYWORDS = {"delete", "default", "private", "public", "namespace", "class", "struct",
                "int", "bool", "float", "double", "new", "operator", "template", "this",
                "union", "enum", "register", "signed", "unsigned", "void", "volatile"}


class SchemaError(Exception):
    pass


class Field:
    def __init__(self, line, name, key, bind, type_word, flags):
        self.line = line
        self.name = name
        self.key = key
        self.bind = bind
        self.type_word = type_word
        self.flags = flags
        self.mandatory = "mandatory" in flags
        self.omit_empty = "omitempty" in flags
        self.secret = "secret" in flags
        self.required = "required" in flags  # checked by model validation only
        self.bounds = {}  # min, max (integers), minlen, maxlen (texts): model validation
        self.collection = "kCsv" if "csv" in flags else "kMulti" if "multi" in flags else "kNone"
        self.direct = False  # a record held by value (bodies)
        self.auto = None     # "raw", "metadata", "discriminator"


class Record:
    def __init__(self, line, kind, name):
        self.line = line
        self.kind = kind  # model, polymorphic, request, response, result-record
        self.name = name
        self.fields = []
        self.variant_of = None
        self.variant_value = None
        self.discriminator = None
        self.variants = []  # (value, record name, line)


class Operation:
    def __init__(self, line, name, method, path, request, response, opts):
        self.line = line
        self.name = name
        self.method = method
        self.path = path
        self.request = request
        self.response = response
        self.opts = opts
        self.results = []


class Schema:
    def __init__(self):
        self.service = None
        self.namespace = None
        self.reference_base = ""
        self.enums = {}       # name -> (line, [values])
        self.enum_order = []
        self.records = {}
        self.record_order = []
        self.operations = []


def fail(path, line, msg):
    raise SchemaError(f"{path}:{line}: {msg}")


def parse(path, text):
    s = Schema()
    block = None  # ("enum", name) | Record | Operation
    for lineno, raw in enumerate(text.splitlines(), 1):
        stripped = raw.split("#", 1)[0].rstrip()
        if not stripped.strip():
            continue
        indented = stripped[0] in " \t"
        words = stripped.split()
        if not indented:
            block = None
            head = words[0]
            if head == "service" and len(words) == 2:
                s.service = words[1]
            elif head == "namespace" and len(words) == 2:
                s.namespace = words[1]
            elif head == "reference-base" and len(words) == 2:
                s.reference_base = words[1]
            elif head == "enum" and len(words) == 2:
                name = words[1]
                check_new_name(s, path, lineno, name)
                s.enums[name] = (lineno, [])
                s.enum_order.append(name)
                block = ("enum", name)
            elif head in ("model", "polymorphic", "request", "response", "result-record") \
                    and len(words) >= 2:
                name = words[1]
                check_new_name(s, path, lineno, name)
                rec = Record(lineno, head, name)
                for opt in words[2:]:
                    if head == "model" and opt.startswith("variant-of="):
                        fam, _, value = opt[len("variant-of="):].partition(":")
                        if not fam or not value:
                            fail(path, lineno, "variant-of needs <Family>:<value>")
                        rec.variant_of, rec.variant_value = fam, value
                    elif head == "polymorphic" and opt.startswith("discriminator="):
                        rec.discriminator = opt[len("discriminator="):]
                    else:
                        fail(path, lineno, f"unknown option {opt!r} of {head}")
                if head == "polymorphic" and not rec.discriminator:
                    fail(path, lineno, "polymorphic needs discriminator=<jsonKey>")
                s.records[name] = rec
                s.record_order.append(name)
                block = rec
            elif head == "operation" and len(words) >= 6:
                op = Operation(lineno, words[1], words[2], words[3], words[4], words[5], {})
                for opt in words[6:]:
                    k, eq, v = opt.partition("=")
                    op.opts[k] = v if eq else True
                s.operations.append(op)
                block = op
            else:
                fail(path, lineno, f"cannot read {stripped.strip()!r}")
            continue
        if block is None:
            fail(path, lineno, "indented line outside a block")
        if isinstance(block, tuple):
            if len(words) != 1:
                fail(path, lineno, "one enumeration value per line")
            s.enums[block[1]][1].append(words[0])
        elif isinstance(block, Operation):
            if words[0] != "result" or len(words) != 4:
                fail(path, lineno, "expected: result <status>|default <Name> <Record>|-")
            status = 0 if words[1] == "default" else int(words[1])
            block.results.append((status, words[2], words[3], lineno))
        elif block.kind == "polymorphic" and words[0] == "variant":
            if len(words) != 3:
                fail(path, lineno, "expected: variant <value> <Model>")
            block.variants.append((words[1], words[2], lineno))
        elif block.kind in ("model", "polymorphic"):
            if len(words) < 4:
                fail(path, lineno, "expected: <Field> <jsonKey> <type> mandatory|optional")
            key = "" if words[1] == "-" else words[1]  # "-": not part of the JSON form
            block.fields.append(Field(lineno, words[0], key, "kNone", words[2], words[3:]))
        elif block.kind == "request":
            if len(words) < 4 or words[1] not in REQUEST_BINDINGS:
                fail(path, lineno, "expected: <Field> <binding> <wire>|- <type> [flags]")
            block.fields.append(Field(lineno, words[0], "" if words[2] == "-" else words[2],
                                      REQUEST_BINDINGS[words[1]], words[3], words[4:]))
        else:
            if len(words) < 4 or words[1] not in RESPONSE_BINDINGS:
                fail(path, lineno, "expected: <Field> <source> <wire>|- <type>")
            block.fields.append(Field(lineno, words[0], "" if words[2] == "-" else words[2],
                                      RESPONSE_BINDINGS[words[1]], words[3], words[4:]))
    if not s.service or not s.namespace:
        fail(path, 1, "the schema needs service and namespace lines")
    return s


def check_new_name(s, path, line, name):
    if not IDENT.match(name):
        fail(path, line, f"{name!r} is not an identifier")
    if name in s.enums or name in s.records:
        fail(path, line, f"{name} is declared twice")


def enum_constant(value):
    parts = [p for p in re.split(r"[^A-Za-z0-9]+", value) if p]
    name = "k" + "".join(p[:1].upper() + p[1:].lower() if p.isupper() else p[:1].upper() + p[1:]
                         for p in parts)
    if name == "k":
        name = "kEmpty"
    if name[1].isdigit():
        name = "kV" + name[1:]
    return name


def parse_type(t):
    """'list<map<string>>' -> ('list', ('map', ('string',)));
    'map<map<string>?>' -> ('map', ('map', ('string',)), True): the third member
    marks elements that may be absent (JSON null)."""
    m = re.match(r"^(list|map)<(.+)>$", t)
    if m:
        inner = m.group(2)
        if inner.endswith("?"):
            return (m.group(1), parse_type(inner[:-1]), True)
        return (m.group(1), parse_type(inner))
    return (t,)


def optional_element(t):
    return t[0] in ("list", "map") and len(t) == 3


def validate(path, s):
    flags_ok = {"mandatory", "optional", "omitempty", "secret", "csv", "multi", "required"}
    for name in s.record_order:
        rec = s.records[name]
        seen = set()
        for f in rec.fields:
            if not IDENT.match(f.name) or f.name in CPP_KEYWORDS:
                fail(path, f.line, f"{f.name!r} cannot be a field name")
            if f.name in seen:
                fail(path, f.line, f"field {f.name} declared twice in {name}")
            seen.add(f.name)
            for fl in f.flags:
                m = re.match(r"^(min|max|minlen|maxlen)=(-?[0-9]+)$", fl)
                if m:
                    base = parse_type(f.type_word)[0]
                    want = "int" if m.group(1) in ("min", "max") else "string"
                    if base not in ((want, "int64") if want == "int" else (want, "text")):
                        fail(path, f.line, f"{m.group(1)} is for {want} fields")
                    f.bounds[m.group(1)] = int(m.group(2))
                    continue
                if fl not in flags_ok:
                    fail(path, f.line, f"unknown flag {fl!r}")
            if "mandatory" in f.flags and "optional" in f.flags:
                fail(path, f.line, "a field is mandatory or optional, not both")
            check_type(path, s, f, parse_type(f.type_word))
            if f.collection != "kNone" and (f.bind != "kQuery" or
                                            parse_type(f.type_word)[0] != "list"):
                fail(path, f.line, "csv and multi are for list query parameters")
            if f.bind == "kHeaderCollection" and parse_type(f.type_word) != ("map", ("string",)):
                fail(path, f.line, "a header collection is a map<string>")
            if f.bind in ("kPath", "kQuery", "kHeader", "kHeaderCollection") and not f.key:
                fail(path, f.line, "this binding needs a wire name")
            if f.bind == "kPath":
                f.mandatory = True
            if f.bind == "kBinaryBody" and f.type_word != "stream":
                fail(path, f.line, "a binary body is a stream")
            if f.bind == "kPlainTextBody" and f.type_word != "string":
                fail(path, f.line, "a plain-text body is a string")
            if f.bind == "kBody" and f.type_word in s.records and \
                    s.records[f.type_word].kind == "model" and rec.kind != "model":
                f.direct = True  # the body record is embedded, always there
        bodies = [f for f in rec.fields if f.bind in ("kBody", "kBinaryBody", "kPlainTextBody")]
        if len(bodies) > 1:
            fail(path, bodies[1].line, f"{name} has more than one body")
        if rec.kind == "model" and rec.variant_of:
            fam = s.records.get(rec.variant_of)
            if fam is None or fam.kind != "polymorphic":
                fail(path, rec.line, f"{rec.variant_of} is not a polymorphic family")
            if (rec.variant_value, name) not in [(v, r) for v, r, _ in fam.variants]:
                fail(path, rec.line, f"{rec.variant_of} does not list variant {name}")
            for f in rec.fields:
                if f.key == fam.discriminator:
                    fail(path, f.line, "a variant's discriminator is written from its "
                                       "variant-of value, not from a field")
        if rec.kind == "polymorphic":
            values = set()
            for value, vname, line in rec.variants:
                v = s.records.get(vname)
                if v is None or v.kind != "model" or v.variant_of != name:
                    fail(path, line, f"{vname} must be a model with variant-of={name}:{value}")
                if value in values:
                    fail(path, line, f"discriminator value {value} given twice")
                values.add(value)
    for name in s.enum_order:
        line, values = s.enums[name]
        if not values:
            fail(path, line, f"enum {name} has no values")
        consts = [enum_constant(v) for v in values]
        if len(set(consts)) != len(consts) or len(set(v.lower() for v in values)) != len(values):
            fail(path, line, f"enum {name} has values that collide")
    names = set()
    for op in s.operations:
        if op.name in names:
            fail(path, op.line, f"operation {op.name} declared twice")
        names.add(op.name)
        form = op.opts.get("form", "sdk")
        if form not in ("sdk", "results"):
            fail(path, op.line, "form is sdk or results")
        if op.request != "-" and (op.request not in s.records or
                                  s.records[op.request].kind != "request"):
            fail(path, op.line, f"{op.request} is not a request record")
        if form == "sdk":
            if op.response not in s.records or s.records[op.response].kind != "response":
                fail(path, op.line, f"{op.response} is not a response record")
            if op.results:
                fail(path, op.line, "results belong to form=results")
        else:
            if not op.results:
                fail(path, op.line, "the results form lists its results")
            for status, sname, rname, line in op.results:
                if rname != "-" and (rname not in s.records or
                                     s.records[rname].kind != "result-record"):
                    fail(path, line, f"{rname} is not a result-record")
        if op.opts.get("retry", "default") not in ("default", "none"):
            fail(path, op.line, "retry is default or none")
        placeholders = re.findall(r"\{([^{}]+)\}", op.path)
        if op.request != "-":
            req = s.records[op.request]
            path_fields = [f.key for f in req.fields if f.bind == "kPath"]
            for p in placeholders:
                if p not in path_fields:
                    fail(path, op.line, f"no path field of {op.request} fills {{{p}}}")
            if placeholders:
                for k in path_fields:
                    if k not in placeholders:
                        fail(path, op.line, f"path field {k} has no placeholder in {op.path}")
            token = op.opts.get("token")
            if token:
                tf = [f for f in req.fields if f.name == token]
                if not tf or tf[0].bind != "kHeader" or tf[0].type_word != "string":
                    fail(path, op.line, f"retry token {token} must be a string header field")
        elif placeholders:
            fail(path, op.line, "a path with placeholders needs a request record")


def check_type(path, s, f, t):
    if t[0] in ("list", "map"):
        if optional_element(t):
            if f.bind not in ("kNone", "kBody"):
                fail(path, f.line, "optional elements are for JSON fields")
            e = t[1][0]
            # these keep their own absent state (or have none)
            if e in s.enums or e in ("json", "stream") or \
                    (e in s.records and s.records[e].kind == "polymorphic"):
                fail(path, f.line, f"{e} elements cannot be optional")
        check_type(path, s, f, t[1])
        return
    w = t[0]
    if w.endswith("?"):
        fail(path, f.line, "only list and map elements can be optional")
    if w in SCALARS or w in s.enums or w in s.records:
        if w in s.records and s.records[w].kind not in ("model", "polymorphic"):
            fail(path, f.line, f"{w} is not a model")
        return
    fail(path, f.line, f"unknown type {w!r}")


def add_automatic_fields(s):
    for name in s.record_order:
        rec = s.records[name]
        if rec.kind == "polymorphic":
            disc = Field(rec.line, rec.discriminator[:1].upper() + rec.discriminator[1:],
                         rec.discriminator, "kNone", "text", [])
            disc.auto = "discriminator"
            rec.fields.append(disc)
        elif rec.kind == "request":
            md = Field(rec.line, "RequestMetadata", "", "kNone", "metadata", [])
            md.auto = "metadata"
            rec.fields.append(md)
        elif rec.kind == "response":
            raw = Field(rec.line, "RawResponse", "", "kNone", "raw", [])
            raw.auto = "raw"
            rec.fields.insert(0, raw)


class Emitter:
    def __init__(self, s):
        self.s = s
        self.ns = s.namespace
        self.elem_count = 0
        self.pre = []  # element ValueType definitions of the current chunk

    def q(self, name):
        return f"::{self.ns}::{name}"

    def stored(self, t, top, f=None):
        """C++ type of a value; top-level fields may be wrapped in std::optional."""
        w = t[0]
        if w in ("list", "map"):
            inner = self.stored(t[1], False)
            if optional_element(t):
                inner = f"std::optional<{inner}>"
            c = f"std::vector<{inner}>" if w == "list" else f"std::map<std::string, {inner}>"
            return f"std::optional<{c}>" if top else c
        if w in SCALARS:
            _, ct, opt = SCALARS[w]
            return f"std::optional<{ct}>" if top and opt else ct
        if w in self.s.enums:
            return "std::string"
        rec = self.s.records[w]
        if rec.kind == "polymorphic":
            return "::vireth::cloudsdk::common::PolyValue"
        if top and not (f is not None and f.direct):
            return f"std::optional<{self.q(w)}>"
        return self.q(w)

    def value_type(self, t, top, f=None, held=False):
        """A ValueType initializer for a value; `held`: an element stored as
        std::optional (absent when JSON null)."""
        w = t[0]
        opt = f"&kOptionalOps<{self.stored(t, False)}>" if held else "nullptr"
        if w in ("list", "map"):
            inner_c = self.stored(t[1], False)
            elem = self.elem_def(t[1], optional_element(t))
            if optional_element(t):
                inner_c = f"std::optional<{inner_c}>"
            c = f"std::vector<{inner_c}>" if w == "list" else f"std::map<std::string, {inner_c}>"
            if top:
                opt = f"&kOptionalOps<{c}>"
            ops = f"&kListOps<{inner_c}>" if w == "list" else f"&kMapOps<{inner_c}>"
            if w == "list":
                return f"ValueType{{Kind::kList, {opt}, nullptr, nullptr, &{elem}, {ops}, nullptr}}"
            return f"ValueType{{Kind::kMap, {opt}, nullptr, nullptr, &{elem}, nullptr, {ops}}}"
        if w in SCALARS:
            kind, ct, o = SCALARS[w]
            if top and o:
                opt = f"&kOptionalOps<{ct}>"
            return f"ValueType{{Kind::{kind}, {opt}}}"
        if w in self.s.enums:
            return f"ValueType{{Kind::kEnum, nullptr, &k{w}Desc}}"
        rec = self.s.records[w]
        if rec.kind == "polymorphic":
            return f"ValueType{{Kind::kPoly, nullptr, nullptr, &k{w}_desc}}"
        if top and not (f is not None and f.direct):
            opt = f"&kOptionalOps<{self.q(w)}>"
        return f"ValueType{{Kind::kRecord, {opt}, nullptr, &k{w}_desc}}"

    def elem_def(self, t, optional=False):
        init = self.value_type(t, False, held=optional)
        name = f"kElem{self.elem_count}"
        self.elem_count += 1
        self.pre.append(f"constexpr ValueType {name} = {init};")
        return name

    def field_type_init(self, f):
        if f.auto == "metadata":
            return "ValueType{Kind::kMetadata}"
        if f.auto == "raw":
            return "ValueType{Kind::kRawResponse}"
        if f.auto == "discriminator":
            return "ValueType{Kind::kEnum}"
        return self.value_type(parse_type(f.type_word), True, f)

    def field_cpp(self, f):
        if f.auto == "metadata":
            return "::vireth::cloudsdk::common::RequestMetadata"
        if f.auto == "raw":
            return "std::shared_ptr<const ::vireth::cloudsdk::common::HttpResponse>"
        if f.auto == "discriminator":
            return "std::string"
        return self.stored(parse_type(f.type_word), True, f)


def record_deps(s, rec):
    deps = set()

    def walk(t):
        if t[0] in ("list", "map"):
            walk(t[1])
        elif t[0] in s.records and s.records[t[0]].kind == "model":
            deps.add(t[0])

    for f in rec.fields:
        if not f.auto:
            walk(parse_type(f.type_word))
    return deps


def ordered_records(path, s):
    order, state = [], {}

    def visit(name, stack):
        st = state.get(name)
        if st == "done":
            return
        if st == "active":
            fail(path, s.records[name].line,
                 "records refer to each other in a cycle: " + " -> ".join(stack + [name]))
        state[name] = "active"
        for d in sorted(record_deps(s, s.records[name])):
            visit(d, stack + [name])
        state[name] = "done"
        order.append(name)

    for name in s.record_order:
        visit(name, [])
    return order


ROLE = {"model": "kModel", "polymorphic": "kPolyBase", "request": "kRequest",
        "response": "kResponse", "result-record": "kResponse"}


def cstr(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def emit_header(s, schema_name, order):
    e = Emitter(s)
    out = []
    w = out.append
    w("#pragma once")
    w("")
    w(f"// Generated by tools/sdkgen from {schema_name}. Do not edit.")
    w("")
    for inc in ("cstdint", "map", "memory", "optional", "span", "string", "string_view",
                "vector"):
        w(f"#include <{inc}>")
    w("")
    w('#include "cloudsdk/common/descriptor.h"')
    w('#include "cloudsdk/common/http_types.h"')
    w('#include "cloudsdk/common/sdk_values.h"')
    w('#include "common/utils/result.h"')
    w("")
    w(f"namespace {s.namespace} {{")
    w("")
    w(f"inline constexpr std::string_view kServiceName = {cstr(s.service)};")
    w(f"inline constexpr std::string_view kReferenceBase = {cstr(s.reference_base)};")
    w("")
    for name in s.enum_order:
        _, values = s.enums[name]
        w(f"inline constexpr std::string_view k{name}Values[] = {{")
        for v in values:
            w(f"    {cstr(v)},")
        w("};")
        w(f"inline constexpr ::vireth::cloudsdk::common::EnumDesc k{name}Desc{{{cstr(name)}, "
          f"k{name}Values}};")
        w(f"struct {name} {{")
        for v in values:
            w(f"  static constexpr std::string_view {enum_constant(v)} = {cstr(v)};")
        w("};")
        w("")
    for name in order:
        w(f"struct {name};")
    for name in order:
        w(f"extern const ::vireth::cloudsdk::common::RecordDesc k{name}_desc;")
    w("")
    for name in order:
        rec = s.records[name]
        w(f"struct {name} {{")
        for f in rec.fields:
            w(f"  {e.field_cpp(f)} {f.name}{{}};")
        w("")
        w("  static const ::vireth::cloudsdk::common::RecordDesc& Descriptor();")
        w("  std::string String() const;")
        w("  ::vireth::common::utils::Status ValidateEnumValue() const;")
        if rec.kind == "request":
            w("  ::vireth::common::utils::Result<::vireth::cloudsdk::common::HttpRequest> "
              "HTTPRequest(")
            w("      std::string_view method, std::string_view path,")
            w("      const std::map<std::string, std::string>& extra_headers = {}) const;")
            binary = [f for f in rec.fields if f.bind == "kBinaryBody"]
            if binary:
                w("  // The binary body when it can be re-read for a retry, and true.")
                w("  std::pair<std::shared_ptr<::vireth::cloudsdk::common::BodyStream>, bool> "
                  "BinaryRequestBody() const {")
                w(f"    auto& b = {binary[0].name};")
                w("    return {b && b->CanSeek() ? b : nullptr, true};")
                w("  }")
            else:
                w("  std::pair<std::shared_ptr<::vireth::cloudsdk::common::BodyStream>, bool> "
                  "BinaryRequestBody() const {")
                w("    return {nullptr, false};")
                w("  }")
            w("  const std::shared_ptr<const ::vireth::cloudsdk::common::retry::RetryPolicy>& "
              "RetryPolicy() const {")
            w("    return RequestMetadata.RetryPolicy;")
            w("  }")
        if rec.kind == "response":
            w("  const std::shared_ptr<const ::vireth::cloudsdk::common::HttpResponse>& "
              "HTTPResponse() const {")
            w("    return RawResponse;")
            w("  }")
        w("};")
        w("")
    # validation: the JSON keys each record requires, for schemas that mark any
    req = [(n, [f.key for f in s.records[n].fields if f.required]) for n in order]
    if any(keys for _, keys in req):
        w("// JSON keys whose absence fails model validation, per record.")
        w("struct RequiredKeys {")
        w("  const ::vireth::cloudsdk::common::RecordDesc* record;")
        w("  std::span<const std::string_view> keys;")
        w("};")
        for n, keys in req:
            if keys:
                w(f"inline constexpr std::string_view k{n}Required[] = {{"
                  + ", ".join(cstr(k) for k in keys) + "};")
        w("inline constexpr RequiredKeys kRequiredKeys[] = {")
        for n, keys in req:
            if keys:
                w(f"    {{&k{n}_desc, k{n}Required}},")
        w("};")
        w("")
    bounds = [(n, f) for n in order for f in s.records[n].fields if f.bounds]
    if bounds:
        w("// Inclusive bounds that model validation checks (lengths in code points).")
        w("struct FieldBounds {")
        w("  const ::vireth::cloudsdk::common::RecordDesc* record;")
        w("  std::string_view key;")
        w("  std::optional<int64_t> min, max, min_len, max_len;")
        w("};")
        w("inline constexpr FieldBounds kFieldBounds[] = {")
        for n, f in bounds:
            vals = [str(f.bounds[k]) if k in f.bounds else "std::nullopt"
                    for k in ("min", "max", "minlen", "maxlen")]
            w(f"    {{&k{n}_desc, {cstr(f.key)}, " + ", ".join(vals) + "},")
        w("};")
        w("")
    # operations
    w("// Operations in schema order.")
    for op in s.operations:
        if op.results:
            w(f"inline constexpr ::vireth::cloudsdk::common::ResultDesc k{op.name}Results[] = {{")
            for status, sname, rname, _ in op.results:
                rp = "nullptr" if rname == "-" else f"&k{rname}_desc"
                w(f"    {{{status}, {cstr(sname)}, {rp}}},")
            w("};")
    w("inline constexpr ::vireth::cloudsdk::common::OperationDesc kOperations[] = {")
    for op in s.operations:
        req = "nullptr" if op.request == "-" else f"&k{op.request}_desc"
        resp = "nullptr" if op.response == "-" else f"&k{op.response}_desc"
        retry = "kNone" if op.opts.get("retry") == "none" else "kDefault"
        form = "kResults" if op.opts.get("form") == "results" else "kSdk"
        results = f"k{op.name}Results" if op.results else "{}"
        w("    {" + ", ".join([
            cstr(op.name), cstr(op.method), cstr(op.path), req, resp,
            f"::vireth::cloudsdk::common::RetryDefault::{retry}",
            cstr(op.opts.get("token", "")), cstr(op.opts.get("ref", "")),
            "true" if op.opts.get("polymorphic") else "false",
            "true" if op.opts.get("keep-body") else "false",
            f"::vireth::cloudsdk::common::OperationForm::{form}", results]) + "},")
    if not s.operations:
        w("    {},")
    w("};")
    for i, op in enumerate(s.operations):
        w(f"inline constexpr const ::vireth::cloudsdk::common::OperationDesc& k{op.name}Op = "
          f"kOperations[{i}];")
    w("")
    w(f"}}  // namespace {s.namespace}")
    return "\n".join(out) + "\n"


def emit_chunk(s, header_include, names):
    e = Emitter(s)
    body = []
    w = body.append
    for name in names:
        rec = s.records[name]
        e.pre = []
        fields = []
        for f in rec.fields:
            vt = e.field_type_init(f)
            fields.append(
                f"    {{{cstr(f.name)}, {cstr(f.key)}, Bind::{f.bind}, {vt},\n"
                f"     [](void* r) -> void* {{ return &static_cast<{name}*>(r)->{f.name}; }},\n"
                f"     {str(f.mandatory).lower()}, {str(f.omit_empty).lower()}, "
                f"{str(f.secret).lower()}, Collection::{f.collection}}},")
        body.extend(e.pre)
        w(f"constexpr FieldDesc k{name}_fields[] = {{")
        body.extend(fields)
        w("};")
        variants = "{}"
        if rec.kind == "polymorphic":
            w(f"constexpr VariantDesc k{name}_variants[] = {{")
            for value, vname, _ in rec.variants:
                w(f"    {{{cstr(value)}, &k{vname}_desc}},")
            if not rec.variants:
                w("    {\"\", nullptr},")
            w("};")
            variants = f"k{name}_variants" if rec.variants else "{}"
        role = ROLE[rec.kind]
        disc_key, disc_value, family = '""', '""', "nullptr"
        if rec.kind == "polymorphic":
            disc_key = cstr(rec.discriminator)
        if rec.variant_of:
            role = "kVariant"
            disc_key = cstr(s.records[rec.variant_of].discriminator)
            disc_value = cstr(rec.variant_value)
            family = f"&k{rec.variant_of}_desc"
        has_poly = any(not f.auto and uses_poly(s, parse_type(f.type_word)) for f in rec.fields)
        w("}  // namespace")
        w(f"const RecordDesc k{name}_desc = {{{cstr(name)}, RecordRole::{role}, k{name}_fields,")
        w(f"    kMake<{name}>, kDestroy<{name}>, kClone<{name}>, kReset<{name}>,")
        w(f"    {disc_key}, {disc_value}, {family}, {variants}, {str(has_poly).lower()}}};")
        w(f"const RecordDesc& {name}::Descriptor() {{ return k{name}_desc; }}")
        w(f"std::string {name}::String() const {{ return TextForm(k{name}_desc, this); }}")
        w(f"Status {name}::ValidateEnumValue() const {{ return ValidateEnums(k{name}_desc, this); }}")
        if rec.kind == "request":
            w(f"Result<HttpRequest> {name}::HTTPRequest(std::string_view method, std::string_view path,")
            w("                                 const std::map<std::string, std::string>& extra) const {")
            w(f"  return BuildRequest(k{name}_desc, this, method, path, extra);")
            w("}")
        w("namespace {")
        w("")
    out = []
    o = out.append
    o("// Generated by tools/sdkgen. Do not edit.")
    o("")
    o(f'#include "{header_include}"')
    o("")
    o('#include "cloudsdk/common/binding.h"')
    o("")
    o(f"namespace {s.namespace} {{")
    o("")
    o("using ::vireth::cloudsdk::common::Bind;")
    o("using ::vireth::cloudsdk::common::Collection;")
    o("using ::vireth::cloudsdk::common::FieldDesc;")
    o("using ::vireth::cloudsdk::common::HttpRequest;")
    o("using ::vireth::cloudsdk::common::Kind;")
    o("using ::vireth::cloudsdk::common::RecordDesc;")
    o("using ::vireth::cloudsdk::common::RecordRole;")
    o("using ::vireth::cloudsdk::common::ValueType;")
    o("using ::vireth::cloudsdk::common::VariantDesc;")
    o("using ::vireth::cloudsdk::common::kClone;")
    o("using ::vireth::cloudsdk::common::kDestroy;")
    o("using ::vireth::cloudsdk::common::kListOps;")
    o("using ::vireth::cloudsdk::common::kMake;")
    o("using ::vireth::cloudsdk::common::kMapOps;")
    o("using ::vireth::cloudsdk::common::kOptionalOps;")
    o("using ::vireth::cloudsdk::common::kReset;")
    o("using ::vireth::common::utils::Result;")
    o("using ::vireth::common::utils::Status;")
    o("")
    o("namespace {")
    o("")
    out.extend(body)
    o("}  // namespace")
    o("")
    o(f"}}  // namespace {s.namespace}")
    return "\n".join(out) + "\n"


def uses_poly(s, t):
    if t[0] in ("list", "map"):
        return uses_poly(s, t[1])
    return t[0] in s.records and s.records[t[0]].kind == "polymorphic"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--schema", required=True)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--include-dir", default="", help="include path of the output directory")
    ap.add_argument("--chunks", type=int, default=1)
    ap.add_argument("--check", action="store_true", help="only parse and validate")
    args = ap.parse_args(argv)
    with open(args.schema, encoding="utf-8") as f:
        text = f.read()
    try:
        s = parse(args.schema, text)
        validate(args.schema, s)
        add_automatic_fields(s)
        order = ordered_records(args.schema, s)
    except SchemaError as err:
        print(f"sdkgen: {err}", file=sys.stderr)
        return 1
    if args.check:
        return 0
    base = os.path.splitext(os.path.basename(args.schema))[0]
    os.makedirs(args.out_dir, exist_ok=True)
    header_include = f"{args.include_dir}/{base}.h" if args.include_dir else f"{base}.h"
    write_if_changed(os.path.join(args.out_dir, f"{base}.h"),
                     emit_header(s, os.path.basename(args.schema), order))
    chunks = max(1, args.chunks)
    for i in range(chunks):
        names = order[i::chunks]
        write_if_changed(os.path.join(args.out_dir, f"{base}_{i}.cc"),
                         emit_chunk(s, header_include, names))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
