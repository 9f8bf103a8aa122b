"""The package's copies of the library's facts agree with the C headers
they come from: the declarations given to cffi, result codes with their
names and texts, the most boards, interrupt modes, request codes, record
layouts, the board's ids and the demo registers."""

from __future__ import annotations

import re

import pytest

import galvor
import galvor.sim
from galvor import _board, _driver, _library, _results

from .support import REPOSITORY


def header(name: str) -> str:
    for directory in ("include", "sim"):
        path = REPOSITORY / directory / name
        if path.exists():
            return path.read_text()
    raise FileNotFoundError(name)


def defines(name: str, prefix: str) -> dict[str, int]:
    """The header's integer #defines whose names start with `prefix`, without it."""
    found = re.findall(rf"#define {prefix}(\w+) (0x[0-9A-Fa-f]+|\d+)u?\b", header(name))
    return {rest: int(value, 0) for rest, value in found}


def test_result_codes_names_and_texts() -> None:
    text = header("galvor.h")
    enum = re.search(r"enum GalvorResult \{(.*?)\};", text, re.S)
    assert enum is not None
    codes = {name: int(code) for name, code in re.findall(r"(GALVOR_\w+) = (\d+)", enum.group(1))}
    texts = re.search(r"GalvorResultText\(int32_t result\) \{(.*?)\n\}", text, re.S)
    assert texts is not None
    declared = {
        codes[name]: (name, meaning) for name, meaning in re.findall(r'case (GALVOR_\w+): return "(.*?)";', texts.group(1))
    }
    assert set(declared) == set(codes.values())
    assert {code: (result.name, result.text) for code, result in _results.RESULTS.items()} == declared


# A declaration: a prototype or typedef, up to its semicolon, with at most
# one brace block (a struct's fields).
DECLARATION = re.compile(r"[^;{}]*(?:\{[^{}]*\})?[^;{}]*;")


def normalized(declaration: str) -> str:
    """The declaration as the package's cdef writes it: GALVOR_CALL as
    __stdcall, no GALVOR_API, whitespace only between words."""
    text = " ".join(declaration.replace("GALVOR_API", "").replace("GALVOR_CALL", "__stdcall").split())
    return re.sub(r" ?([(){}*,;\[\]]) ?", r"\1", text)


def declared_name(declaration: str) -> str:
    """The name a normalized declaration declares: a typedef's (after a
    struct's fields, or inside a function pointer's parentheses) or a
    function's."""
    outside = re.sub(r"\{.*\}", " ", declaration)
    named = re.search(r"^typedef.*\((?:__stdcall)?\*(\w+)\)|^typedef.*\b(\w+);$|(\w+)\(", outside)
    assert named is not None, declaration
    return next(name for name in named.groups() if name)


def declarations(text: str) -> dict[str, str]:
    """Each declaration of the text by the name it declares, normalized."""
    found = (normalized(match.group(0)) for match in DECLARATION.finditer(text))
    return {declared_name(declaration): declaration for declaration in found if declaration != ";"}


def header_declarations(*names: str) -> dict[str, str]:
    """The headers' exports and typedefs; their comments, preprocessor
    lines and inline functions left out."""
    found: dict[str, str] = {}
    for name in names:
        text = re.sub(r"/\*.*?\*/|//[^\n]*", "", header(name), flags=re.S)
        text = re.sub(r"^\s*#.*$", "", text, flags=re.M)
        statements = re.findall(r"(?:GALVOR_API|typedef)\b[^;{}]*(?:\{[^{}]*\})?[^;{}]*;", text)
        found.update(declarations("\n".join(statements)))
    return found


@pytest.mark.parametrize(
    "declared, headers",
    [
        (_library.DECLARATIONS, ("galvor.h", "galvor_device.h", "galvor_debug.h")),
        (galvor.sim._DECLARATIONS, ("galvor_sim.h",)),
    ],
    ids=["library", "simulator"],
)
def test_declarations_are_the_headers(declared: str, headers: tuple[str, ...]) -> None:
    """What the package declares to cffi is what the headers declare, the
    calling convention and every parameter's type and name included."""
    package = declarations(declared)
    assert package, "nothing declared"
    from_headers = header_declarations(*headers)
    assert package == {name: from_headers.get(name, "(not in the headers)") for name in package}


def test_most_boards() -> None:
    assert defines("galvor.h", "GALVOR_")["MAX_BOARDS"] == _board.MAX_BOARDS


def test_interrupt_modes() -> None:
    declared = re.findall(r"GALVOR_InterruptMode(\w+) = (\d+)", header("galvor.h"))
    assert {mode.lower(): int(value) for mode, value in declared} == _board._INTERRUPT_MODES


def test_request_codes() -> None:
    declared = defines("galvor_driver.h", "GALVOR_REQUEST_")
    assert {code: name for name, code in declared.items()} == _driver.REQUEST_NAMES
    assert defines("galvor_driver.h", "GALVOR_MAX_")["SCAN_CARDS"] == _driver.MAX_SCAN_CARDS


def test_board_ids_and_configuration_offsets() -> None:
    pci = defines("galvor_pci.h", "GALVOR_")
    assert (
        pci["BOARD_VENDOR_ID"],
        pci["BOARD_DEVICE_ID"],
        pci["BOARD_SUBSYSTEM_VENDOR_ID"],
        pci["BOARD_SUBSYSTEM_ID"],
        pci["PCI_SUBSYSTEM_VENDOR_ID"],
    ) == (
        _driver.BOARD_VENDOR_ID,
        _driver.BOARD_DEVICE_ID,
        _driver.BOARD_SUBSYSTEM_VENDOR_ID,
        _driver.BOARD_SUBSYSTEM_ID,
        _driver.PCI_SUBSYSTEM_VENDOR_ID,
    )


def test_demo_registers() -> None:
    declared = defines("galvor_sim.h", "GALVOR_SIM_DEMO_")
    assert (declared["ACKNOWLEDGE"], declared["RAISE"]) == (galvor.sim.DEMO_ACKNOWLEDGE, galvor.sim.DEMO_RAISE)


@pytest.mark.parametrize("record", ["GalvorPciCardId", "GalvorPciSlot", "GalvorPciScanRecord", "GalvorPciConfigRecord"])
def test_record_layout(record: str) -> None:
    """Every size and offset galvor_driver.h asserts, in this process's layout."""
    ffi = _library.ffi
    extra = ffi.sizeof("void *") - 4  # GALVOR_ADDRESS_EXTRA
    text = header("galvor_driver.h")
    if extra:  # the driver's own sizes hold for 32-bit processes only
        text = re.sub(r"#if !GALVOR_WIDE_LAYOUT.*?#endif", "", text, flags=re.S)
    asserted = re.findall(rf"GALVOR_LAYOUT_ASSERT\((sizeof|offsetof)\({record}(?:, (\w+))?\) == ([^;]+)\);", text)
    assert asserted, f"galvor_driver.h asserts nothing of {record}"
    for kind, field, value in asserted:
        expected = sum(int(term) for term in value.replace("GALVOR_ADDRESS_EXTRA", str(extra)).split("+"))
        actual = ffi.sizeof(record) if kind == "sizeof" else ffi.offsetof(record, field)
        assert actual == expected, f"{kind}({record}{', ' + field if field else ''})"


def test_package_version_is_the_library_version() -> None:
    project = re.search(r"project\(galvor VERSION ([\d.]+)", (REPOSITORY / "CMakeLists.txt").read_text())
    assert project is not None and galvor.__version__ == project.group(1)
