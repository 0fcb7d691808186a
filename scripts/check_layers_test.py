#!/usr/bin/env python3
"""Tests of scripts/check-layers on a small tree of two packages."""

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
FILES = {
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


if __name__ == "__main__":
    unittest.main()
