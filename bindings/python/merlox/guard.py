"""Heartbeats to merloxd, the guard that feeds a card's watchdog only while the
machine is healthy.

The guard's configuration names a heartbeat check; the application registers under
that name with a timeout, then pings from its own work loop, at least once within
the timeout::

    from merlox.guard import Heartbeat

    with Heartbeat("billing", timeout=10.0) as heartbeat:
        while running:
            do_one_unit_of_work()
            heartbeat.ping()

A known busy phase may take longer than the timeout: a heartbeat registered with an
``extend_limit`` may ask once for a longer deadline, and an application that knows
it has failed says so rather than waiting to be found out::

    with Heartbeat("billing", timeout=10.0, extend_limit=3600.0) as heartbeat:
        heartbeat.extend(1800.0)           # the next ping is due within 30 min, once
        rebuild_the_index()
        heartbeat.ping()                   # the 10 s timeout again
        if not database_reachable():
            heartbeat.trigger("lost its database")   # the guard repairs or acts at once

A trigger lasts until the application registers again (it was restarted) or
unregisters; after it the heartbeat no longer registers again by itself, so that a
reconnect does not undo it.

Ping where the work is done, never from a thread or timer of its own: such a pinger
keeps pinging while the work it stands for hangs, and the guard cannot see the hang.

Leaving the ``with`` block normally unregisters the heartbeat: the application stops
on purpose, and the guard stops watching it. Leaving it by an exception does not, so
that an application that fails is seen to fail.

The heartbeat connects again by itself: after the guard restarted, or closed the
connection because nothing came on it for 5 s, the next ping connects again and
registers again with the same name and timeout, and unregistering connects again to
unregister. The heartbeat belongs to this connection, and once it has closed to the
same user: no other user's application can ping or unregister it.

The guard listens on the named pipe ``\\\\.\\pipe\\ProtectedPrefix\\Administrators\\merloxd``
on Windows (a name only administrators can make; ``\\\\.\\pipe\\merloxd``, the name of
earlier guards, when there is no such pipe), and elsewhere on ``control.sock`` in its
state directory (``/var/lib/merloxd/control.sock`` unless
it was started with another). ``address`` chooses; by default the environment
variable ``MERLOXD_CONTROL``, else the default.

On Windows the pipe is opened so that its server may identify the application but
never act as it, and only a pipe that SYSTEM, an administrator or the application's
own user made is taken for the guard's: another program that took the pipe's name
while the guard was down is refused with GuardImpostor.
"""

from __future__ import annotations

import io
import json
import os
import socket
import sys
from types import TracebackType
from typing import Any, Optional, Type

__all__ = ["GuardError", "GuardImpostor", "GuardNotRunning", "GuardRefused", "Heartbeat",
           "status"]

_TIMEOUT_SECONDS = 5.0
_LONGEST_ANSWER = 1024 * 1024
_LONGEST_REASON = 200  # bytes of UTF-8 the guard takes; a longer reason is cut


class GuardError(Exception):
    """The guard could not be asked, or did not answer as it should."""


class GuardNotRunning(GuardError):
    """No guard listens at the address."""


class GuardRefused(GuardError):
    """The guard answered with an error; the message is its reason."""


class GuardImpostor(GuardError):
    """Another program than the guard serves the guard's address."""


# Whom a client trusts to be the guard, besides its own user: the service runs as
# SYSTEM, and an administrator may run the guard in a console.
_SYSTEM = "S-1-5-18"
_ADMINISTRATORS = "S-1-5-32-544"


def _server_problem(owner: Optional[str], server: Optional[str], server_administrator: bool,
                    own: frozenset[str]) -> str:
    """"" when the pipe is the guard's, else why not.

    owner: the pipe's owner (None when it cannot be read); only SYSTEM, an
    administrator or the user themselves can make a pipe that belongs to them. server:
    the user the serving process runs as, None when this client may not look (a user
    asking about a process of SYSTEM's), and server_administrator whether that
    process has the Administrators group. own: this client's user and the owner its
    objects get by default.
    """
    trusted = own | {_SYSTEM, _ADMINISTRATORS}
    if owner is None:
        return "its owner cannot be read"
    if owner not in trusted:
        return f"the pipe belongs to {owner}"
    if server is not None and server not in trusted and not server_administrator:
        return f"its server runs as {server}"
    return ""


