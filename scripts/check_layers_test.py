#!/usr/bin/env python3
"""Tests of scripts/check-layers on a small tree of a few packages and its table of arrows."""

import importlib.machinery
import importlib.util
import os
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("check_layers", os.path.join(HERE, "check-layers"))
_spec = importlib.util.spec_from_loader("check_layers", _loader)
check_layers = importlib.util.module_from_spec(_spec)
_loader.exec_module(check_layers)

CMAKE = {
    "internal/low/CMakeLists.txt": "vintrel_package_dir(low DEPS vintrel::base)",
    "internal/high/CMakeLists.txt": textwrap.dedent("""\
        # A comment naming vintrel::nothing(
        vintrel_package_dir(high
          DEPS vintrel::low
          TEST_DEPS vintrel::mid)
        foreach(t one two)
          add_executable(high-${t} tool/${t}_main.cpp)
          target_link_libraries(high-${t} PRIVATE vintrel::high)
        endforeach()
        """),
    "internal/mid/CMakeLists.txt": "vintrel_package(mid)",
    "internal/base/CMakeLists.txt": "vintrel_package_dir(base DEPS fmt::fmt)",
}
TABLE = textwrap.dedent("""\
    # The bottom.
    base:

    # Above it; the tests of high link mid too.
    low: base
    mid:
    high: low
      programs: mid
    """)
FILES = {
    "scripts/layers.txt": TABLE,
    "internal/base/text.h": "",
    "internal/base/text.cpp": '#include "base/text.h"\n',
    "internal/low/low.h": '#include "base/text.h"\n',
    "internal/low/low.cpp": '#include "low/low.h"\n',
    "internal/low/low_linux.cpp": '#include "low/low.h"\n',
    "internal/mid/mid.h": "",
    "internal/high/high.h": '#include "low/low.h"\n',
    "internal/high/high.cpp": '#include "high/high.h"\n#include "base/text.h"\n',
    "internal/high/high_test.cpp": '#include "high/high.h"\n#include "mid/mid.h"\n',
    "internal/high/tool/one_main.cpp": '#include "high/high.h"\n',
    "internal/high/tool/two_main.cpp": '#include "high/high.h"\n',
}


