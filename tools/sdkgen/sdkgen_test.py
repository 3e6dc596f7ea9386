#!/usr/bin/env python3
"""Checks that the generator refuses schemas it cannot turn into sound code."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "sdkgen.py")
SAMPLE = os.path.join(HERE, "..", "..", "cloudsdk", "common", "testdata", "sample.schema")

HEAD = "service S\nnamespace a::b\n"


def run(text, *extra):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "x.schema")
        with open(path, "w") as f:
            f.write(text)
        p = subprocess.run([sys.executable, TOOL, "--schema", path, "--out-dir", d, *extra],
                           capture_output=True, text=True)
        outputs = sorted(os.listdir(d))
        return p.returncode, p.stderr, outputs


class SchemaChecks(unittest.TestCase):
    def test_sample_is_valid(self):
        with open(SAMPLE) as f:
            code, err, _ = run(f.read(), "--check")
        self.assertEqual(code, 0, err)

    def test_chunks_are_all_written(self):
        code, err, outputs = run(HEAD + "model M\n  A a string optional\n", "--chunks", "3")
        self.assertEqual(code, 0, err)
        self.assertEqual(outputs, ["x.h", "x.schema", "x_0.cc", "x_1.cc", "x_2.cc"])

    def test_required_keys_table_only_when_marked(self):
        def header(text):
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "x.schema")
                with open(path, "w") as f:
                    f.write(text)
                p = subprocess.run([sys.executable, TOOL, "--schema", path, "--out-dir", d],
                                   capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(os.path.join(d, "x.h")) as f:
                    return f.read()
        h = header(HEAD + "model M\n  A a string mandatory required\n  B b list<string> optional"
                   " required\n  C c string optional\n")
        self.assertIn('kMRequired[] = {"a", "b"}', h)
        self.assertIn("{&kM_desc, kMRequired}", h)
        self.assertNotIn("kRequiredKeys", header(HEAD + "model M\n  A a string mandatory\n"))
        h = header(HEAD + "model M\n  A a int optional min=300 max=604800\n"
                   "  B b string optional minlen=1\n")
        self.assertIn('{&kM_desc, "a", 300, 604800, std::nullopt, std::nullopt}', h)
        self.assertIn('{&kM_desc, "b", std::nullopt, std::nullopt, 1, std::nullopt}', h)

    def test_optional_elements_are_held_as_optional(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x.schema")
            with open(path, "w") as f:
                f.write(HEAD + "model T\n  K k string optional\nmodel M\n"
                        "  A a map<map<string>?> optional required\n"
                        "  B b list<T?> optional\n  C c map<list<int>> optional\n")
            p = subprocess.run([sys.executable, TOOL, "--schema", path, "--out-dir", d],
                               capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(os.path.join(d, "x.h")) as f:
                h = f.read()
            with open(os.path.join(d, "x_0.cc")) as f:
                cc = f.read()
        self.assertIn("std::optional<std::map<std::string, "
                      "std::optional<std::map<std::string, std::string>>>> A{};", h)
        self.assertIn("std::optional<std::vector<std::optional<::a::b::T>>> B{};", h)
        self.assertIn("std::optional<std::map<std::string, std::vector<int64_t>>> C{};", h)
        # the element's own ValueType carries the optional ops; plain elements do not
        self.assertIn("ValueType{Kind::kMap, &kOptionalOps<std::map<std::string, std::string>>,",
                      cc)
        self.assertIn("ValueType{Kind::kRecord, &kOptionalOps<::a::b::T>, nullptr, &kT_desc}", cc)
        self.assertIn("&kMapOps<std::optional<std::map<std::string, std::string>>>", cc)
        self.assertIn("&kListOps<std::optional<::a::b::T>>", cc)
        self.assertIn("ValueType{Kind::kList, nullptr, nullptr, nullptr,", cc)

    def test_refusals(self):
        cases = {
            "unknown type": "model M\n  A a strang optional\n",
            "declared twice": "model M\n  A a string optional\nmodel M\n  B b string optional\n",
            "declared twice in M": "model M\n  A a string optional\n  A b string optional\n",
            "unknown flag": "model M\n  A a string optional sometimes\n",
            "csv and multi": "request R\n  A query a string optional csv\n",
            "header collection": "request R\n  A header-collection p- list<string> optional\n",
            "more than one body": "model M\n  A a string optional\nrequest R\n"
                                  "  A body - M\n  B body - M\n",
            "no path field": "request R\n  A path a string\nresponse P\n"
                             "operation Op GET /x/{b} R P\n",
            "has no placeholder": "request R\n  A path a string\n  B path b string\n"
                                  "response P\noperation Op GET /x/{a} R P\n",
            "is not a response": "request R\n  A path a string\noperation Op GET /x/{a} R R\n",
            "retry token": "request R\n  A query a string optional\nresponse P\n"
                           "operation Op GET /x R P token=A\n",
            "does not list variant": "polymorphic P discriminator=kind\n"
                                     "model V variant-of=P:v\n  A a string optional\n",
            "not from a field": "polymorphic P discriminator=kind\n  variant v V\n"
                                "model V variant-of=P:v\n  Kind kind string optional\n",
            "collide": "enum E\n  A_B\n  a_b\n",
            "cycle": "model A\n  B b B optional\nmodel B\n  A a A optional\n",
            "min is for int fields": "model M\n  A a string optional min=1\n",
            "only list and map elements": "model M\n  A a string? optional\n",
            "optional elements are for JSON": "request R\n  A query a list<string?> optional"
                                              " csv\n",
            "E elements cannot be optional": "enum E\n  X\nmodel M\n  A a list<E?> optional\n",
            "json elements cannot be optional": "model M\n  A a map<json?> optional\n",
            "P elements cannot be optional": "polymorphic P discriminator=kind\n"
                                             "model M\n  A a list<P?> optional\n",
            "unknown type 'strang'": "model M\n  A a map<strang?> optional\n",
            "results belong": "request R\n  A query a string optional\nresponse P\n"
                              "operation Op GET /x R P\n  result 200 OK -\n",
        }
        for want, body in cases.items():
            code, err, _ = run(HEAD + body, "--check")
            self.assertEqual(code, 1, want)
            self.assertIn(want, err, f"{want}: {err}")


if __name__ == "__main__":
    unittest.main()
