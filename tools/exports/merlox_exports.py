#!/usr/bin/env python3
"""The one reader of src/exports/ExportTable.txt.

Everything that lists MERLOX.dll's exported names or the operations' signatures is
either written from the table here or checked against it here, so that adding an
operation means adding a row, and nothing can drift:

  generate --KIND PATH...  the .def file, the name list of the Wine tests, the host
                           library's version script, the header tests' function list
                           and a C++ file of static_asserts that compiles only when
                           merlox.h declares each operation with the table's type
  write-sources            rewrites the checked-in files made from the table: the VB
                           forwarders (src/exports/VBEntryPoints.cpp) and the Declare
                           statements of bindings/vb/Merlox.vb
  check-sources            fails when write-sources would change either file
  check-dll                the DLL's export directory and imports, from objdump
  check-dll-selftest       check-dll on altered copies of the table and the listing
  check-import-library     the import members of an import library, from nm
  check-shared-library     the dynamic symbols of the host libmerlox.so, from nm
  check-header             merlox.h as the C compiler reads it: the operations, no more
  check-python             the ctypes functions of the imported Python package
  check-csharp             the DllImport methods of a built assembly, by reflection
  check-coverage           the test tables that must call every operation

The C declarations are read by the compiler (GCC's -aux-info), never by patterns
over the header, so that a macro, a typedef or a line break reads as it compiles.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Iterable, Optional

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent.parent
DEFAULT_TABLE = SOURCE_DIR / "src" / "exports" / "ExportTable.txt"
VB_FORWARDERS = SOURCE_DIR / "src" / "exports" / "VBEntryPoints.cpp"
VB_DECLARATIONS = SOURCE_DIR / "bindings" / "vb" / "Merlox.vb"


class TableError(Exception):
    """The table, or something checked against it, is not as it must be."""


# --- The table ---------------------------------------------------------------------

# The C types an operation's signature may use, and how each binding spells them.
# Value types: (C#'s CLR type, VB's type, ctypes name).
VALUE_TYPES = {
    "int32_t": ("System.Int32", "Integer", "c_int32"),
    "uint32_t": ("System.UInt32", "Integer", "c_uint32"),
    "uint16_t": ("System.UInt16", "UShort", "c_uint16"),
    "uint64_t": ("System.UInt64", "ULong", "c_uint64"),
    "uint8_t": ("System.Byte", "Byte", "c_uint8"),
    "double": ("System.Double", "Double", "c_double"),
    "TSensorRecord": ("MerloxCards.TSensorRecord", "TSensorRecord", "TSensorRecord"),
}
# The pointees a buffer or a text may have.
BUFFER_TYPES = {"void", "const void", "uint8_t"}
TEXT_TYPES = {"char"}
ROLES = ("out", "inout", "outbuf", "inbuf", "text")
CONVENTIONS = ("stdcall",)


@dataclasses.dataclass(frozen=True)
class Parameter:
    role: Optional[str]  # None for a value
    ctype: str  # as C writes it: "uint32_t", "const void*"
    name: str

    @property
    def pointee(self) -> str:
        return self.ctype[:-1]


@dataclasses.dataclass(frozen=True)
class Signature:
    convention: str
    result: str
    parameters: tuple[Parameter, ...]

    def c_parameters(self, names: bool = True) -> str:
        if not self.parameters:
            return "void"
        return ", ".join(f"{p.ctype} {p.name}" if names else p.ctype for p in self.parameters)


@dataclasses.dataclass(frozen=True)
class Row:
    line: int
    ordinal: int
    name: str
    operation: str


@dataclasses.dataclass(frozen=True)
class Export:
    name: str
    ordinal: int
    kind: str  # "op": the operation itself; "vb": its VB forwarder
    operation: str


ROW = re.compile(r"^(\d+) +([A-Za-z0-9_]+) +([A-Za-z0-9_]+)(?: +(\S+) +(\S+) +\((.*)\))?$")
PARAMETER = re.compile(r"^(?:(%s) +)?(const +)?([A-Za-z0-9_]+)(\*?) +([A-Za-z0-9_]+)$"
                       % "|".join(ROLES))


def _parameter(text: str, where: str) -> Parameter:
    matched = PARAMETER.match(text.strip())
    if not matched:
        raise TableError(f"{where}: unreadable parameter '{text.strip()}'")
    role, const, base, star, name = matched.groups()
    pointee = ("const " if const else "") + base
    if not star:
        if role or const:
            raise TableError(f"{where}: {name} is passed by value and takes no role or const")
        if base not in VALUE_TYPES or base == "TSensorRecord":
            raise TableError(f"{where}: {name} has the unknown value type {base}")
        return Parameter(None, base, name)
    if not role:
        raise TableError(f"{where}: the pointer {name} says how it is passed ({', '.join(ROLES)})")
    allowed = {"outbuf": BUFFER_TYPES - {"const void"}, "inbuf": BUFFER_TYPES,
               "text": TEXT_TYPES}.get(role, set(VALUE_TYPES))
    if pointee not in allowed:
        raise TableError(f"{where}: {role} {name} cannot point to {pointee}")
    return Parameter(role, pointee + "*", name)


def _signature(convention: str, result: str, parameters: str, where: str) -> Signature:
    if convention not in CONVENTIONS:
        raise TableError(f"{where}: unknown calling convention {convention}")
    if result not in VALUE_TYPES or result in ("double", "uint8_t", "TSensorRecord"):
        raise TableError(f"{where}: unknown result type {result}")
    listed = [p for p in parameters.split(",")] if parameters.strip() else []
    params = tuple(_parameter(p, where) for p in listed)
    names = [p.name for p in params]
    if len(set(names)) != len(names):
        raise TableError(f"{where}: a parameter name appears twice")
    return Signature(convention, result, params)


class Table:
    """The rows of the export table, read and checked once."""

    def __init__(self, text: str, path: str = "ExportTable.txt") -> None:
        self.rows: list[Row] = []
        self.signatures: dict[str, Signature] = {}
        # Operations in the order of their signature rows: one order for every list.
        self.operations: list[str] = []
        seen_names: set[str] = set()
        last_ordinal = -3
        for number, line in enumerate(text.splitlines(), 1):
            if not line.strip() or line.startswith("#"):
                continue
            where = f"{path}:{number}"
            matched = ROW.match(line.rstrip())
            if not matched:
                raise TableError(f"{where}: malformed export row: {line}")
            ordinal, name, operation, convention, result, parameters = matched.groups()
            row = Row(number, int(ordinal), name, operation)
            if name in seen_names:
                raise TableError(f"{where}: {name} appears twice")
            # Three ordinals per row, in order: a row that moved or overlaps shows here.
            if row.ordinal < last_ordinal + 3:
                raise TableError(f"{where}: ordinal {row.ordinal} overlaps the row before")
            last_ordinal = row.ordinal
            seen_names.add(name)
            if convention is not None:
                if name != operation:
                    raise TableError(f"{where}: only {operation}'s own row carries its signature")
                self.signatures[operation] = _signature(convention, result, parameters, where)
                self.operations.append(operation)
            elif name == operation:
                raise TableError(f"{where}: {operation}'s own row has no signature")
            self.rows.append(row)
        if not self.rows:
            raise TableError(f"{path}: no rows")
        for row in self.rows:
            if row.operation not in self.signatures:
                raise TableError(f"{path}:{row.line}: {row.operation} has no row of its own")

    @classmethod
    def read(cls, path: Path) -> "Table":
        return cls(path.read_text(), str(path))

    def exports(self) -> list[Export]:
        """Every exported name: per row its VB name, its underscore name and itself."""
        result = []
        for row in self.rows:
            result.append(Export("VB" + row.name, row.ordinal, "vb", row.operation))
            result.append(Export("_" + row.name, row.ordinal + 1, "op", row.operation))
            result.append(Export(row.name, row.ordinal + 2, "op", row.operation))
        return result


# --- Files written from the table --------------------------------------------------

GENERATED = "Generated from src/exports/ExportTable.txt by tools/exports/merlox_exports.py"


def module_definition(table: Table) -> str:
    lines = ["LIBRARY MERLOX.dll", "EXPORTS"]
    for export in table.exports():
        target = "VBEntry_" + export.operation if export.kind == "vb" else export.operation
        lines.append(f"  {export.name} = {target} @{export.ordinal}")
    return "\n".join(lines) + "\n"


def name_list(table: Table) -> str:
    lines = [f"// {GENERATED}: VB ordinal, plain name, operation."]
    lines += [f'{{{row.ordinal}, "{row.name}", "{row.operation}"}},' for row in table.rows]
    return "\n".join(lines) + "\n"


def version_script(table: Table) -> str:
    globals_ = "".join(f"    {operation};\n" for operation in table.operations)
    return "{\n  global:\n" + globals_ + "    MERLOXSIM_*;\n  local:\n    *;\n};\n"


def header_functions(table: Table) -> str:
    lines = [f"/* {GENERATED}: every operation. */"]
    lines += [f"MERLOX_FUNCTION({operation})" for operation in table.operations]
    return "\n".join(lines) + "\n"


def signature_checks(table: Table) -> str:
    lines = [f"// {GENERATED}.",
             "// Compiles only while merlox.h declares every operation with the table's type.",
             "#include <type_traits>", "", '#include "merlox.h"', ""]
    for operation in table.operations:
        signature = table.signatures[operation]
        pointer = f"{signature.result} (MERLOX_API*)({signature.c_parameters(names=False)})"
        lines.append(f"static_assert(std::is_same_v<decltype(&{operation}), {pointer}>,")
        lines.append(f'              "merlox.h declares {operation} unlike the export table");')
    return "\n".join(lines) + "\n"


def vb_forwarders(table: Table) -> str:
    lines = [f"// {GENERATED};",
             "// edit the table and run the script's write-sources, never this file.",
             "//",
             "// The VB entry points: one small function per operation that forwards its",
             "// arguments, unchanged and at their own widths, and returns the result unchanged.",
             "// Every VB name of an operation's synonyms is exported at that operation's one",
             "// forwarder. The library itself never calls through them.",
             "// clang-format off",
             '#include "merlox.h"', "", 'extern "C" {', ""]
    for operation in table.operations:
        signature = table.signatures[operation]
        arguments = ", ".join(p.name for p in signature.parameters)
        lines.append(f"{signature.result} MERLOX_API VBEntry_{operation}"
                     f"({signature.c_parameters()}) {{")
        lines.append(f"  return {operation}({arguments});")
        lines.append("}")
        lines.append("")
    lines.append('}  // extern "C"')
    return "\n".join(lines) + "\n"


def vb_declaration(operation: str, signature: Signature) -> str:
    def vb_type(ctype: str) -> str:
        return VALUE_TYPES[ctype][1]

    parts = []
    for p in signature.parameters:
        if p.role is None:
            parts.append(f"ByVal {p.name} As {vb_type(p.ctype)}")
        elif p.role in ("out", "inout"):
            parts.append(f"ByRef {p.name} As {vb_type(p.pointee)}")
        elif p.role == "outbuf":
            parts.append(f"<Out()> ByVal {p.name}() As Byte")
        elif p.role == "inbuf":
            parts.append(f"<[In]()> ByVal {p.name}() As Byte")
        else:
            parts.append(f"ByVal {p.name} As StringBuilder")
    ansi = "Ansi " if any(p.role == "text" for p in signature.parameters) else ""
    return (f'Declare {ansi}Function {operation} Lib "MERLOX.dll" Alias "VB{operation}" '
            f'({", ".join(parts)}) As {vb_type(signature.result)}')


VB_DECLARE = re.compile(r"^(\s*)Declare (?:Ansi )?Function ([A-Za-z0-9_]+) ")


def vb_module(table: Table, current: str) -> str:
    """Merlox.vb with each Declare line written from the table; the rest (comments,
    the structure, the order of the groups) stays as written by hand. An operation
    with no line yet gets one at the end of the module."""
    written: set[str] = set()
    lines = []
    for line in current.splitlines():
        matched = VB_DECLARE.match(line)
        if not matched:
            lines.append(line)
            continue
        indent, operation = matched.groups()
        if operation not in table.signatures:
            raise TableError(f"Merlox.vb declares {operation}, which is no operation of the table")
        if operation in written:
            raise TableError(f"Merlox.vb declares {operation} twice")
        written.add(operation)
        lines.append(indent + vb_declaration(operation, table.signatures[operation]))
    missing = [op for op in table.operations if op not in written]
    if missing:
        end = max(i for i, line in enumerate(lines) if line.strip() == "End Module")
        lines[end:end] = ["    " + vb_declaration(op, table.signatures[op]) for op in missing]
    return "\n".join(lines) + "\n"


def write_if_different(path: Path, text: str) -> None:
    if not path.exists() or path.read_text() != text:
        path.parent.mkdir(parents=True, exist_ok=True)
        temporary = path.with_name(path.name + ".tmp")
        temporary.write_text(text)
        os.replace(temporary, path)


OUTPUTS = {
    "def-file": module_definition,
    "name-list": name_list,
    "version-script": version_script,
    "header-functions": header_functions,
    "signature-checks": signature_checks,
}


def checked_in_sources(table: Table) -> dict[Path, str]:
    return {VB_FORWARDERS: vb_forwarders(table),
            VB_DECLARATIONS: vb_module(table, VB_DECLARATIONS.read_text())}


# --- Reading what was built --------------------------------------------------------

SYSTEM_DLL = re.compile(r"^(kernel32|setupapi|advapi32|user32|msvcrt|ucrtbase|ntdll|"
                        r"api-ms-win-crt-[a-z0-9-]+|api-ms-win-core-[a-z0-9-]+)\.dll$")


@dataclasses.dataclass
class DllListing:
    """What "objdump -p -h -t" says of a DLL: exports, imports and symbols."""
    ordinal_base: Optional[int] = None
    image_base: Optional[int] = None
    names: dict[str, int] = dataclasses.field(default_factory=dict)  # name -> index
    addresses: dict[int, int] = dataclasses.field(default_factory=dict)  # ordinal -> RVA
    entry_kinds: dict[int, str] = dataclasses.field(default_factory=dict)
    imports: list[str] = dataclasses.field(default_factory=list)
    sections: dict[int, int] = dataclasses.field(default_factory=dict)  # number -> VMA
    symbols: dict[str, tuple[int, int]] = dataclasses.field(default_factory=dict)
    unreadable: list[str] = dataclasses.field(default_factory=list)

    def symbol_rva(self, symbol: str) -> Optional[int]:
        if symbol not in self.symbols or self.image_base is None:
            return None
        section, offset = self.symbols[symbol]
        if section not in self.sections:
            return None
        return self.sections[section] - self.image_base + offset


def read_listing(text: str) -> DllListing:
    listing = DllListing()
    part = ""
    for line in text.splitlines():
        if m := re.match(r"^ImageBase\s+([0-9a-fA-F]+)", line):
            listing.image_base = int(m.group(1), 16)
        elif m := re.match(r"^Export Address Table -- Ordinal Base (\d+)", line):
            part, listing.ordinal_base = "addresses", int(m.group(1))
        elif line.startswith("[Ordinal/Name Pointer] Table"):
            part = "names"
        elif line.startswith("The Import Tables"):
            part = "imports"
        elif line.startswith("Sections:"):
            part = "sections"
        elif line.startswith("SYMBOL TABLE:"):
            part = "symbols"
        elif line == "" and part in ("addresses", "names"):
            part = ""
        elif part == "addresses":
            m = re.match(r"^\s*\[ *\d+\] \+base\[ *(\d+)\] ([0-9a-fA-F]+) ([A-Za-z]+) RVA", line)
            if m:
                ordinal = int(m.group(1))
                listing.addresses[ordinal] = int(m.group(2), 16)
                listing.entry_kinds[ordinal] = m.group(3)
            else:
                listing.unreadable.append(f"unreadable export address table line: {line}")
        elif part == "names":
            m = re.match(r"^\s*\[ *(\d+)\] (\S+)$", line)
            if m:
                listing.names[m.group(2)] = int(m.group(1))
            else:
                listing.unreadable.append(f"unreadable export name table line: {line}")
        elif part == "imports":
            if m := re.match(r"^\s*DLL Name: (.+)$", line):
                listing.imports.append(m.group(1).strip())
        elif part == "sections":
            if m := re.match(r"^ *(\d+) \S+ +[0-9a-fA-F]+ +([0-9a-fA-F]+) ", line):
                listing.sections[int(m.group(1)) + 1] = int(m.group(2), 16)
        elif part == "symbols":
            m = re.match(r"^\[ *\d+\]\(sec +(\d+)\).* 0x([0-9a-fA-F]+) ([A-Za-z0-9_]+)$", line)
            if m:
                listing.symbols[m.group(3)] = (int(m.group(1)), int(m.group(2), 16))
    return listing


def import_errors(listing: DllListing) -> list[str]:
    if not listing.imports:
        return ["no import directory found"]
    return [f"imports {dll}, which is not a Windows system DLL"
            for dll in listing.imports if not SYSTEM_DLL.match(dll.lower())]


def dll_errors(table: Table, listing: DllListing) -> list[str]:
    """Applications bind to the DLL by name and by ordinal, so its export directory
    must be the table's exactly: every name at its ordinal, the plain and underscore
    names at the operation itself, the VB names at its forwarder (another address),
    no two operations sharing one, nothing else exported and nothing forwarded. And
    it loads on a bare system: it imports only Windows' own DLLs."""
    if listing.ordinal_base is None or not listing.names:
        return ["no export directory found"]
    errors = list(listing.unreadable)
    expected = {export.name: export for export in table.exports()}
    errors += [f"{name} is exported but not in the export table"
               for name in listing.names if name not in expected]
    rva_of: dict[str, int] = {}
    for name, export in expected.items():
        if name not in listing.names:
            errors.append(f"{name} is missing from the exports")
            continue
        ordinal = listing.ordinal_base + listing.names[name]
        if ordinal != export.ordinal:
            errors.append(f"{name} is at ordinal {ordinal}, not {export.ordinal}")
        if ordinal not in listing.addresses:
            errors.append(f"{name} names ordinal {ordinal}, which has no address")
        else:
            rva_of[name] = listing.addresses[ordinal]
    wanted_ordinals = {export.ordinal for export in expected.values()}
    for ordinal, kind in sorted(listing.entry_kinds.items()):
        if ordinal not in wanted_ordinals:
            errors.append(f"ordinal {ordinal} is exported but belongs to no name of the export table")
        if kind != "Export":
            errors.append(f"ordinal {ordinal} is a {kind} entry, not code in the DLL")
    # One address per operation and kind, and the symbol table says whose it is.
    taken: set[int] = set()
    for operation in table.operations:
        for kind, symbol in (("op", operation), ("vb", "VBEntry_" + operation)):
            named = [e.name for e in expected.values()
                     if e.operation == operation and e.kind == kind and e.name in rva_of]
            if not named:
                continue
            first, address = named[0], rva_of[named[0]]
            for name in named[1:]:
                if rva_of[name] != address:
                    errors.append(f"{name} is at {rva_of[name]:#x} but {first} at {address:#x}: "
                                  f"both name {operation}")
            symbol_address = listing.symbol_rva(symbol)
            if symbol_address is not None and symbol_address != address:
                errors.append(f"{first} is at {address:#x}, but {symbol} is at {symbol_address:#x}")
            if address in taken:
                errors.append(f"{first} shares its address {address:#x} with another operation "
                              "or VB forwarder")
            taken.add(address)
    return errors + import_errors(listing)


