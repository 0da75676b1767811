#!/usr/bin/env python3
"""Tests of run_doc_blocks.py on small pages of their own.

Usage: test_run_doc_blocks.py [--library libmerlox.so] [--cc CC]
           [--csharp-assembly MerloxCards.dll --mcs MCS --mono MONO] [unittest options]
Without --library, the C cases are skipped; without --csharp-assembly, the C# ones.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path
from typing import List, Optional, Tuple

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import run_doc_blocks as runner  # noqa: E402

SOURCE_DIR = HERE.parent.parent
OPTIONS = argparse.Namespace(library=None, cc="cc", csharp_assembly=None, mcs=None, mono=None)


def running(pid: int) -> bool:
    """Whether the process runs: a zombie nobody reaped has ended."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def page(text: str) -> str:
    return textwrap.dedent(text).lstrip("\n")


class PageTest(unittest.TestCase):
    """Runs the runner as ctest does, on a page written to a temporary directory."""

    def setUp(self) -> None:
        self._directory = tempfile.TemporaryDirectory(prefix="doc-runner-test-")
        self.directory = Path(self._directory.name)
        self.addCleanup(self._directory.cleanup)

    def write(self, text: str, name: str = "page.md") -> Path:
        path = self.directory / name
        path.write_text(page(text), encoding="utf-8")
        return path

    def run_runner(self, text: str, *arguments: str, env: Optional[dict] = None
                   ) -> Tuple[int, str]:
        path = self.write(text)
        command = [sys.executable, str(HERE / "run_doc_blocks.py"),
                   "--source-dir", str(self.directory), "--cc", OPTIONS.cc,
                   "--include-dir", str(SOURCE_DIR / "include")]
        if OPTIONS.library:
            command += ["--library", OPTIONS.library]
        if OPTIONS.csharp_assembly:
            command += ["--csharp-assembly", OPTIONS.csharp_assembly,
                        "--mcs", OPTIONS.mcs, "--mono", OPTIONS.mono]
        command += list(arguments) + [str(path)]
        result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                                env=env)
        return result.returncode, result.stdout + result.stderr

    def assertPasses(self, text: str, *arguments: str, env: Optional[dict] = None) -> str:
        code, output = self.run_runner(text, *arguments, env=env)
        self.assertEqual(code, 0, output)
        self.assertNotIn("FAIL", output)
        return output

    def assertFails(self, text: str, *arguments: str) -> str:
        code, output = self.run_runner(text, *arguments)
        self.assertEqual(code, 1, output)
        return output


class MatchingTest(unittest.TestCase):
    def test_lines_match(self) -> None:
        cases: List[Tuple[str, List[str], List[str], bool]] = [
            ("same lines", ["a", "b"], ["a", "b"], True),
            ("a line differs", ["a", "b"], ["a", "c"], False),
            ("an extra line", ["a"], ["a", "b"], False),
            ("a missing line", ["a", "b"], ["a"], False),
            ("trailing spaces and blank lines", ["a  ", ""], ["a", "", ""], True),
            ("... for no line", ["a", "...", "b"], ["a", "b"], True),
            ("... for many lines", ["a", "...", "b"], ["a", "x", "y", "b"], True),
            ("... at the end", ["a", "..."], ["a", "x", "y"], True),
            ("... does not skip a wrong last line", ["a", "...", "b"], ["a", "x", "c"], False),
            ("... inside a line is text", ["a ..."], ["a b"], False),
            ("another timestamp", ["2026-12-11T13:15:42.502Z card 0"],
             ["2031-01-02T03:04:05.006Z card 0"], True),
            ("a timestamp without fraction", ["at 2026-12-11T13:15:42Z"],
             ["at 2027-01-01T00:00:00Z"], True),
            ("text where a timestamp stands", ["2026-12-11T13:15:42.502Z card 0"],
             ["yesterday card 0"], False),
            ("the text around a timestamp still counts", ["2026-12-11T13:15:42.502Z card 0"],
             ["2026-12-11T13:15:42.502Z card 1"], False),
            ("other characters are not patterns", ["(+9.24 s) a.b*"], ["(+9x24 s) aXb"], False),
            ("^C typed into the terminal", ["^C2026-12-11T13:15:45.925Z done"],
             ["^C2026-12-11T13:16:00.000Z done"], True),
        ]
        for name, expected, actual, matches in cases:
            with self.subTest(name):
                self.assertEqual(runner.lines_match(expected, actual), matches)


