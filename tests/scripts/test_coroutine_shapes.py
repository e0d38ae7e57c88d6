"""Runs scripts/check-coroutine-shapes.py over coroutine_shapes.fixture and
checks that it names exactly the lines marked `// expect: <shape>` there,
with that shape, skips the reviewed lines, and that its exit status says
whether an unreviewed hit was found."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-coroutine-shapes.py")
FIXTURE = os.path.join(HERE, "coroutine_shapes.fixture")
HIT = re.compile(r"^(.*):(\d+): (conditional|temporary|lambda): (.*)$")


def check(*args):
    run = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=60)
    hits = []
    for line in run.stdout.splitlines():
        m = HIT.match(line)
        if not m:
            raise AssertionError(f"unexpected output line: {line!r}")
        hits.append((int(m.group(2)), m.group(3), m.group(4).endswith("(reviewed)")))
    return run.returncode, hits, run.stderr


class CoroutineShapes(unittest.TestCase):
    def test_names_exactly_the_marked_lines(self):
        expected = set()
        with open(FIXTURE) as f:
            for n, line in enumerate(f, 1):
                m = re.search(r"// expect: (conditional|temporary|lambda)\b", line)
                if m:
                    expected.add((n, m.group(1)))
        code, hits, stderr = check(FIXTURE)
        self.assertEqual(code, 1)
        self.assertIn(f"{len(expected)} coroutine shape(s)", stderr)
        self.assertEqual(sorted((n, shape) for n, shape, _ in hits), sorted(expected))

    def test_lists_reviewed_lines_on_request(self):
        # The marker stands at the end of the line it covers, or alone on
        # the line above it.
        marked = []
        with open(FIXTURE) as f:
            for n, line in enumerate(f, 1):
                if "// coroutine-shape: reviewed" in line:
                    marked.append(n + 1 if line.lstrip().startswith("//") else n)
        self.assertEqual(len(marked), 2)
        _, hits, _ = check("--list", FIXTURE)
        self.assertEqual([n for n, _, reviewed in hits if reviewed], marked)

    def test_clean_file_passes(self):
        with tempfile.NamedTemporaryFile("w", suffix=".cpp") as f:
            f.write("awaitable<void> ok() {\n"
                    "  auto op = make(std::move(x));\n"
                    "  co_await std::move(op);\n"
                    "  co_await send(make());  // coroutine-shape: reviewed returns a view\n"
                    "}\n")
            f.flush()
            self.assertEqual(check(f.name), (0, [], ""))


if __name__ == "__main__":
    unittest.main()
