#!/usr/bin/env python3
"""Runs the code blocks of the documentation, so that what a reader copies works.

A fenced code block runs when the line right before its opening fence is
`<!-- doc-test -->`. `<!-- doc-test: continue -->` appends the block to the previous
marked block of the same language in the same file, for one example split by prose.
Each example runs in a fresh temporary directory, by the language of its fence:

  python       python3 with the built binding importable, MERLOX_SIMULATOR=1
  c            compiled with the host C compiler against include/, linked with the
               host build's libmerlox (library and simulator), then run
  csharp       compiled with mcs against MerloxCards.dll, run with mono beside the
               library, MERLOX_SIMULATOR=1
  sh, console  a transcript: each `$ ` line is a command for bash, the lines after
               it its expected output (see below)

A program passes when it exits with 0. In a transcript the commands run one after
the other in one shell session (variables, exports and `cd` carry over), each in a
terminal of its own, as a reader would type them, with the build's tools first on
PATH and MERLOX_SIMULATOR unset unless the block sets it. Output is compared line by
line: a line `...` matches any number of lines, and a timestamp such as
2026-12-11T13:15:42.502Z matches any timestamp. A line of expected output that starts
with `^C` means the reader pressed Ctrl+C there: once the output before it has
appeared, the runner sends Ctrl+C through the terminal, whose echo `^C` is part of
the output, as on the reader's screen; when that line and the one before it show
timestamps, it waits as long as they are apart first. `$ command &` runs in the
background until the block ends; the next command starts once the output shown after
it has appeared.

Every example gets a runtime directory of its own (XDG_RUNTIME_DIR), so that a
simulator it serves is its own and no other run's. In output, that directory's
merloxsim sockets read as the default place, /tmp/merloxsim-UID/.

Each example is one result, named by file, the line of its opening fence and its
language; the exit status is 1 when any failed, 2 for a bad command line.
"""

import argparse
import dataclasses
import datetime
import difflib
import errno
import fcntl
import os
import pty
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

MARKER_RUN = "<!-- doc-test -->"
MARKER_CONTINUE = "<!-- doc-test: continue -->"
MARKER_PREFIX = "<!-- doc-test"
DEFAULT_FILES = ["README.md", "docs/python.md", "docs/csharp.md", "docs/testing-applications.md"]
SHELL_LANGUAGES = ("sh", "console")

FENCE_OPEN = re.compile(r"^(?P<indent> *)(?P<fence>`{3,}|~{3,})\s*(?P<info>[^`]*)$")
TIMESTAMP = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?Z"


class DocError(Exception):
    """A mistake in the markup of a page: a marker that marks nothing, for example."""


@dataclasses.dataclass
class Block:
    path: Path
    name: str  # the page as shown in results
    line: int  # of the opening fence, counted from 1
    end_line: int  # of the closing fence
    marker_line: int
    language: str
    continues: bool
    code: List[str]


@dataclasses.dataclass
class Example:
    """One program: a marked block and the blocks that continue it."""

    parts: List[Block]

    @property
    def first(self) -> Block:
        return self.parts[0]

    @property
    def language(self) -> str:
        return self.first.language

    def title(self) -> str:
        where = f"{self.first.name}:{self.first.line}"
        if len(self.parts) > 1:
            where += " (continued at " + ", ".join(str(p.line) for p in self.parts[1:]) + ")"
        return f"{where} {self.language}"

    def code(self) -> List[str]:
        return [line for part in self.parts for line in part.code]

    def covers(self, line: int) -> bool:
        return any(p.marker_line <= line <= p.end_line for p in self.parts)


# ---------------------------------------------------------------------------
# Finding the blocks


def _closes(line: str, fence: str) -> bool:
    # A closing fence is the opening's character alone, at least as many times.
    stripped = line.strip()
    return len(stripped) >= len(fence) and set(stripped) == {fence[0]}


def _dedent(line: str, indent: int) -> str:
    spaces = len(line) - len(line.lstrip(" "))
    return line[min(spaces, indent):]


