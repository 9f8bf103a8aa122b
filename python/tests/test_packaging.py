"""The package installs offline with the commands of its guide,
docs/python.md, and the guide's examples run and pass the type checker."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from .support import PACKAGE, REPOSITORY, built_library

# pip's own settings of whoever runs the tests are not the guide's.
CLEAN = {name: value for name, value in os.environ.items() if not name.startswith("PIP_") and name != "PYTHONPATH"}


GUIDE = REPOSITORY / "docs" / "python.md"


def guide_examples() -> list[str]:
    return re.findall(r"```python\n(.*?)```", GUIDE.read_text(), re.S)


def guide_package_install() -> list[str]:
    """The commands of the guide's step that installs the package."""
    step = re.search(r"^2\. Install the package.*?(?=^\S)", GUIDE.read_text(), re.S | re.M)
    assert step is not None, "docs/python.md has no step 2 that installs the package"
    return re.findall(r"^ {7}(\S.*)$", step.group(0), re.M)


def test_pip_installs_offline_as_the_guide_says(tmp_path: Path) -> None:
    shutil.copytree(
        PACKAGE.parent, tmp_path / "python", ignore=shutil.ignore_patterns("__pycache__", ".*_cache", "tests")
    )
    commands = guide_package_install()
    assert len(commands) == 3, commands
    for command in commands:
        ran = subprocess.run(
            command,
            shell=True,
            cwd=tmp_path,
            env=dict(CLEAN, GALVOR_LIBRARY=str(built_library())),
            capture_output=True,
            text=True,
        )
        assert ran.returncode == 0, f"{command}: {ran.stdout}{ran.stderr}"
    assert ran.stdout.strip() == str(built_library()), "the guide's check says where the library came from"
    shutil.rmtree(tmp_path / "python")  # what runs now is what pip installed
    python = tmp_path / "venv" / "bin" / "python"
    check = (
        "import galvor, galvor.sim, pathlib\n"
        "with galvor.sim.Machine(boards=1), galvor.Board(1) as board:\n"
        "    board.write8(0x10, 0x5A)\n"
        "    assert board.read8(0x10) == 0x5A\n"
        "print(pathlib.Path(galvor.__file__).parent, (pathlib.Path(galvor.__file__).parent / 'py.typed').exists())\n"
    )
    ran = subprocess.run(
        [str(python), "-c", check],
        cwd=tmp_path,
        env=dict(CLEAN, GALVOR_LIBRARY=str(built_library())),
        capture_output=True,
        text=True,
        check=True,
    )
    installed, typed = ran.stdout.split()
    assert Path(installed).is_relative_to(tmp_path / "venv") and typed == "True"


def test_guide_examples(tmp_path: Path) -> None:
    simulated, real = guide_examples()
    environment = dict(CLEAN, GALVOR_LIBRARY=str(built_library()), PYTHONPATH=str(PACKAGE.parent))
    ran = subprocess.run(
        [sys.executable, "-c", simulated], env=environment, capture_output=True, text=True, timeout=60
    )
    assert ran.returncode == 0, ran.stderr
    for name, example in (("simulated.py", simulated), ("real.py", real)):
        (tmp_path / name).write_text(example)
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(PACKAGE.parent / "pyproject.toml"), "simulated.py", "real.py"],
        cwd=tmp_path,
        env=dict(environment, MYPYPATH=str(PACKAGE.parent)),
        capture_output=True,
        text=True,
    )
    assert checked.returncode == 0, checked.stdout
