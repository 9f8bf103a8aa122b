"""Finding and loading the installed library, through cffi in ABI mode.

The library is looked for, in this order:

1. the file ``GALVOR_LIBRARY`` names, when that variable is set (and
   nowhere else then: who sets it means that file);
2. beside the package, in the ``galvor`` directory itself;
3. on the system's library path, by name (on Windows, in the system
   directory, by its full path).

The simulator's library is looked for beside the library that was loaded,
then on the system path.

cffi keeps one Python thread state for each thread of the library that
calls into Python, for as long as that thread lives: a board's handler
costs no thread state set-up per interrupt, and a ``threading.local`` keeps
its values from one interrupt to the next.
"""

from __future__ import annotations

import os
import sys
import threading
from pathlib import Path
from typing import Any, Callable, NamedTuple, Optional, TypeVar

import cffi

LIBRARY_VARIABLE = "GALVOR_LIBRARY"
PACKAGE_DIRECTORY = Path(__file__).resolve().parent

if sys.platform == "win32":
    LIBRARY_NAMES: tuple[str, ...] = ("GALVOR.dll",)
    SIMULATOR_NAMES: tuple[str, ...] = ()
else:
    LIBRARY_NAMES = ("libgalvor.so.1", "libgalvor.so")
    SIMULATOR_NAMES = ("libgalvor-sim.so.1", "libgalvor-sim.so")

# The exports the package calls, the POSIX driver-device seam and the
# debug log's functions, as galvor.h, galvor_device.h and galvor_debug.h
# declare them (the package's tests compare them); GALVOR.dll has no
# debug log functions. GALVOR.dll is a 32-bit DLL whose exports and callbacks use the
# Windows API calling convention; cffi ignores __stdcall on every other
# platform.
DECLARATIONS = """
    typedef void (__stdcall *GalvorBoardCallback)(void);
    uint32_t __stdcall GALVOR_GetDllVersion(void);
    int32_t __stdcall GALVOR_DriverInit(void);
    uint32_t __stdcall GALVOR_DetectBoards(void);
    int32_t __stdcall GALVOR_ReadBoardId(uint32_t board, uint32_t *vendorId, uint32_t *deviceId,
                                         uint32_t *subsystemVendorId, uint32_t *subsystemId);
    int32_t __stdcall GALVOR_OpenBoard(uint32_t board, int32_t interruptWish);
    int32_t __stdcall GALVOR_ReadBoardStatus(uint32_t board);
    int32_t __stdcall GALVOR_CloseBoard(uint32_t board);
    int32_t __stdcall GALVOR_WriteByte(uint32_t board, uint32_t offset, uint32_t value);
    int32_t __stdcall GALVOR_WriteWord(uint32_t board, uint32_t offset, uint32_t value);
    int32_t __stdcall GALVOR_ReadByte(uint32_t board, uint32_t offset, uint8_t *value);
    int32_t __stdcall GALVOR_ReadWord(uint32_t board, uint32_t offset, uint16_t *value);
    int32_t __stdcall GALVOR_WritePciDword(uint32_t board, uint32_t offset, uint32_t value);
    int32_t __stdcall GALVOR_ReadPciDword(uint32_t board, uint32_t offset, uint32_t *value);
    int16_t __stdcall GALVOR_InstallCallBackFunc(uint32_t board, uint32_t mode, GalvorBoardCallback callback);
    int16_t __stdcall GALVOR_EnableInt(uint32_t board);
    int16_t __stdcall GALVOR_DisableInt(uint32_t board);

    typedef struct GalvorDevice {
        void *context;
        int32_t (*open)(void *context);
        int32_t (*control)(void *context, int32_t handle, uint32_t code, void *record, uint32_t size);
        void (*close)(void *context, int32_t handle);
    } GalvorDevice;
    void GalvorInstallDevice(const GalvorDevice *device);

    typedef void (*GalvorDebugSink)(void *context, int32_t level, const char *line);
    void GalvorSetDebug(int32_t level, GalvorDebugSink sink, void *context);
    const char *GalvorLastFailure(void);
"""

ffi = cffi.FFI()
ffi.cdef(DECLARATIONS)
# The C library's, to find the file a library was loaded from.
ffi.cdef(
    """
    typedef struct {
        const char *dli_fname;
        void *dli_fbase;
        const char *dli_sname;
        void *dli_saddr;
    } Dl_info;
    int dladdr(const void *address, Dl_info *info);
    """
)


class LibraryNotFoundError(OSError):
    """The library (or the simulator's library) could not be loaded; the
    message says where the package looked and what each place answered."""


class Library(NamedTuple):
    exports: Any  # the library's functions, by their exported names
    path: str  # the file it was loaded from