def companion_errors(def_text: str, listing: DllListing) -> list[str]:
    """A DLL built from a plain .def file exports exactly its names, imports only
    Windows' own DLLs."""
    wanted = sorted(line.strip() for line in def_text.splitlines()
                    if re.match(r"^\s+[A-Za-z_]", line))
    exported = sorted(listing.names)
    errors = []
    if exported != wanted:
        errors.append(f"exported but not in the .def file: {sorted(set(exported) - set(wanted))}; "
                      f"in the .def file but not exported: {sorted(set(wanted) - set(exported))}")
    return errors + import_errors(listing)


def run(command: list[str]) -> str:
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise TableError(f"{' '.join(command)} failed:\n{result.stderr}")
    return result.stdout


def objdump_listing(objdump: str, dll: str) -> str:
    return run([objdump, "-p", "-h", "-t", dll])


def nm_names(nm: str, library: str, dynamic: bool) -> list[str]:
    options = ["-D", "--defined-only"] if dynamic else ["--defined-only"]
    names = []
    for line in run([nm, *options, library]).splitlines():
        fields = line.split()
        if len(fields) == 3 and len(fields[1]) == 1:
            names.append(fields[2])
    return names


# --- C declarations, as the compiler reads them -------------------------------------

@dataclasses.dataclass(frozen=True)
class CDeclaration:
    name: str
    result: str
    parameters: tuple[str, ...]
    static: bool