def find_blocks(path: Path, name: str) -> List[Block]:
    """Every marked fenced block of a page; a marker that is not right before a fence,
    or a marker of another spelling, is an error, so that no example is skipped
    silently."""
    lines = path.read_text(encoding="utf-8").split("\n")
    blocks: List[Block] = []
    index = 0
    while index < len(lines):
        line = lines[index]
        opening = FENCE_OPEN.match(line)
        if line.strip().startswith(MARKER_PREFIX):
            marker = line.strip()
            if marker not in (MARKER_RUN, MARKER_CONTINUE):
                raise DocError(f"{name}:{index + 1}: unknown marker {marker!r}")
            following = lines[index + 1] if index + 1 < len(lines) else ""
            if not FENCE_OPEN.match(following):
                raise DocError(f"{name}:{index + 1}: {marker} is not right before a code fence")
        if not opening:
            index += 1
            continue
        indent = len(opening.group("indent"))
        fence = opening.group("fence")
        info = opening.group("info").split()
        end = index + 1
        while end < len(lines) and not _closes(lines[end], fence):
            end += 1
        if end == len(lines):
            raise DocError(f"{name}:{index + 1}: the code block is never closed")
        marker = lines[index - 1].strip() if index > 0 else ""
        if marker in (MARKER_RUN, MARKER_CONTINUE):
            blocks.append(
                Block(
                    path=path,
                    name=name,
                    line=index + 1,
                    end_line=end + 1,
                    marker_line=index,
                    language=info[0] if info else "",
                    continues=marker == MARKER_CONTINUE,
                    code=[_dedent(text, indent) for text in lines[index + 1 : end]],
                )
            )
        index = end + 1
    return blocks


def group_examples(blocks: Sequence[Block]) -> List[Example]:
    examples: List[Example] = []
    latest: Dict[str, Example] = {}
    for block in blocks:
        if block.continues:
            previous = latest.get(block.language)
            if previous is None:
                raise DocError(
                    f"{block.name}:{block.line}: continues no earlier marked "
                    f"{block.language or 'unnamed'} block"
                )
            previous.parts.append(block)
        else:
            example = Example([block])
            examples.append(example)
            latest[block.language] = example
    return examples


# ---------------------------------------------------------------------------
# Comparing output


def _line_pattern(expected: str) -> "re.Pattern[str]":
    pieces = re.split(TIMESTAMP, expected)
    return re.compile(TIMESTAMP.join(re.escape(piece) for piece in pieces))


def _trim(lines: Sequence[str]) -> List[str]:
    result = [line.rstrip() for line in lines]
    while result and not result[-1]:
        result.pop()
    return result


def lines_match(expected: Sequence[str], actual: Sequence[str]) -> bool:
    """Line by line, `...` standing for any number of lines (none included)."""
    expected = _trim(expected)
    actual = _trim(actual)
    patterns = [None if line == "..." else _line_pattern(line) for line in expected]
    # reachable[j]: the expected lines so far can match the first j actual lines.
    reachable = [True] + [False] * len(actual)
    for pattern in patterns:
        following = [False] * (len(actual) + 1)
        for j, ok in enumerate(reachable):
            if not ok:
                continue
            if pattern is None:
                for k in range(j, len(actual) + 1):
                    following[k] = True
                break
            if j < len(actual) and pattern.fullmatch(actual[j]):
                following[j + 1] = True
        reachable = following
    return reachable[len(actual)]


def describe_difference(command: str, expected: Sequence[str], actual: Sequence[str]) -> str:
    diff = difflib.unified_diff(
        _trim(expected), _trim(actual), "expected", "actual", lineterm=""
    )
    return f"$ {command}\n" + "\n".join(diff)


# ---------------------------------------------------------------------------
# Running programs


@dataclasses.dataclass
class Outcome:
    passed: bool
    detail: str = ""


