"""The package finds the library by each documented route, and says what
it tried when none works."""

from __future__ import annotations

import ctypes.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from .support import PACKAGE, built_library

# Loads the library and the simulator's and uses a simulated board; prints
# where the library came from, or the failure.
PROBE = """
import galvor, galvor.sim
try:
    with galvor.sim.Machine(boards=1), galvor.Board(1) as board:
        board.write8(0x10, 1)
    print(galvor.library_path())
except galvor.LibraryNotFoundError as failure:
    print("LibraryNotFoundError:", failure)
"""


def probe(package_parent: Path, **variables: str) -> str:
    environment = {name: value for name, value in os.environ.items() if name not in ("GALVOR_LIBRARY", "LD_LIBRARY_PATH")}
    environment.update(variables, PYTHONPATH=str(package_parent))
    ended = subprocess.run(
        [sys.executable, "-c", PROBE],
        cwd=package_parent,  # the directory Python looks in first
        env=environment,
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    return ended.stdout.strip()


def package_with(directory: Path, *libraries: Path) -> Path:
    """A copy of the package with the given libraries beside it, under
    their run-time names; the copy's parent directory."""
    shutil.copytree(PACKAGE, directory / "galvor", ignore=shutil.ignore_patterns("__pycache__"))
    for library in libraries:
        shutil.copy(library.resolve(), directory / "galvor" / f"{library.name}.1")
    return directory


def simulator_library() -> Path:
    return built_library().with_name("libgalvor-sim.so")


def installed(name: str) -> bool:
    return ctypes.util.find_library(name) is not None


def test_found_through_the_variable() -> None:
    assert probe(PACKAGE.parent, GALVOR_LIBRARY=str(built_library())) == str(built_library())


def test_found_beside_the_package(tmp_path: Path) -> None:
    parent = package_with(tmp_path, built_library(), simulator_library())
    assert probe(parent) == str(parent / "galvor" / "libgalvor.so.1")


def test_found_on_the_system_path() -> None:
    directory = built_library().parent
    assert probe(PACKAGE.parent, LD_LIBRARY_PATH=str(directory)) == str(directory / "libgalvor.so.1")


@pytest.mark.skipif(installed("galvor"), reason="the library is installed on the system path")
def test_none_found_names_every_route() -> None:
    said = probe(PACKAGE.parent)
    assert said.startswith("LibraryNotFoundError: cannot load the GALVOR library; tried: ")
    assert "GALVOR_LIBRARY is not set" in said
    assert f"{PACKAGE / 'libgalvor.so.1'}: no such file" in said
    assert "libgalvor.so.1 on the system path: " in said


@pytest.mark.parametrize(
    "named, says",
    [
        ("/nowhere/libgalvor.so", "that GALVOR_LIBRARY names (/nowhere/libgalvor.so): "),
        ("simulator", "is not the GALVOR library: it has no GALVOR_GetDllVersion"),
    ],
)
def test_the_variable_names_the_only_candidate(named: str, says: str) -> None:
    # The system path would have it; a variable that names something else
    # is a mistake to report, not to work around.
    chosen = str(simulator_library()) if named == "simulator" else named
    said = probe(PACKAGE.parent, GALVOR_LIBRARY=chosen, LD_LIBRARY_PATH=str(built_library().parent))
    assert said.startswith("LibraryNotFoundError: ") and says in said


@pytest.mark.skipif(installed("galvor-sim"), reason="the simulator's library is installed on the system path")
def test_simulator_missing_beside_the_library(tmp_path: Path) -> None:
    parent = package_with(tmp_path, built_library())
    said = probe(parent)
    assert said.startswith("LibraryNotFoundError: cannot load the simulator's library; tried: ")
    assert f"{parent / 'galvor' / 'libgalvor-sim.so.1'}: no such file" in said


def test_windows_looks_in_the_system_directory_never_by_a_bare_name(monkeypatch: pytest.MonkeyPatch) -> None:
    # A bare name would let LoadLibrary find a GALVOR.dll in the current directory.
    from galvor import _library

    monkeypatch.setattr(sys, "platform", "win32")
    monkeypatch.setenv("SystemRoot", r"D:\Win")
    assert _library._installed(("GALVOR.dll",)) == [str(Path(r"D:\Win") / "System32" / "GALVOR.dll")]