AUX_LINE = re.compile(r"^/\* (.+):\d+:\w+ \*/ (extern|static) (.+?) ?\b([A-Za-z0-9_]+) "
                      r"\((.*)\);")


def _c_type(text: str) -> str:
    return re.sub(r"\s*\*", "*", " ".join(text.split()))


def read_declarations(compiler: str, header: Path) -> list[CDeclaration]:
    """The functions a header declares, from GCC's -aux-info, which writes every
    prototype of a translation unit as the compiler understood it."""
    with tempfile.TemporaryDirectory() as scratch:
        info = Path(scratch) / "declarations.txt"
        run([compiler, "-fsyntax-only", "-aux-info", str(info), "-x", "c", str(header)])
        declarations = []
        for line in info.read_text().splitlines():
            matched = AUX_LINE.match(line)
            if not matched or Path(matched.group(1)).resolve() != header.resolve():
                continue
            _, storage, result, name, parameters = matched.groups()
            listed = () if parameters == "void" else tuple(
                _c_type(p) for p in parameters.split(","))
            declarations.append(CDeclaration(name, _c_type(result), listed, storage == "static"))
    if not declarations:
        raise TableError(f"{compiler} read no function declarations from {header}")
    return declarations


def header_errors(table: Table, declarations: list[CDeclaration]) -> list[str]:
    """merlox.h declares exactly the table's operations, with the table's types (its
    inline helpers aside: they are not exported)."""
    errors = []
    declared = {d.name: d for d in declarations if not d.static}
    for name, declaration in declared.items():
        if name not in table.signatures:
            errors.append(f"merlox.h declares {name}, which is no operation of the export table")
            continue
        signature = table.signatures[name]
        wanted = (signature.result, tuple(p.ctype for p in signature.parameters))
        if (declaration.result, declaration.parameters) != wanted:
            errors.append(f"merlox.h declares {declaration.result} {name}"
                          f"({', '.join(declaration.parameters) or 'void'}), the table "
                          f"{signature.result} {name}({signature.c_parameters(names=False)})")
    errors += [f"merlox.h does not declare {op}" for op in table.operations if op not in declared]
    return errors