@dataclasses.dataclass
class Settings:
    source_dir: Path
    include_dir: Path  # merlox.h, merloxsim.h
    library: Path  # libmerlox.so: the library and the simulated cards
    tools_dir: Path  # merloxctl, merloxsim, merloxd
    csharp_assembly: Path  # MerloxCards.dll, its .config beside it
    python: str
    wheel: Optional[Path]
    cc: str
    mcs: Optional[str]
    mono: Optional[str]
    timeout: float


def _kill_group(process: "subprocess.Popen[bytes]") -> None:
    """Ends a program and whatever it started in its process group."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            break
        try:
            process.wait(timeout=2)
        except subprocess.TimeoutExpired:
            pass
    process.wait()


def run_program(argv: Sequence[str], cwd: Path, env: Dict[str, str], timeout: float) -> Outcome:
    """Runs a program to its end, its own process group killed on a timeout."""
    process = subprocess.Popen(
        list(argv),
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        _kill_group(process)
        output, _ = process.communicate()
        text = output.decode("utf-8", "replace")
        return Outcome(False, f"{Path(argv[0]).name} did not end within {timeout:g} s\n{text}")
    _kill_group(process)
    text = output.decode("utf-8", "replace")
    if process.returncode != 0:
        return Outcome(False, f"{Path(argv[0]).name} exited with {process.returncode}\n{text}")
    return Outcome(True, text)


def _base_environment(runtime: Path) -> Dict[str, str]:
    env = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith("MERLOX") and key not in ("PYTHONPATH", "LD_LIBRARY_PATH")
    }
    env["XDG_RUNTIME_DIR"] = str(runtime)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


class Workspace:
    """A fresh directory per example: work/ where it runs, and the runner's own files
    beside it, out of the example's sight."""

    def __init__(self) -> None:
        self._temporary = tempfile.TemporaryDirectory(prefix="doc-block-")
        root = Path(self._temporary.name)
        self.work = root / "work"
        self.runtime = root / "run"
        self.private = root / "runner"
        for directory in (self.work, self.runtime, self.private):
            directory.mkdir(mode=0o700)

    def close(self) -> None:
        self._temporary.cleanup()


class PythonInterpreter:
    """The interpreter the python blocks run with: the given one, or a fresh venv with
    the built wheel installed, as a user installs it (made once per run)."""

    def __init__(self, settings: Settings) -> None:
        self._settings = settings
        self._venv: Optional["tempfile.TemporaryDirectory[str]"] = None
        self._python: Optional[str] = None

    def get(self) -> str:
        if self._python is None:
            self._python = self._make()
        return self._python

    def _make(self) -> str:
        if self._settings.wheel is None:
            return self._settings.python
        self._venv = tempfile.TemporaryDirectory(prefix="doc-venv-")
        venv = Path(self._venv.name)
        subprocess.run(
            [self._settings.python, "-m", "venv", "--system-site-packages", str(venv)],
            check=True,
            timeout=300,
        )
        python = str(venv / "bin" / "python")
        subprocess.run(
            [python, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
             "--disable-pip-version-check", str(self._settings.wheel)],
            check=True,
            timeout=300,
        )
        return python

    def close(self) -> None:
        if self._venv is not None:
            self._venv.cleanup()


def run_python(example: Example, space: Workspace, settings: Settings,
               interpreter: PythonInterpreter) -> Outcome:
    source = space.work / "example.py"
    source.write_text("\n".join(example.code()) + "\n", encoding="utf-8")
    env = _base_environment(space.runtime)
    env["MERLOX_SIMULATOR"] = "1"
    return run_program([interpreter.get(), source.name], space.work, env, settings.timeout)