if sys.platform == "win32":
    import ctypes
    import msvcrt
    from ctypes import wintypes

    _kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _advapi32 = ctypes.WinDLL("advapi32", use_last_error=True)

    _GENERIC_READ = 0x80000000
    _FILE_WRITE_DATA = 0x0002
    _OPEN_EXISTING = 3
    _ERROR_FILE_NOT_FOUND = 2
    _SECURITY_SQOS_PRESENT = 0x00100000
    _SECURITY_IDENTIFICATION = 0x00010000
    _OWNER_SECURITY_INFORMATION = 0x1
    _PROCESS_QUERY_LIMITED_INFORMATION = 0x1000
    _TOKEN_QUERY = 0x0008
    _TOKEN_USER, _TOKEN_GROUPS, _TOKEN_OWNER = 1, 2, 4
    _SE_GROUP_ENABLED = 0x4
    _INVALID_HANDLE = wintypes.HANDLE(-1).value

    class _SidAndAttributes(ctypes.Structure):
        _fields_ = [("sid", ctypes.c_void_p), ("attributes", wintypes.DWORD)]

    _kernel32.CreateFileW.restype = wintypes.HANDLE
    _kernel32.CreateFileW.argtypes = [wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD,
                                      ctypes.c_void_p, wintypes.DWORD, wintypes.DWORD,
                                      wintypes.HANDLE]
    _kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
    _kernel32.GetCurrentProcess.restype = wintypes.HANDLE
    _kernel32.OpenProcess.restype = wintypes.HANDLE
    _kernel32.OpenProcess.argtypes = [wintypes.DWORD, wintypes.BOOL, wintypes.DWORD]
    _kernel32.GetNamedPipeServerProcessId.argtypes = [wintypes.HANDLE,
                                                      ctypes.POINTER(wintypes.ULONG)]
    _kernel32.LocalFree.argtypes = [ctypes.c_void_p]
    _advapi32.GetKernelObjectSecurity.argtypes = [wintypes.HANDLE, wintypes.DWORD,
                                                  ctypes.c_void_p, wintypes.DWORD,
                                                  ctypes.POINTER(wintypes.DWORD)]
    _advapi32.GetSecurityDescriptorOwner.argtypes = [ctypes.c_void_p,
                                                     ctypes.POINTER(ctypes.c_void_p),
                                                     ctypes.POINTER(wintypes.BOOL)]
    _advapi32.ConvertSidToStringSidW.argtypes = [ctypes.c_void_p,
                                                 ctypes.POINTER(wintypes.LPWSTR)]
    _advapi32.OpenProcessToken.argtypes = [wintypes.HANDLE, wintypes.DWORD,
                                           ctypes.POINTER(wintypes.HANDLE)]
    _advapi32.GetTokenInformation.argtypes = [wintypes.HANDLE, ctypes.c_int, ctypes.c_void_p,
                                              wintypes.DWORD, ctypes.POINTER(wintypes.DWORD)]

    def _sid_text(sid: Optional[int]) -> Optional[str]:
        text = wintypes.LPWSTR()
        if not sid or not _advapi32.ConvertSidToStringSidW(sid, ctypes.byref(text)):
            return None
        try:
            return text.value
        finally:
            _kernel32.LocalFree(text)

    def _token_information(token: wintypes.HANDLE,
                           kind: int) -> Optional[ctypes.Array[ctypes.c_char]]:
        length = wintypes.DWORD(0)
        _advapi32.GetTokenInformation(token, kind, None, 0, ctypes.byref(length))
        buffer = ctypes.create_string_buffer(max(length.value, 1))
        if not _advapi32.GetTokenInformation(token, kind, buffer, length, ctypes.byref(length)):
            return None
        return buffer

    def _token_sid(token: wintypes.HANDLE, kind: int) -> Optional[str]:
        """The user (TokenUser) or default owner (TokenOwner) of a token: a SID first."""
        buffer = _token_information(token, kind)
        if buffer is None:
            return None
        return _sid_text(ctypes.c_void_p.from_buffer(buffer).value)

    def _token_administrator(token: wintypes.HANDLE) -> bool:
        buffer = _token_information(token, _TOKEN_GROUPS)
        if buffer is None:
            return False
        count = wintypes.DWORD.from_buffer(buffer).value
        groups = (_SidAndAttributes * count).from_buffer(buffer, ctypes.sizeof(ctypes.c_void_p))
        return any(group.attributes & _SE_GROUP_ENABLED and
                   _sid_text(group.sid) == _ADMINISTRATORS for group in groups)

    def _own_sids() -> frozenset[str]:
        token = wintypes.HANDLE()
        if not _advapi32.OpenProcessToken(_kernel32.GetCurrentProcess(), _TOKEN_QUERY,
                                          ctypes.byref(token)):
            return frozenset()
        try:
            return frozenset(sid for sid in (_token_sid(token, _TOKEN_USER),
                                             _token_sid(token, _TOKEN_OWNER)) if sid)
        finally:
            _kernel32.CloseHandle(token)

    def _pipe_owner(pipe: int) -> Optional[str]:
        buffer = ctypes.create_string_buffer(1024)
        needed = wintypes.DWORD(0)
        owner = ctypes.c_void_p()
        defaulted = wintypes.BOOL()
        if not _advapi32.GetKernelObjectSecurity(pipe, _OWNER_SECURITY_INFORMATION, buffer,
                                                 len(buffer), ctypes.byref(needed)):
            return None
        if not _advapi32.GetSecurityDescriptorOwner(buffer, ctypes.byref(owner),
                                                    ctypes.byref(defaulted)):
            return None
        return _sid_text(owner.value)

    def _pipe_server(pipe: int) -> tuple[Optional[str], bool]:
        """The user the pipe's server runs as and whether it is an administrator; None
        when this client may not look at it."""
        process_id = wintypes.ULONG(0)
        if not _kernel32.GetNamedPipeServerProcessId(pipe, ctypes.byref(process_id)):
            return "a process that cannot be told", False
        process = _kernel32.OpenProcess(_PROCESS_QUERY_LIMITED_INFORMATION, False,
                                        process_id.value)
        if not process:
            return None, False
        token = wintypes.HANDLE()
        try:
            if not _advapi32.OpenProcessToken(process, _TOKEN_QUERY, ctypes.byref(token)):
                return None, False
        finally:
            _kernel32.CloseHandle(process)
        try:
            user = _token_sid(token, _TOKEN_USER)
            return user or "an account that cannot be told", _token_administrator(token)
        finally:
            _kernel32.CloseHandle(token)

    def _create_pipe(address: str) -> Optional[int]:
        handle = _kernel32.CreateFileW(address, _GENERIC_READ | _FILE_WRITE_DATA, 0, None,
                                       _OPEN_EXISTING,
                                       _SECURITY_SQOS_PRESENT | _SECURITY_IDENTIFICATION, None)
        return None if handle is None or handle == _INVALID_HANDLE else handle

    def _open_pipe(address: str) -> io.RawIOBase:
        """The guard's pipe, opened with read and FILE_WRITE_DATA (what its access list
        gives applications) at identification level, and checked to be the guard's."""
        handle = _create_pipe(address)
        if handle is None and ctypes.get_last_error() == _ERROR_FILE_NOT_FOUND and \
                address.lower() == PIPE.lower():
            handle = _create_pipe(SHARED_PIPE)  # an earlier guard: still checked below
        if handle is None:
            raise ctypes.WinError(ctypes.get_last_error())
        try:
            server, administrator = _pipe_server(handle)
            problem = _server_problem(_pipe_owner(handle), server, administrator, _own_sids())
        except BaseException:
            _kernel32.CloseHandle(handle)
            raise
        if problem:
            _kernel32.CloseHandle(handle)
            raise GuardImpostor(f"the control pipe is not served by merloxd: {problem}")
        return io.FileIO(msvcrt.open_osfhandle(handle, 0), "r+b", closefd=True)