_lock = threading.Lock()
_library: Optional[Library] = None


def _loaded_path(exports: Any, name: str) -> str:
    """Where the dynamic loader found the library it loaded by `name`."""
    if sys.platform == "win32":
        return name
    info = ffi.new("Dl_info *")
    if ffi.dlopen(None).dladdr(ffi.cast("void *", exports.GALVOR_GetDllVersion), info) == 0 or not info.dli_fname:
        return name
    return os.path.abspath(os.fsdecode(ffi.string(info.dli_fname)))


def _load(name: str) -> Library:
    exports = ffi.dlopen(name)
    try:
        exports.GALVOR_GetDllVersion
    except AttributeError:
        raise LibraryNotFoundError(f"{name} is not the GALVOR library: it has no GALVOR_GetDllVersion") from None
    return Library(exports, _loaded_path(exports, name))


def _find() -> Library:
    if sys.platform == "win32" and ffi.sizeof("void *") != 4:
        raise LibraryNotFoundError("GALVOR.dll is a 32-bit DLL: it loads only into a 32-bit Python")
    chosen = os.environ.get(LIBRARY_VARIABLE)
    if chosen:
        try:
            return _load(chosen)
        except OSError as problem:
            raise LibraryNotFoundError(
                f"cannot load the GALVOR library that {LIBRARY_VARIABLE} names ({chosen}): {problem}"
            ) from None
    tried = [f"{LIBRARY_VARIABLE} is not set"]
    found = _first_loadable(_load, [str(PACKAGE_DIRECTORY / name) for name in LIBRARY_NAMES] + _installed(LIBRARY_NAMES), tried)
    if found is None:
        raise LibraryNotFoundError(
            "cannot load the GALVOR library; tried: "
            + "; ".join(tried)
            + f". Set {LIBRARY_VARIABLE} to the library's path (a build leaves it in build/<name>/),"
            " put it beside the package, or install it (cmake --install, then ldconfig)."
        )
    return found


def _installed(names: tuple[str, ...]) -> list[str]:
    """Where an installed library is looked for after the package's own
    directory. On POSIX the bare names, which the dynamic loader resolves on
    the system's library path. On Windows the system directory by its full
    path, where installers put GALVOR.dll (a 32-bit Python on 64-bit Windows
    sees SysWOW64 there): a bare name would let older cffi versions, which
    call LoadLibrary with it, load a GALVOR.dll from the current directory."""
    if sys.platform != "win32":
        return list(names)
    system = Path(os.environ.get("SystemRoot", r"C:\Windows")) / "System32"
    return [str(system / name) for name in names]


Loaded = TypeVar("Loaded")


def _first_loadable(load: Callable[[str], Loaded], names: list[str], tried: list[str]) -> Optional[Loaded]:
    """The first of `names` that loads: a path, or a bare name that the
    system's library path resolves. Each failure goes to `tried`."""
    for name in names:
        if os.path.dirname(name) and not os.path.exists(name):
            tried.append(f"{name}: no such file")
            continue
        try:
            return load(name)
        except OSError as problem:
            tried.append(f"{name}: {problem}" if os.path.dirname(name) else f"{name} on the system path: {problem}")
    return None


def library() -> Library:
    """The loaded library, loaded on first use."""
    global _library
    with _lock:
        if _library is None:
            _library = _find()
        return _library


def load_simulator() -> Any:
    """The simulator's library, beside the loaded library or on the system path."""
    loaded = library()
    if not SIMULATOR_NAMES:
        raise LibraryNotFoundError(f"{loaded.path} takes no driver device of the program's own: no simulated boards")
    tried: list[str] = []
    directory = Path(loaded.path).parent
    found = _first_loadable(ffi.dlopen, [str(directory / name) for name in SIMULATOR_NAMES] + list(SIMULATOR_NAMES), tried)
    if found is not None:
        return found
    raise LibraryNotFoundError(
        "cannot load the simulator's library; tried: "
        + "; ".join(tried)
        + ". A build leaves it beside libgalvor.so (target galvor_sim_shared)."
    )


def library_path() -> str:
    """The file of the loaded library, loading it first if need be."""
    return library().path


def last_failure() -> str:
    """Why the calling thread's last failed export failed, as the library
    gives it (galvor_debug.h); empty where the library has no such function
    (GALVOR.dll) or nothing failed."""
    try:
        reason = library().exports.GalvorLastFailure()
    except AttributeError:
        return ""
    if reason == ffi.NULL:
        return ""
    text: bytes = ffi.string(reason)
    return text.decode("utf-8", "replace")


def library_version() -> int:
    """The library's version, 0x102 for version 1.2."""
    return int(library().exports.GALVOR_GetDllVersion())