def simulator_functions(compiler: str, header: Path) -> list[str]:
    return [d.name for d in read_declarations(compiler, header) if not d.static]


# --- The bindings ------------------------------------------------------------------

def python_functions(package_dir: str) -> dict[str, tuple[object, Optional[list[object]]]]:
    """Imports the package from package_dir, lets it load the library (MERLOX_LIBRARY
    names it) and declare its functions and the simulator's, and reads back each
    declared function's restype and argtypes."""
    sys.path.insert(0, package_dir)
    import ctypes

    import merlox._native as native  # type: ignore
    import merlox.sim as sim  # type: ignore

    library = native.raw_library()
    sim.library()
    return {name: (item.restype, item.argtypes) for name, item in vars(library).items()
            if isinstance(item, ctypes._CFuncPtr)}


def python_errors(table: Table, functions: dict[str, tuple[object, Optional[list[object]]]],
                  simulator: list[str], record: object) -> list[str]:
    """functions: each declared name's restype and argtypes; record: the package's
    ctypes structure for TSensorRecord."""
    import ctypes

    def value(ctype: str) -> object:
        return record if ctype == "TSensorRecord" else getattr(ctypes, VALUE_TYPES[ctype][2])

    def expected(p: Parameter) -> object:
        if p.role is None:
            return value(p.ctype)
        if p.pointee in ("void", "const void"):
            return ctypes.c_void_p
        if p.role == "text":
            return ctypes.POINTER(ctypes.c_char)
        return ctypes.POINTER(value(p.pointee))

    def spelled(types: Iterable[object]) -> str:
        return ", ".join(getattr(t, "__name__", str(t)) for t in types)

    errors = []
    for operation in table.operations:
        if operation not in functions or functions[operation][1] is None:
            errors.append(f"Python: no prototype of {operation}")
            continue
        signature = table.signatures[operation]
        restype, argtypes = functions[operation]
        wanted = [expected(p) for p in signature.parameters]
        if restype is not value(signature.result):
            errors.append(f"Python: {operation} returns {spelled([restype])}, "
                          f"not {signature.result}")
        if list(argtypes or []) != wanted:
            errors.append(f"Python: {operation} takes ({spelled(argtypes or [])}), "
                          f"not ({spelled(wanted)})")
    errors += [f"Python: no prototype of {function}" for function in simulator
               if function not in functions or functions[function][1] is None]
    declared = {name for name, (_, argtypes) in functions.items() if argtypes is not None}
    errors += [f"Python: {name} is declared but is no operation of the table nor of merloxsim.h"
               for name in sorted(declared - set(table.operations) - set(simulator))]
    return errors