# The guard's pipe on Windows: only administrators can make a pipe under
# ProtectedPrefix\Administrators, so no other program can take the name while the
# guard is down. Earlier guards served SHARED_PIPE, which is tried when there is no
# pipe of the guard's own name.
PIPE = r"\\.\pipe\ProtectedPrefix\Administrators\merloxd"
SHARED_PIPE = r"\\.\pipe\merloxd"


def default_address() -> str:
    chosen = os.environ.get("MERLOXD_CONTROL")
    if chosen:
        return chosen
    if sys.platform == "win32":
        return PIPE
    return "/var/lib/merloxd/control.sock"


class _Connection:
    """One connection to the guard: a line out, a line back."""

    def __init__(self, address: str) -> None:
        self.address = address
        self._socket: Optional[socket.socket] = None
        self._stream: Optional[io.RawIOBase] = None
        self._pending = b""
        try:
            if sys.platform == "win32":
                self._stream = _open_pipe(address)
            else:
                self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self._socket.settimeout(_TIMEOUT_SECONDS)
                self._socket.connect(address)
                self._stream = self._socket.makefile("rwb", buffering=0)
        except OSError as error:
            self.close()
            raise GuardNotRunning(f"no merloxd answers on {address}: {error}") from error

    def ask(self, request: dict[str, Any]) -> dict[str, Any]:
        assert self._stream is not None
        try:
            self._stream.write(json.dumps(request).encode() + b"\n")
            line = self._readline()
        except OSError as error:
            raise GuardError(f"merloxd did not answer: {error}") from error
        if not line.endswith(b"\n"):
            raise GuardError("merloxd did not answer")
        try:
            answer = json.loads(line)
        except ValueError as error:
            raise GuardError("merloxd's answer is not JSON") from error
        if not isinstance(answer, dict) or "ok" not in answer:
            raise GuardError("merloxd's answer is not one")
        if not answer["ok"]:
            raise GuardRefused(str(answer.get("error", "refused")))
        return answer

    def _readline(self) -> bytes:
        """The next line with its newline; without one when the guard went away."""
        assert self._stream is not None
        while b"\n" not in self._pending and len(self._pending) < _LONGEST_ANSWER:
            chunk = self._stream.read(65536)
            if not chunk:
                break
            self._pending += chunk
        line, newline, self._pending = self._pending.partition(b"\n")
        return line + newline

    def close(self) -> None:
        if self._stream is not None:
            self._stream.close()
        if self._socket is not None:
            self._socket.close()