def run_c(example: Example, space: Workspace, settings: Settings) -> Outcome:
    source = space.work / "example.c"
    source.write_text("\n".join(example.code()) + "\n", encoding="utf-8")
    program = space.work / "example"
    env = _base_environment(space.runtime)
    compiled = run_program(
        [settings.cc, "-Wall", "-Wextra", "-Werror", "-I", str(settings.include_dir),
         "-o", str(program), str(source), str(settings.library),
         f"-Wl,-rpath,{settings.library.parent}"],
        space.work, env, settings.timeout,
    )
    if not compiled.passed:
        return Outcome(False, "compiling: " + compiled.detail)
    return run_program([str(program)], space.work, env, settings.timeout)


def run_csharp(example: Example, space: Workspace, settings: Settings) -> Outcome:
    if not settings.mcs or not settings.mono:
        return Outcome(False, "mcs and mono are needed for C# blocks")
    assembly = settings.csharp_assembly
    library = settings.library
    for needed in (assembly, Path(f"{assembly}.config"), library):
        if not needed.exists():
            return Outcome(False, f"{needed} is not built")
        shutil.copy(needed, space.work)
    source = space.work / "Example.cs"
    source.write_text("\n".join(example.code()) + "\n", encoding="utf-8")
    env = _base_environment(space.runtime)
    compiled = run_program(
        [settings.mcs, "-warnaserror", "-r:MerloxCards.dll", "-out:Example.exe", source.name],
        space.work, env, settings.timeout,
    )
    if not compiled.passed:
        return Outcome(False, "compiling: " + compiled.detail)
    env["MERLOX_SIMULATOR"] = "1"
    env["LD_LIBRARY_PATH"] = str(space.work)
    return run_program([settings.mono, "Example.exe"], space.work, env, settings.timeout)


# ---------------------------------------------------------------------------
# Transcripts


@dataclasses.dataclass
class Command:
    text: str
    line: int  # in the page
    background: bool
    expected: List[str]


def parse_transcript(example: Example) -> List[Command]:
    commands: List[Command] = []
    for part in example.parts:
        lines = part.code
        index = 0
        while index < len(lines):
            line = lines[index]
            page_line = part.line + 1 + index
            index += 1
            if line.startswith("$ "):
                text = line[2:]
                # A command goes on after a trailing backslash, and on lines with the
                # shell's continuation prompt `> `.
                while index < len(lines) and (
                    text.endswith("\\") or lines[index].startswith("> ")
                ):
                    following = lines[index]
                    index += 1
                    text += "\n" + (following[2:] if following.startswith("> ") else following)
                stripped = text.rstrip()
                background = stripped.endswith("&") and not stripped.endswith("&&")
                if background:
                    text = stripped[:-1].rstrip()
                commands.append(Command(text, page_line, background, []))
            elif commands:
                commands[-1].expected.append(line)
            elif line.strip():
                raise DocError(f"{part.name}:{page_line}: text before the first `$ ` command")
    if not commands:
        raise DocError(f"{example.first.name}:{example.first.line}: no `$ ` command in the block")
    return commands


def _take_terminal() -> None:
    # The new session's controlling terminal is the pty, so that Ctrl+C typed into it
    # reaches the command as it would in the reader's terminal.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Terminal:
    """One command in a pseudo-terminal of its own: output ordered and buffered as on
    a screen, and Ctrl+C delivered by the terminal."""

    def __init__(self, script: str, cwd: Path) -> None:
        master, slave = pty.openpty()
        attributes = termios.tcgetattr(slave)
        attributes[3] |= termios.NOFLSH  # Ctrl+C must not discard output not yet read
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
        try:
            self.process = subprocess.Popen(
                [shutil.which("bash") or "/bin/bash", "--noprofile", "--norc", "-c", script],
                cwd=cwd,
                env={},
                stdin=slave,
                stdout=slave,
                stderr=slave,
                start_new_session=True,
                preexec_fn=_take_terminal,
            )
        finally:
            os.close(slave)
        self._master = master
        self._output = bytearray()
        self._closed = False

    def read(self, wait: float) -> bool:
        """Reads what is there within `wait` seconds; False when nothing came."""
        if self._closed:
            return False
        ready, _, _ = select.select([self._master], [], [], wait)
        if not ready:
            return False
        try:
            data = os.read(self._master, 65536)
        except OSError as error:
            if error.errno != errno.EIO:
                raise
            data = b""
        if not data:
            self._closed = True  # every writer has closed the terminal
            return False
        self._output += data
        return True

    def drain(self) -> None:
        while self.read(0.2):
            pass

    def lines(self, complete_only: bool = False) -> List[str]:
        text = self._output.decode("utf-8", "replace").replace("\r\n", "\n")
        lines = text.split("\n")
        if complete_only or not lines[-1]:
            lines = lines[:-1]
        return [line.rstrip("\r") for line in lines]

    def interrupt(self) -> None:
        os.write(self._master, b"\x03")

    def stop(self) -> None:
        _kill_group(self.process)
        self.drain()
        if self._master >= 0:
            os.close(self._master)
            self._master = -1
            self._closed = True


