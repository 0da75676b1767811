"""Which pipe a heartbeat takes for the guard's on Windows, decided on what Windows
says of the pipe: its owner, and the account of the process that serves it."""

from typing import Optional

import pytest

from merlox.guard import _server_problem

ME = "S-1-5-21-7-7-7-1001"
MY_OWNER = "S-1-5-21-7-7-7-513"  # the owner this user's objects get by default
STRANGER = "S-1-5-21-7-7-7-1002"
SYSTEM = "S-1-5-18"
ADMINISTRATORS = "S-1-5-32-544"


@pytest.mark.parametrize("owner, server, administrator, problem", [
    # The service: SYSTEM's pipe and process, or a process the client may not look at.
    (SYSTEM, SYSTEM, False, ""),
    (SYSTEM, None, False, ""),
    # An elevated administrator's console guard: its objects belong to Administrators.
    (ADMINISTRATORS, STRANGER, True, ""),
    # The user's own console guard.
    (ME, ME, False, ""),
    (MY_OWNER, ME, False, ""),
    # Another user took the name: the pipe is theirs, whatever its process.
    (STRANGER, STRANGER, False, f"the pipe belongs to {STRANGER}"),
    (STRANGER, None, False, f"the pipe belongs to {STRANGER}"),
    (None, SYSTEM, False, "its owner cannot be read"),
    # A trusted owner but a server process of another, unprivileged account.
    (SYSTEM, STRANGER, False, f"its server runs as {STRANGER}"),
])
def test_only_the_guards_accounts_serve_the_pipe(owner: Optional[str], server: Optional[str],
                                                 administrator: bool, problem: str) -> None:
    assert _server_problem(owner, server, administrator, frozenset({ME, MY_OWNER})) == problem