def csharp_errors(table: Table, methods: list[str], simulator: list[str]) -> list[str]:
    """methods: ListDllImports' lines, "entry|convention|charset|result|param;param",
    each parameter as "Type[&][ out][ in]"."""
    def value(ctype: str) -> str:
        return VALUE_TYPES[ctype][0]

    def expected(p: Parameter) -> str:
        if p.role is None:
            return value(p.ctype)
        if p.role == "out":
            return value(p.pointee) + "& out"
        if p.role == "inout":
            return value(p.pointee) + "&"
        if p.role == "outbuf":
            return "System.Byte[] out"
        if p.role == "inbuf":
            return "System.Byte[] in"
        return "System.Text.StringBuilder"

    found: dict[str, list[str]] = {}
    for line in methods:
        fields = line.split("|")
        found.setdefault(fields[0], []).append(line)
    errors = []
    for operation in table.operations:
        signature = table.signatures[operation]
        charset = "Ansi" if any(p.role == "text" for p in signature.parameters) else "*"
        params = ";".join(expected(p) for p in signature.parameters)
        if operation not in found:
            errors.append(f"C#: no DllImport of {operation}")
        for line in found.get(operation, []):
            _, convention, got_charset, result, got_params = line.split("|")
            if convention != "StdCall":
                errors.append(f"C#: {operation} is {convention}, not StdCall")
            if charset != "*" and got_charset != charset:
                errors.append(f"C#: {operation} passes its text as {got_charset}, not {charset}")
            if result != value(signature.result):
                errors.append(f"C#: {operation} returns {result}, not {value(signature.result)}")
            if got_params != params:
                errors.append(f"C#: {operation} takes ({got_params}), not ({params})")
    errors += [f"C#: no DllImport of {function}" for function in simulator if function not in found]
    errors += [f"C#: {entry} is imported but is no operation of the table nor of merloxsim.h"
               for entry in sorted(found) if entry not in table.signatures and entry not in simulator]
    return errors