class MarkupTest(PageTest):
    def blocks(self, text: str) -> List[runner.Example]:
        return runner.group_examples(runner.find_blocks(self.write(text), "page.md"))

    def test_finds_only_marked_blocks_with_their_lines(self) -> None:
        examples = self.blocks("""
            # Page

            ```python
            unmarked = True
            ```

            <!-- doc-test -->
            ```python
            first = 1
            ```

            Prose between the parts.

            <!-- doc-test -->
            ```sh
            $ true
            ```

            <!-- doc-test: continue -->
            ~~~~python
            second = first + 1
            ~~~~

            1. In a list:

               <!-- doc-test -->
               ```c
               int main(void) { return 0; }
               ```
            """)
        summary = [(e.language, [p.line for p in e.parts], e.code()) for e in examples]
        self.assertEqual(summary, [
            ("python", [8, 20], ["first = 1", "second = first + 1"]),
            ("sh", [15], ["$ true"]),
            ("c", [27], ["int main(void) { return 0; }"]),
        ])

    def test_markup_mistakes_are_errors(self) -> None:
        cases = [
            ("a marker with a blank line before its fence",
             "<!-- doc-test -->\n\n```sh\n$ true\n```\n", "is not right before a code fence"),
            ("a misspelt marker", "<!-- doc-test: contineu -->\n```sh\n$ true\n```\n",
             "unknown marker"),
            ("a continue with nothing to continue",
             "<!-- doc-test -->\n```sh\n$ true\n```\n"
             "<!-- doc-test: continue -->\n```python\npass\n```\n",
             "continues no earlier marked python block"),
            ("a block never closed", "<!-- doc-test -->\n```sh\n$ true\n", "never closed"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                output = self.assertFails(text)
                self.assertIn(message, output)
                self.assertIn("page.md:", output)


class RunnerTest(PageTest):
    def test_unmarked_blocks_do_not_run(self) -> None:
        output = self.assertPasses("""
            ```python
            raise SystemExit(1)
            ```

            ```sh
            $ echo something else
            nothing
            ```

            <!-- doc-test -->
            ```python
            print("ran")
            ```
            """)
        self.assertIn("PASS page.md:11 python", output)
        self.assertNotIn("page.md:1 ", output)

    def test_different_output_fails_with_its_place(self) -> None:
        output = self.assertFails("""
            # Title

            <!-- doc-test -->
            ```console
            $ echo one
            one
            $ printf 'two\\nthree\\n'
            two
            four
            ```

            <!-- doc-test -->
            ```sh
            $ echo fine
            fine
            ```
            """)
        self.assertIn("FAIL page.md:4 console", output)
        self.assertIn("line 7:", output)  # the command whose output differs
        self.assertIn("-four", output)
        self.assertIn("+three", output)
        self.assertIn("PASS page.md:13 sh", output)

    def test_a_failing_program_fails_with_its_output(self) -> None:
        output = self.assertFails("""
            <!-- doc-test -->
            ```python
            import sys
            print("about to fail")
            sys.exit(3)
            ```
            """)
        self.assertIn("FAIL page.md:2 python", output)
        self.assertIn("exited with 3", output)
        self.assertIn("about to fail", output)

    def test_hanging_blocks_time_out(self) -> None:
        cases = [
            ("python", "<!-- doc-test -->\n```python\nimport time\ntime.sleep(60)\n```\n"),
            ("sh", "<!-- doc-test -->\n```sh\n$ sleep 60\n```\n"),
            ("Ctrl+C the program ignores",
             "<!-- doc-test -->\n```sh\n$ trap '' INT; echo started; sleep 60\nstarted\n^C\n```\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                started = time.monotonic()
                output = self.assertFails(text, "--timeout", "1")
                self.assertIn("FAIL page.md:2", output)
                self.assertIn("did not end within 1 s", output)
                self.assertLess(time.monotonic() - started, 50, "the sleep was not cut short")

    def test_continue_joins_blocks_into_one_program_and_one_session(self) -> None:
        output = self.assertPasses("""
            <!-- doc-test -->
            ```python
            numbers = [1, 2]
            ```

            <!-- doc-test -->
            ```sh
            $ export GREETING=hello; cd sub 2>/dev/null || mkdir sub && cd sub
            $ LOCAL=kept
            ```

            Prose.

            <!-- doc-test: continue -->
            ```python
            assert sum(numbers) == 3
            ```

            <!-- doc-test: continue -->
            ```sh
            $ echo "$GREETING $LOCAL ${PWD##*/}"
            hello kept sub
            ```
            """)
        self.assertIn("PASS page.md:2 (continued at 15) python", output)
        self.assertIn("PASS page.md:7 (continued at 20) sh", output)

    def test_each_example_in_a_fresh_directory_and_environment(self) -> None:
        env = dict(os.environ, MERLOX_SIMULATOR="shared-name", MERLOX_LIBRARY="/nowhere")
        self.assertPasses("""
            <!-- doc-test -->
            ```python
            import os
            assert os.listdir(".") == ["example.py"], os.listdir(".")
            assert os.environ["MERLOX_SIMULATOR"] == "1"
            assert "MERLOX_LIBRARY" not in os.environ
            open("left-behind", "w").close()
            ```

            <!-- doc-test -->
            ```sh
            $ ls; echo "${MERLOX_SIMULATOR-unset}"
            unset
            $ export MERLOX_SIMULATOR=1
            $ echo "$MERLOX_SIMULATOR"
            1
            ```
            """, env=env)

    def test_output_is_ordered_as_on_a_terminal(self) -> None:
        # Through a pipe, the buffered stdout would come after stderr.
        self.assertPasses("""
            <!-- doc-test -->
            ```sh
            $ python3 -c 'import sys; print("first"); sys.stderr.write("second\\n"); print("third")'
            first
            second
            third
            ```
            """)

    def test_ctrl_c_is_typed_once_the_output_before_it_appeared(self) -> None:
        # The program says whether Ctrl+C came at least a second after it started.
        program = """
            $ python3 -c 'import time
            > start = time.monotonic()
            > try:
            >     print("{first}", flush=True)
            >     time.sleep(60)
            > except KeyboardInterrupt:
            >     late = time.monotonic() - start >= 1
            >     print("{last}", "late" if late else "at once")'
            {first}
            ^C{last} {when}
            $ echo next
            next
            """
        cases = [
            ("at once without timestamps", "waiting", "interrupted", "at once"),
            ("as long after as the timestamps are apart",
             "2026-12-11T12:30:00.000Z waiting", "2026-12-11T12:30:01.000Z interrupted", "late"),
        ]
        for name, first, last, when in cases:
            with self.subTest(name):
                transcript = program.format(first=first, last=last, when=when)
                self.assertPasses("<!-- doc-test -->\n```sh\n" + page(transcript) + "```\n")

    def test_background_command_runs_until_the_block_ends(self) -> None:
        pid_file = self.directory / "pid"
        output = self.assertPasses(f"""
            <!-- doc-test -->
            ```sh
            $ (echo $BASHPID > {pid_file}; sleep 0.5; echo ready; exec sleep 60) &
            ready
            $ kill -0 "$(cat {pid_file})" && echo running
            running
            ```
            """)
        self.assertIn("PASS", output)
        self.assertFalse(running(int(pid_file.read_text())), "the background command still runs")

    def test_stopping_the_runner_ends_the_programs_of_its_block(self) -> None:
        pids = [self.directory / "background", self.directory / "foreground"]
        path = self.write(f"""
            <!-- doc-test -->
            ```sh
            $ (echo $BASHPID > {pids[0]}; echo ready; exec sleep 300) &
            ready
            $ (echo $BASHPID > {pids[1]}; exec sleep 300)
            ```
            """)
        process = subprocess.Popen(
            [sys.executable, str(HERE / "run_doc_blocks.py"), "--source-dir",
             str(self.directory), str(path)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not all(p.exists() and p.read_text().strip() for p in pids):
            self.assertLess(time.monotonic(), deadline, "the block's commands never started")
            time.sleep(0.05)
        process.terminate()  # as ctest does when it gives up on a run
        process.communicate(timeout=30)
        for pid in pids:
            self.assertFalse(running(int(pid.read_text())), f"{pid.name} command still runs")

    def test_background_command_whose_output_never_comes_fails(self) -> None:
        output = self.assertFails("""
            <!-- doc-test -->
            ```sh
            $ echo not ready; sleep 60 &
            ready
            ```
            """, "--timeout", "1")
        self.assertIn("+not ready", output)

    def test_only_runs_the_block_at_a_line(self) -> None:
        text = """
            <!-- doc-test -->
            ```python
            raise SystemExit(1)
            ```

            <!-- doc-test -->
            ```python
            pass
            ```

            <!-- doc-test: continue -->
            ```python
            print("part two")
            ```
            """
        for line in ("6", "7", "12", "14"):
            with self.subTest(line=line):
                output = self.assertPasses(text, "--only", f"page.md:{line}")
                self.assertIn("PASS page.md:7 (continued at 12) python", output)
                self.assertNotIn("page.md:2", output)
        output = self.assertFails(text, "--only", "page.md:5")
        self.assertIn("page.md:5: no marked block there", output)

    def test_a_language_without_a_runner_fails(self) -> None:
        output = self.assertFails("<!-- doc-test -->\n```cpp\nint main() {}\n```\n")
        self.assertIn("no way to run a block of language 'cpp'", output)


class CTest(PageTest):
    def setUp(self) -> None:
        super().setUp()
        if not OPTIONS.library:
            self.skipTest("needs --library")

    def test_c_block_links_with_the_library_and_its_simulator(self) -> None:
        self.assertPasses("""
            <!-- doc-test -->
            ```c
            #include <stdio.h>
            #include "merlox.h"
            #include "merloxsim.h"

            int main(void) {
              MERLOXSIM_Attach(NULL);
              MERLOXSIM_Plug(0x8080);
              int32_t cards = GetNumCards();
              MERLOX_CloseAll();
              printf("%d card\\n", cards);
              return cards == 1 ? 0 : 1;
            }
            ```
            """)

    def test_c_block_that_does_not_compile_fails(self) -> None:
        output = self.assertFails("""
            <!-- doc-test -->
            ```c
            int main(void) { int unused; return 0; }
            ```
            """)
        self.assertIn("compiling", output)
        self.assertIn("unused", output)


class CSharpTest(PageTest):
    def setUp(self) -> None:
        super().setUp()
        if not (OPTIONS.library and OPTIONS.csharp_assembly):
            self.skipTest("needs --library and --csharp-assembly")

    def test_csharp_block_runs_against_the_assembly_and_the_library(self) -> None:
        self.assertPasses("""
            <!-- doc-test -->
            ```csharp
            using System;
            using MerloxCards;

            static class Program
            {
                static int Main()
                {
                    string simulator = Environment.GetEnvironmentVariable("MERLOX_SIMULATOR");
                    MerloxSim.MERLOXSIM_Plug(0x8080);
                    uint cards = Merlox.GetNumCards();
                    Console.WriteLine(typeof(Card).Name + ": " + cards + " cards");
                    return simulator == "1" && cards >= 1 ? 0 : 1;
                }
            }
            ```
            """)

    def test_csharp_block_that_does_not_compile_fails(self) -> None:
        output = self.assertFails("""
            <!-- doc-test -->
            ```csharp
            static class Program { static int Main() { return NoSuchThing(); } }
            ```
            """)
        self.assertIn("compiling", output)
        self.assertIn("NoSuchThing", output)


def main() -> None:
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--library")
    parser.add_argument("--cc", default="cc")
    parser.add_argument("--csharp-assembly")
    parser.add_argument("--mcs")
    parser.add_argument("--mono")
    known, rest = parser.parse_known_args()
    for name, value in vars(known).items():
        setattr(OPTIONS, name, value)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