class CheckLayersTest(unittest.TestCase):
    def tree(self, extra):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        for path, text in {**CMAKE, **FILES, **extra}.items():
            full = os.path.join(d.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return d.name

    def test_includes(self):
        cases = [
            ("declared and reached through a dependency", {}, []),
            ("a library includes the package above it",
             {"internal/low/low_linux.cpp": '#include "low/low.h"\n#include "high/high.h"\n'},
             ["internal/low/low_linux.cpp:2: includes high/high.h (target vintrel_high), which vintrel_low does not "
              "depend on"]),
            ("a header includes what only the tests link",
             {"internal/high/high.h": '#include "mid/mid.h"\n'},
             ["internal/high/high.h:1: includes mid/mid.h (target vintrel_mid), which vintrel_high does not depend on"]),
            ("a program of a foreach loop includes what it does not link",
             {"internal/high/tool/two_main.cpp": '#include "mid/mid.h"\n'},
             ["internal/high/tool/two_main.cpp:1: includes mid/mid.h (target vintrel_mid), which high-two does not "
              "depend on"]),
            ("system and missing headers are not packages",
             {"internal/low/low.cpp": '#include <vector>\n#include "gen/made_by_cmake.h"\n'}, []),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                self.assertEqual(check_layers.check(self.tree(extra)), want)

    def test_table(self):
        no_arrow = "but scripts/layers.txt allows no arrow"
        cases = [
            ("today's shape", {}, []),
            ("a dependency the table reaches through another",
             {"internal/high/CMakeLists.txt": "vintrel_package_dir(high DEPS vintrel::low vintrel::base TEST_DEPS vintrel::mid)"}, []),
            ("a low package made to depend on one above it, with the include",
             {"internal/low/CMakeLists.txt": "vintrel_package_dir(low DEPS vintrel::base vintrel::high)",
              "internal/low/low_linux.cpp": '#include "low/low.h"\n#include "high/high.h"\n'},
             [f"internal/low/CMakeLists.txt: vintrel_low depends on vintrel_high, {no_arrow} low -> high"]),
            ("a library links what only its programs may",
             {"internal/high/CMakeLists.txt": "vintrel_package_dir(high DEPS vintrel::low vintrel::mid)"},
             [f"internal/high/CMakeLists.txt: vintrel_high depends on vintrel_mid, {no_arrow} high -> mid"]),
            ("a package missing from the table",
             {"internal/extra/CMakeLists.txt": "vintrel_package_dir(extra DEPS vintrel::base)",
              "internal/extra/extra.cpp": '#include "base/text.h"\n'},
             ["internal/extra/CMakeLists.txt: vintrel_extra has no row in scripts/layers.txt: add "
              "`extra: <the packages it may depend on>` to the layer it belongs to"]),
            ("an arrow that runs up the table",
             {"scripts/layers.txt": TABLE.replace("low: base", "low: base high")},
             ["scripts/layers.txt:5: low -> high runs up: high's row (line 7) stands below it, and rows go lowest "
              "layer first"]),
            ("a row of a package the tree lacks",
             {"scripts/layers.txt": TABLE + "gone: base\n"},
             ["scripts/layers.txt:9: gone is no library of the tree: drop its row"]),
            ("a header of a folder no package owns",
             {"internal/stray/stray.h": '#include "base/text.h"\n'},
             ["internal/stray/stray.h: no target builds it and nothing places it: add a rule "
              "`internal/stray/ = <package>` to scripts/layers.txt"]),
            ("a header of a folder of two libraries",
             {"internal/low/CMakeLists.txt": "vintrel_package_dir(low DEPS vintrel::base)\n"
                                             "vintrel_package(lower SOURCES lower.cpp DEPS vintrel::base)",
              "internal/low/lower.cpp": "", "internal/low/shared.h": "",
              "scripts/layers.txt": TABLE.replace("low: base", "lower: base\nlow: base")},
             ["internal/low/shared.h: no target builds it and nothing places it: add a rule "
              "`internal/low/ = <package>` to scripts/layers.txt"]),
            ("a rule gives such a header to its folder's library, whose dependencies it then keeps to",
             {"internal/low/CMakeLists.txt": "vintrel_package_dir(low DEPS vintrel::base)\n"
                                             "vintrel_package(lower SOURCES lower.cpp DEPS vintrel::base)",
              "internal/low/lower.cpp": "", "internal/low/shared.h": '#include "mid/mid.h"\n',
              "scripts/layers.txt": TABLE.replace("low: base\nmid:", "mid:\nlower: base\nlow: base mid")
                                    + "internal/low/ = low\n"},
             ["internal/low/shared.h:1: includes mid/mid.h (target vintrel_mid), which vintrel_low does not depend "
              "on"]),
            ("a test header the rule gives to that folder keeps to the library's tests' dependencies",
             {"internal/low/CMakeLists.txt": "vintrel_package_dir(low DEPS vintrel::base TEST_DEPS vintrel::mid)\n"
                                             "vintrel_package(lower SOURCES lower.cpp DEPS vintrel::base)",
              "internal/low/lower.cpp": "", "internal/low/shared_test.h": '#include "mid/mid.h"\n',
              "scripts/layers.txt": TABLE.replace("low: base\nmid:", "mid:\nlower: base\nlow: base\n  programs: mid")
                                    + "internal/low/ = low\n"},
             []),
            ("a rule places such a header",
             {"internal/stray/stray.h": '#include "base/text.h"\n',
              "scripts/layers.txt": TABLE + "internal/stray/ = low\n"}, []),
            ("a header placed by its folder includes a package above its own",
             {"internal/low/tool/util.h": '#include "base/text.h"\n#include "high/high.h"\n'},
             [f"internal/low/tool/util.h:2: includes high/high.h (package high), {no_arrow} low -> high"]),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                self.assertEqual(check_layers.check(self.tree(extra)), want)


if __name__ == "__main__":
    unittest.main()