def _timestamp(line: str) -> Optional[datetime.datetime]:
    found = re.search(TIMESTAMP, line)
    if not found:
        return None
    return datetime.datetime.fromisoformat(found.group(0).replace("Z", "+00:00"))


def _pause_before(expected: Sequence[str], interrupt_at: int) -> float:
    """How long the reader waited before Ctrl+C: the time between the timestamps of the
    line before and of the line the Ctrl+C starts, when both show one; else none, Ctrl+C
    at once. A keep-alive loop interrupted 12 s after it started has petted as often
    as the page says."""
    before = [line for line in expected[:interrupt_at] if line.strip()]
    start = _timestamp(before[-1]) if before else None
    end = _timestamp(expected[interrupt_at])
    if start is None or end is None:
        return 0.0
    return max(0.0, (end - start).total_seconds())


class Transcript:
    """A shell session as a reader runs it: each command in a bash of its own whose
    state (exported and assigned variables, the directory) goes on to the next."""

    def __init__(self, space: Workspace, settings: Settings, runtime_name: str) -> None:
        self._space = space
        self._settings = settings
        self._state = space.private / "state"
        self._deadline = time.monotonic() + settings.timeout
        self._background: List[Terminal] = []
        self._runtime_name = runtime_name
        env = _base_environment(space.runtime)
        env["PATH"] = f"{settings.tools_dir}{os.pathsep}{env.get('PATH', '')}"
        env["TERM"] = "dumb"
        lines = [f"export {key}={shlex.quote(value)}" for key, value in sorted(env.items())
                 if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", key)]
        lines.append(f"cd -- {shlex.quote(str(space.work))}")
        self._state.write_text("\n".join(lines) + "\n", encoding="utf-8")

    def _script(self, command: str, keep_state: bool) -> str:
        state = shlex.quote(str(self._state))
        save = (
            f"trap '{{ export -p; printf \"cd -- %q\\n\" \"$PWD\"; }} > {state}' EXIT\n"
            if keep_state else ""
        )
        # Every assignment is exported, so that the state file holds it.
        return f"set -a\nsource {state}\n{save}{command}\n"

    def _shown(self, terminal: Terminal, complete_only: bool = False) -> List[str]:
        private = f"{self._space.runtime}/merloxsim/"
        return [line.replace(private, self._runtime_name) for line in terminal.lines(complete_only)]

    def run(self, command: Command) -> Optional[str]:
        """Runs one command; the difference when its output is not the expected one."""
        if command.background:
            return self._run_background(command)
        return self._run_foreground(command)

    def _run_foreground(self, command: Command) -> Optional[str]:
        interrupt_at = next(
            (i for i, line in enumerate(command.expected) if line.startswith("^C")), None
        )
        pause = 0.0 if interrupt_at is None else _pause_before(command.expected, interrupt_at)
        terminal = Terminal(self._script(command.text, keep_state=True), self._space.work)
        try:
            timed_out = not self._wait_for_end(terminal, command.expected, interrupt_at, pause)
        finally:
            terminal.stop()
        actual = self._shown(terminal)
        if timed_out:
            return (f"$ {command.text}\ndid not end within {self._settings.timeout:g} s; "
                    "its output so far:\n" + "\n".join(actual))
        if lines_match(command.expected, actual):
            return None
        return describe_difference(command.text, command.expected, actual)

    def _wait_for_end(self, terminal: Terminal, expected: Sequence[str],
                      interrupt_at: Optional[int], pause: float) -> bool:
        """Waits for the command to end, typing Ctrl+C where the page shows it; False
        when the block's time ran out first."""
        ready_at: Optional[float] = None  # when the output before Ctrl+C had appeared
        interrupted = False
        while terminal.process.poll() is None:
            if (interrupt_at is not None and ready_at is None
                    and lines_match(expected[:interrupt_at],
                                    self._shown(terminal, complete_only=True))):
                ready_at = time.monotonic()
            if ready_at is not None and not interrupted and time.monotonic() >= ready_at + pause:
                terminal.interrupt()
                interrupted = True
            if time.monotonic() > self._deadline:
                return False
            terminal.read(0.05)
        return True

    def _run_background(self, command: Command) -> Optional[str]:
        terminal = Terminal(self._script(command.text, keep_state=False), self._space.work)
        self._background.append(terminal)
        # What the command prints later belongs to later moments of the session.
        expected = list(command.expected) + ["..."]
        while not lines_match(expected, self._shown(terminal, complete_only=True)):
            if terminal.process.poll() is not None:
                terminal.drain()
                break
            if time.monotonic() > self._deadline:
                break
            terminal.read(0.05)
        actual = self._shown(terminal, complete_only=True)
        if lines_match(expected, actual):
            return None
        return describe_difference(command.text + " &", command.expected, actual)

    def close(self) -> None:
        for terminal in self._background:
            terminal.stop()


def run_transcript(example: Example, space: Workspace, settings: Settings) -> Outcome:
    commands = parse_transcript(example)
    session = Transcript(space, settings, f"/tmp/merloxsim-{os.getuid()}/")
    try:
        for command in commands:
            difference = session.run(command)
            if difference is not None:
                return Outcome(False, f"line {command.line}:\n{difference}")
    finally:
        session.close()
    return Outcome(True)


# ---------------------------------------------------------------------------
# The run


class Runner:
    def __init__(self, settings: Settings) -> None:
        self._settings = settings
        self._interpreter = PythonInterpreter(settings)

    def run(self, example: Example) -> Outcome:
        language = example.language
        space = Workspace()
        try:
            if language == "python":
                return run_python(example, space, self._settings, self._interpreter)
            if language == "c":
                return run_c(example, space, self._settings)
            if language == "csharp":
                return run_csharp(example, space, self._settings)
            if language in SHELL_LANGUAGES:
                return run_transcript(example, space, self._settings)
            return Outcome(False, f"no way to run a block of language {language or '(none)'!r}")
        except DocError as error:
            return Outcome(False, str(error))
        except (subprocess.SubprocessError, OSError) as error:
            # A tool the example needs is missing or broke (the venv's pip, say).
            return Outcome(False, f"{type(error).__name__}: {error}")
        finally:
            space.close()

    def close(self) -> None:
        self._interpreter.close()


def _display_name(path: Path, source_dir: Path) -> str:
    try:
        return str(path.resolve().relative_to(source_dir.resolve()))
    except ValueError:
        return str(path)


@dataclasses.dataclass
class Selection:
    name: str
    line: Optional[int]


def parse_only(value: str) -> Selection:
    match = re.fullmatch(r"(.+?)(?::(\d+))?", value)
    assert match is not None
    line = match.group(2)
    return Selection(match.group(1), int(line) if line else None)


def select_examples(pages: Sequence[Tuple[Path, str]], only: Sequence[Selection]
                    ) -> Tuple[List[Example], List[str]]:
    examples: List[Example] = []
    errors: List[str] = []
    for path, name in pages:
        try:
            found = group_examples(find_blocks(path, name))
        except (DocError, OSError) as error:
            errors.append(str(error))
            continue
        examples += found
    if only:
        chosen = []
        for selection in only:
            matching = [e for e in examples if e.first.name == selection.name
                        and (selection.line is None or e.covers(selection.line))]
            if not matching:
                errors.append(f"--only {selection.name}"
                              + (f":{selection.line}" if selection.line else "")
                              + ": no marked block there")
            chosen += [e for e in matching if e not in chosen]
        examples = chosen
    return examples, errors


def _indent(text: str) -> str:
    return "\n".join("    " + line for line in text.rstrip("\n").split("\n"))


def _stop_on_sigterm(signum: int, frame: object) -> None:
    # As for Ctrl+C: the examples' background programs and directories are cleaned up
    # on the way out, when ctest gives up on the run.
    raise KeyboardInterrupt


def main(argv: Optional[Sequence[str]] = None) -> int:
    signal.signal(signal.SIGTERM, _stop_on_sigterm)
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("pages", nargs="*", help="markdown files (default: %(default)s)",
                        default=DEFAULT_FILES)
    parser.add_argument("--source-dir", type=Path, default=here.parent.parent)
    parser.add_argument("--build-dir", type=Path, help="the host build (default: build/host)")
    parser.add_argument("--include-dir", type=Path, help="default: SOURCE_DIR/include")
    parser.add_argument("--library", type=Path, help="default: BUILD_DIR/libmerlox.so")
    parser.add_argument("--tools-dir", type=Path, help="default: BUILD_DIR")
    parser.add_argument("--csharp-assembly", type=Path,
                        help="default: BUILD_DIR/csharp/MerloxCards.dll")
    parser.add_argument("--wheel", type=Path,
                        help="install this wheel into a fresh venv for the python blocks")
    parser.add_argument("--python", default=sys.executable,
                        help="the interpreter for python blocks when no --wheel is given")
    parser.add_argument("--cc", default="cc")
    parser.add_argument("--mcs", default=shutil.which("mcs"))
    parser.add_argument("--mono", default=shutil.which("mono"))
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds an example may take (default: %(default)s)")
    parser.add_argument("--only", action="append", default=[], type=parse_only,
                        metavar="FILE[:LINE]",
                        help="run only the marked blocks of FILE, or the one at LINE")
    args = parser.parse_args(argv)

    source_dir = args.source_dir.resolve()
    build_dir = (args.build_dir or source_dir / "build" / "host").resolve()
    settings = Settings(
        source_dir=source_dir,
        include_dir=(args.include_dir or source_dir / "include").resolve(),
        library=(args.library or build_dir / "libmerlox.so").resolve(),
        tools_dir=(args.tools_dir or build_dir).resolve(),
        csharp_assembly=(args.csharp_assembly or build_dir / "csharp" / "MerloxCards.dll").resolve(),
        python=args.python,
        wheel=args.wheel.resolve() if args.wheel else None,
        cc=args.cc,
        mcs=args.mcs,
        mono=args.mono,
        timeout=args.timeout,
    )
    pages = []
    for page in args.pages:
        path = Path(page)
        path = path if path.is_absolute() else source_dir / path
        pages.append((path, _display_name(path, source_dir)))
    for selection in args.only:
        path = Path(selection.name)
        path = path if path.is_absolute() else source_dir / path
        if all(name != selection.name for _, name in pages):
            pages.append((path, selection.name))
    examples, errors = select_examples(pages, args.only)

    failed = len(errors)
    for error in errors:
        print(f"FAIL {error}", flush=True)
    runner = Runner(settings)
    try:
        for example in examples:
            outcome = runner.run(example)
            if outcome.passed:
                print(f"PASS {example.title()}", flush=True)
            else:
                failed += 1
                print(f"FAIL {example.title()}\n{_indent(outcome.detail)}", flush=True)
    finally:
        runner.close()
    print(f"{len(examples) + len(errors) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