def status(address: Optional[str] = None) -> dict[str, Any]:
    """How the guard stands: card, feeding, checks, pause (as merloxctl guard status --json)."""
    connection = _Connection(address or default_address())
    try:
        result: dict[str, Any] = connection.ask({"op": "status"})["status"]
        return result
    finally:
        connection.close()


def _milliseconds(seconds: float) -> int:
    return round(seconds * 1000)


def _bounded_reason(reason: str) -> str:
    """The reason as the guard takes it: at most _LONGEST_REASON bytes of UTF-8, cut
    between characters (JSON escapes the rest when it is sent)."""
    encoded = reason.encode("utf-8", errors="replace")[:_LONGEST_REASON]
    return encoded.decode("utf-8", errors="ignore")


class Heartbeat:
    """An application's heartbeat: registered on creation, ``ping()`` from the work loop.

    ``timeout`` is in seconds, 0.1 to 86400: the guard counts the heartbeat's check
    failed when no ping follows within it. ``extend_limit``, in seconds (0.1 to 86400,
    or 0 for none), is the longest ``extend()`` may ask for.
    """

    def __init__(self, name: str, timeout: float, address: Optional[str] = None,
                 extend_limit: float = 0.0) -> None:
        if not 0.1 <= timeout <= 86400:
            raise ValueError("a heartbeat's timeout is 0.1 s to 86400 s")
        if extend_limit != 0 and not 0.1 <= extend_limit <= 86400:
            raise ValueError("a heartbeat's extend limit is 0 (none) or 0.1 s to 86400 s")
        self.name = name
        self.timeout = timeout
        self.extend_limit = extend_limit
        self._address = address or default_address()
        self._connection: Optional[_Connection] = None
        # After a trigger it is never registered again behind the application's back.
        self._triggered = False
        self._register()

    def _connect(self) -> _Connection:
        if self._connection is not None:
            self._connection.close()
            self._connection = None
        self._connection = _Connection(self._address)
        return self._connection

    def _register(self) -> None:
        connection = self._connect()
        request: dict[str, Any] = {"op": "register", "name": self.name,
                                   "timeout_ms": _milliseconds(self.timeout)}
        if self.extend_limit:
            request["extend_limit_ms"] = _milliseconds(self.extend_limit)
        try:
            connection.ask(request)
        except GuardError:
            connection.close()
            self._connection = None
            raise

    def _ask(self, request: dict[str, Any]) -> None:
        """The request on the connection; when that broke (the guard restarted, or
        closed it for idling) or the guard no longer knows the name, once more on a new
        one, registered again first unless the application triggered."""
        if self._connection is not None:
            try:
                self._connection.ask(request)
                return
            except GuardRefused as refusal:
                if "is not registered" not in str(refusal):
                    raise
            except GuardError:
                pass
        if self._triggered:
            self._connect()
        else:
            self._register()
        assert self._connection is not None
        self._connection.ask(request)

    def ping(self) -> None:
        """Tells the guard the work goes on. Raises GuardError when it cannot."""
        self._ask({"op": "ping", "name": self.name})

    def extend(self, timeout: float) -> None:
        """A known busy phase: the next ping is due within ``timeout`` seconds of now
        instead of the heartbeat's timeout, once; at most its ``extend_limit``."""
        self._ask({"op": "extend", "name": self.name, "timeout_ms": _milliseconds(timeout)})

    def trigger(self, reason: str = "") -> None:
        """The application declares itself failed, for ``reason`` (cut to 200 bytes):
        the guard's check fails at once, past its grace, until the application registers
        again or unregisters. The heartbeat is not registered again by itself after it."""
        self._ask({"op": "trigger", "name": self.name, "reason": _bounded_reason(reason)})
        self._triggered = True

    def close(self, unregister: bool = True) -> None:
        """Ends the heartbeat; unregistered, the guard stops watching it."""
        if self._connection is None:
            return
        try:
            if unregister:
                try:
                    self._connection.ask({"op": "unregister", "name": self.name})
                except GuardRefused:
                    raise
                except GuardError:
                    # Its connection ended: the heartbeat is this user's now, and a new
                    # connection of the same user may unregister it.
                    self._connect().ask({"op": "unregister", "name": self.name})
        finally:
            if self._connection is not None:
                self._connection.close()
            self._connection = None

    def __enter__(self) -> Heartbeat:
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close(unregister=kind is None)