# --- The tables of the tests -------------------------------------------------------

def coverage_errors(table: Table, sources: list[Path]) -> list[str]:
    """Each operation is called in each source (as "Name(") or named there in a line
    "// not exercised here: Name (why)"; an exclusion that names no operation, or
    one the source calls after all, fails too, so the lists cannot go stale."""
    problems = []
    for source in sources:
        text = source.read_text()
        excluded = re.findall(r"// not exercised here: ([A-Za-z0-9_]+)", text)
        problems += [f"{source.name}: '{op}' is not an operation of the export table"
                     for op in excluded if op not in table.signatures]
        for operation in table.operations:
            called = re.search(r"[^A-Za-z0-9_]%s\(" % operation, text) is not None
            if called and operation in excluded:
                problems.append(f"{source.name}: {operation} is called but listed as not exercised")
            elif not called and operation not in excluded:
                problems.append(f"{source.name}: {operation} is neither called nor listed as "
                                "not exercised")
    return problems


# --- The self-test of the DLL check -------------------------------------------------

def dll_selftest(table_text: str, listing_text: str) -> list[str]:
    """check-dll must accept the real DLL and reject each altered copy of the table
    or of the listing with the complaint that names the fault."""
    table = Table(table_text)
    rows = table.rows
    first, last = rows[0], rows[-1]
    if first.operation == last.operation:
        raise TableError("the first and last rows of the table name one operation")

    def address_line(ordinal: int) -> str:
        matched = re.search(r"\t\[ *\d+\] \+base\[ *%d\] [0-9a-f]+ Export RVA" % ordinal,
                            listing_text)
        if not matched:
            raise TableError(f"no address for ordinal {ordinal} in the listing")
        return matched.group(0)

    def rva(line: str) -> str:
        return line.split()[-3]

    def at(line: str, address: str) -> str:
        return re.sub(r"[0-9a-f]+ Export RVA$", f"{address} Export RVA", line)

    def line_of(row: Row) -> str:
        return next(line for line in table_text.splitlines()
                    if line.startswith(f"{row.ordinal} {row.name} "))

    vb_line = address_line(first.ordinal)
    plain_line = address_line(first.ordinal + 2)
    other_vb_line = address_line(next(r for r in rows if r.operation == last.operation).ordinal)
    # A synonym's row, made a synonym of another operation.
    synonym = next(r for r in rows if r.name != r.operation and r.operation != last.operation)
    last_rest = line_of(last)[len(f"{last.ordinal}"):]

    # (what, part, old text, new text, complaint)
    cases = [
        ("shifted ordinals", "table", line_of(last) + "\n", f"{last.ordinal + 1}{last_rest}\n",
         f"_{last.name} is at ordinal"),
        ("a row missing from the table", "table", line_of(last) + "\n", "",
         "is exported but not in the export table"),
        ("a name missing from the DLL", "table", line_of(last) + "\n",
         f"{line_of(last)}\n9000 SelfTestExtra {first.operation}\n",
         "SelfTestExtra is missing from the exports"),
        ("a synonym of another operation", "table", line_of(synonym) + "\n",
         f"{synonym.ordinal} {synonym.name} {last.operation}\n", f"both name {last.operation}"),
        ("a plain name away from its underscore twin", "listing", plain_line,
         at(plain_line, rva(vb_line)), f"both name {first.operation}"),
        ("an extra name", "listing", "[Ordinal/Name Pointer] Table\n",
         "[Ordinal/Name Pointer] Table\n\t[   0] SelfTestExtra\n",
         "SelfTestExtra is exported but not"),
        ("an export by ordinal only", "listing", vb_line,
         vb_line + "\n\t[9000] +base[9015] 1000 Export RVA",
         "ordinal 9015 is exported but belongs to no name"),
        ("a VB name at the operation itself", "listing", vb_line, at(vb_line, rva(plain_line)),
         "shares its address"),
        ("a VB name at another forwarder", "listing", vb_line, at(vb_line, rva(other_vb_line)),
         f"but VBEntry_{first.operation} is at"),
        ("a forwarded export", "listing", vb_line, vb_line.replace("Export RVA", "Forwarder RVA"),
         "is a Forwarder entry"),
        ("the C++ runtime imported", "listing", "DLL Name: msvcrt.dll",
         "DLL Name: libstdc++-6.dll", "imports libstdc++-6.dll, which is not a Windows system DLL"),
        ("the thread library imported", "listing", "DLL Name: SETUPAPI.dll",
         "DLL Name: libwinpthread-1.dll", "imports libwinpthread-1.dll"),
        ("no export directory", "listing", "Export Address Table -- Ordinal Base", "Unrelated",
         "no export directory found"),
    ]

    failures = []
    if errors := dll_errors(table, read_listing(listing_text)):
        failures.append("the real DLL was rejected:\n  " + "\n  ".join(errors))
    for what, part, old, new, complaint in cases:
        texts = {"table": table_text, "listing": listing_text}
        if old not in texts[part]:
            failures.append(f"{what}: the text to alter is not in the {part}")
            continue
        texts[part] = texts[part].replace(old, new)
        try:
            errors = dll_errors(Table(texts["table"]), read_listing(texts["listing"]))
        except TableError as error:
            errors = [str(error)]
        if not errors:
            failures.append(f"{what}: accepted")
        elif not any(complaint in error for error in errors):
            failures.append(f"{what}: rejected without \"{complaint}\":\n  " + "\n  ".join(errors))
    return failures


# --- The command line --------------------------------------------------------------

def report(what: str, errors: list[str]) -> int:
    if errors:
        print(f"{what}:\n  " + "\n  ".join(errors), file=sys.stderr)
        return 1
    print(f"{what}: as the export table says")
    return 0


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--table", type=Path, default=DEFAULT_TABLE)
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("generate")
    for kind in OUTPUTS:
        command.add_argument("--" + kind, type=Path)
    commands.add_parser("write-sources")
    commands.add_parser("check-sources")
    for name in ("check-dll", "check-dll-selftest"):
        command = commands.add_parser(name)
        command.add_argument("dll")
        command.add_argument("--objdump", required=True)
        command.add_argument("--listing", help="a listing made before, in place of objdump's")
        command.add_argument("--def-file", type=Path,
                             help="check against this .def file's names instead of the table")
    for name in ("check-import-library", "check-shared-library"):
        command = commands.add_parser(name)
        command.add_argument("library")
        command.add_argument("--nm", required=True)
        command.add_argument("--compiler", help="the C compiler that reads merloxsim.h")
    command = commands.add_parser("check-header")
    command.add_argument("--compiler", required=True)
    command = commands.add_parser("check-python")
    command.add_argument("package_dir")
    command.add_argument("--compiler", required=True)
    command = commands.add_parser("check-csharp")
    command.add_argument("assembly")
    command.add_argument("--lister", required=True, help="ListDllImports.exe")
    command.add_argument("--mono", required=True)
    command.add_argument("--compiler", required=True)
    command = commands.add_parser("check-coverage")
    command.add_argument("sources", nargs="+", type=Path)
    args = parser.parse_args(argv)

    try:
        table = Table.read(args.table)
        merlox_h = SOURCE_DIR / "include" / "merlox.h"
        merloxsim_h = SOURCE_DIR / "include" / "merloxsim.h"
        if args.command == "generate":
            for kind, write in OUTPUTS.items():
                path = getattr(args, kind.replace("-", "_"))
                if path is not None:
                    write_if_different(path, write(table))
            return 0
        if args.command == "write-sources":
            for path, text in checked_in_sources(table).items():
                write_if_different(path, text)
            return 0
        if args.command == "check-sources":
            return report("the files written from the export table",
                          [f"{path.relative_to(SOURCE_DIR)} differs from what the table gives: "
                           "run tools/exports/merlox_exports.py write-sources"
                           for path, text in checked_in_sources(table).items()
                           if path.read_text() != text])
        if args.command in ("check-dll", "check-dll-selftest"):
            text = Path(args.listing).read_text() if args.listing else objdump_listing(
                args.objdump, args.dll)
            if args.command == "check-dll-selftest":
                return report("the DLL check on altered copies",
                              dll_selftest(args.table.read_text(), text))
            listing = read_listing(text)
            if args.def_file:
                return report(args.dll, companion_errors(args.def_file.read_text(), listing))
            return report(args.dll, dll_errors(table, listing))
        if args.command == "check-import-library":
            members = sorted(name[len("__imp_"):] for name in nm_names(args.nm, args.library, False)
                             if name.startswith("__imp_"))
            wanted = sorted(export.name for export in table.exports())
            return report(args.library, [] if members == wanted else [
                f"missing: {sorted(set(wanted) - set(members))}",
                f"not exported: {sorted(set(members) - set(wanted))}"])
        if args.command == "check-shared-library":
            exported = sorted(nm_names(args.nm, args.library, True))
            wanted = sorted(set(table.operations)
                            | set(simulator_functions(args.compiler, merloxsim_h)))
            return report(args.library, [] if exported == wanted else [
                f"exported but not wanted: {sorted(set(exported) - set(wanted))}",
                f"wanted but not exported: {sorted(set(wanted) - set(exported))}"])
        if args.command == "check-header":
            return report("merlox.h", header_errors(table, read_declarations(args.compiler,
                                                                             merlox_h)))
        if args.command == "check-python":
            functions = python_functions(args.package_dir)
            from merlox._types import TSensorRecord  # type: ignore
            return report("the Python binding", python_errors(
                table, functions, simulator_functions(args.compiler, merloxsim_h), TSensorRecord))
        if args.command == "check-csharp":
            methods = run([args.mono, args.lister, args.assembly]).splitlines()
            return report("the C# binding", csharp_errors(
                table, methods, simulator_functions(args.compiler, merloxsim_h)))
        if args.command == "check-coverage":
            return report(f"{len(args.sources)} operation tables",
                          coverage_errors(table, args.sources))
    except TableError as error:
        print(error, file=sys.stderr)
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main())
