"""The export table's reader refuses what would let a list drift from the table.

Each test takes a small table, or a small altered copy of what a check reads (the
declarations of merlox.h, a binding's functions, a test table), and expects the
complaint that names the fault. The checks on what the build made (the DLL, the
import library, libmerlox.so, the bindings as built) run as tests of their own.
"""

from __future__ import annotations

import ctypes
import tempfile
import unittest
from pathlib import Path

import merlox_exports as exports

# Two operations and a synonym of the first; Beta passes every kind of pointer.
TABLE = """\
# a comment
3 Alpha Alpha stdcall uint32_t (int32_t CardNum, out uint32_t* pValue)
6 Beta Beta stdcall uint16_t (int32_t CardNum, inout uint32_t* pSize, text char* pName, \
inbuf const void* Data, outbuf void* Buffer)
9 AlphaSynonym Alpha
"""
ALPHA = "3 Alpha Alpha stdcall uint32_t (int32_t CardNum, out uint32_t* pValue)"


def altered(old: str, new: str) -> str:
    if old not in TABLE:
        raise AssertionError(f"the fixture has no '{old}'")
    return TABLE.replace(old, new)


class TableTest(unittest.TestCase):
    def test_each_row_gives_three_names_and_one_signature_per_operation(self) -> None:
        table = exports.Table(TABLE)
        self.assertEqual(table.operations, ["Alpha", "Beta"])
        self.assertEqual(
            [(e.name, e.ordinal, e.kind, e.operation) for e in table.exports()],
            [("VBAlpha", 3, "vb", "Alpha"), ("_Alpha", 4, "op", "Alpha"), ("Alpha", 5, "op", "Alpha"),
             ("VBBeta", 6, "vb", "Beta"), ("_Beta", 7, "op", "Beta"), ("Beta", 8, "op", "Beta"),
             ("VBAlphaSynonym", 9, "vb", "Alpha"), ("_AlphaSynonym", 10, "op", "Alpha"),
             ("AlphaSynonym", 11, "op", "Alpha")])
        beta = table.signatures["Beta"]
        self.assertEqual([(p.role, p.ctype) for p in beta.parameters],
                         [(None, "int32_t"), ("inout", "uint32_t*"), ("text", "char*"),
                          ("inbuf", "const void*"), ("outbuf", "void*")])

    def test_refuses_a_table_that_would_mislead_a_list(self) -> None:
        cases = [
            ("a row without its operation", altered("9 AlphaSynonym Alpha", "9 AlphaSynonym"),
             "malformed export row"),
            ("a name twice", TABLE + "12 AlphaSynonym Alpha\n", "AlphaSynonym appears twice"),
            ("a row in another's ordinals", TABLE + "10 Gamma Alpha\n",
             "ordinal 10 overlaps the row before"),
            ("a row moved before another", TABLE + "2 Gamma Alpha\n", "overlaps"),
            ("a signature on a synonym's row",
             altered("9 AlphaSynonym Alpha", "9 AlphaSynonym Alpha stdcall uint32_t ()"),
             "only Alpha's own row carries its signature"),
            ("an operation's own row without its signature", altered(ALPHA, "3 Alpha Alpha"),
             "Alpha's own row has no signature"),
            ("a synonym of an operation without a row", TABLE + "12 Delta Gamma\n",
             "Gamma has no row of its own"),
            ("a pointer that does not say how it is passed",
             altered("out uint32_t* pValue", "uint32_t* pValue"), "says how it is passed"),
            ("a role on a value", altered("int32_t CardNum, out", "out int32_t CardNum, out"),
             "takes no role or const"),
            ("a filled buffer that is const", altered("outbuf void*", "outbuf const void*"),
             "outbuf Buffer cannot point to const void"),
            ("text that is not characters", altered("text char*", "text uint8_t*"),
             "text pName cannot point to uint8_t"),
            ("a type the bindings cannot spell", altered("int32_t CardNum, out", "long CardNum, out"),
             "unknown value type long"),
            ("a structure by value", altered("int32_t CardNum, out", "TSensorRecord CardNum, out"),
             "unknown value type TSensorRecord"),
            ("another calling convention", altered("Alpha stdcall", "Alpha cdecl"),
             "unknown calling convention cdecl"),
            ("a result the bindings cannot spell", altered("Alpha stdcall uint32_t", "Alpha stdcall double"),
             "unknown result type double"),
            ("a parameter name twice", altered("pValue)", "CardNum)"), "a parameter name appears twice"),
            ("an unreadable parameter", altered("out uint32_t* pValue", "out uint32_t* *pValue"),
             "unreadable parameter"),
            ("no rows", "# only a comment\n", "no rows"),
        ]
        for what, text, complaint in cases:
            with self.subTest(what):
                with self.assertRaises(exports.TableError) as raised:
                    exports.Table(text)
                self.assertIn(complaint, str(raised.exception))


class WrittenFilesTest(unittest.TestCase):
    def test_def_file_puts_vb_names_at_the_forwarder_and_synonyms_at_the_operation(self) -> None:
        self.assertEqual(exports.module_definition(exports.Table(TABLE)).splitlines()[2:], [
            "  VBAlpha = VBEntry_Alpha @3", "  _Alpha = Alpha @4", "  Alpha = Alpha @5",
            "  VBBeta = VBEntry_Beta @6", "  _Beta = Beta @7", "  Beta = Beta @8",
            "  VBAlphaSynonym = VBEntry_Alpha @9", "  _AlphaSynonym = Alpha @10",
            "  AlphaSynonym = Alpha @11"])

    def test_forwarders_and_static_asserts_carry_each_parameter_in_order(self) -> None:
        table = exports.Table(TABLE)
        forwarders = exports.vb_forwarders(table)
        self.assertIn("uint16_t MERLOX_API VBEntry_Beta(int32_t CardNum, uint32_t* pSize, "
                      "char* pName, const void* Data, void* Buffer) {\n"
                      "  return Beta(CardNum, pSize, pName, Data, Buffer);\n}", forwarders)
        self.assertNotIn("VBEntry_AlphaSynonym", forwarders)
        self.assertIn("std::is_same_v<decltype(&Beta), uint16_t (MERLOX_API*)(int32_t, uint32_t*, "
                      "char*, const void*, void*)>", exports.signature_checks(table))


class VbModuleTest(unittest.TestCase):
    HEAD = "Public Module Merlox\n    ' Cards\n"
    ALPHA = ('    Declare Function Alpha Lib "MERLOX.dll" Alias "VBAlpha" '
             "(ByVal CardNum As Integer, ByRef pValue As Integer) As Integer\n")
    BETA = ('    Declare Ansi Function Beta Lib "MERLOX.dll" Alias "VBBeta" '
            "(ByVal CardNum As Integer, ByRef pSize As Integer, ByVal pName As StringBuilder, "
            "<[In]()> ByVal Data() As Byte, <Out()> ByVal Buffer() As Byte) As UShort\n")
    TAIL = "End Module\n"

    def test_declare_lines_are_written_from_the_table_and_the_rest_kept(self) -> None:
        table = exports.Table(TABLE)
        current = self.HEAD + self.ALPHA + self.BETA + self.TAIL
        cases = [
            ("as written", current),
            ("an alias on another entry point", current.replace('"VBAlpha"', '"VBBeta"')),
            ("a parameter passed by value", current.replace("ByRef pValue", "ByVal pValue")),
            ("a narrower result", current.replace("As UShort", "As Byte")),
            ("Ansi dropped", current.replace("Declare Ansi Function", "Declare Function")),
            ("a missing operation", self.HEAD + self.ALPHA + self.TAIL),
        ]
        for what, text in cases:
            with self.subTest(what):
                self.assertEqual(exports.vb_module(table, text), current)

    def test_refuses_declarations_of_no_operation_or_twice(self) -> None:
        table = exports.Table(TABLE)
        cases = [
            ("no such operation", self.ALPHA.replace("Function Alpha", "Function Gamma"),
             "declares Gamma, which is no operation"),
            ("twice", self.ALPHA, "declares Alpha twice"),
        ]
        for what, extra, complaint in cases:
            with self.subTest(what):
                with self.assertRaises(exports.TableError) as raised:
                    exports.vb_module(table, self.HEAD + self.ALPHA + extra + self.BETA + self.TAIL)
                self.assertIn(complaint, str(raised.exception))


def declaration(name: str, result: str, *parameters: str,
                static: bool = False) -> exports.CDeclaration:
    return exports.CDeclaration(name, result, parameters, static)


class HeaderTest(unittest.TestCase):
    def test_header_declares_exactly_the_operations_with_their_types(self) -> None:
        table = exports.Table(TABLE)
        alpha = declaration("Alpha", "uint32_t", "int32_t", "uint32_t*")
        beta = declaration("Beta", "uint16_t", "int32_t", "uint32_t*", "char*", "const void*", "void*")
        helper = declaration("MERLOX_StatusText", "const char*", "uint32_t", static=True)
        self.assertEqual(exports.header_errors(table, [alpha, beta, helper]), [])
        cases = [
            ("a function the table lacks", [alpha, beta, declaration("Gamma", "uint32_t")],
             "declares Gamma, which is no operation"),
            ("an operation missing", [alpha], "does not declare Beta"),
            ("a parameter of another width", [declaration("Alpha", "uint32_t", "uint32_t", "uint32_t*"),
                                              beta], "declares uint32_t Alpha(uint32_t, uint32_t*)"),
            ("a pointer lost", [declaration("Alpha", "uint32_t", "int32_t", "uint32_t"), beta],
             "the table uint32_t Alpha(int32_t, uint32_t*)"),
            ("another result", [declaration("Alpha", "int32_t", "int32_t", "uint32_t*"), beta],
             "declares int32_t Alpha"),
            ("const dropped", [alpha, declaration("Beta", "uint16_t", "int32_t", "uint32_t*", "char*",
                                                  "void*", "void*")], "declares uint16_t Beta"),
        ]
        for what, declarations, complaint in cases:
            with self.subTest(what):
                errors = exports.header_errors(table, declarations)
                self.assertTrue(any(complaint in e for e in errors), errors)

    def test_reads_declarations_as_the_compiler_does(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            header = Path(scratch) / "h.h"
            header.write_text("#include <stdint.h>\n#define API\ntypedef struct R { int x; } R;\n"
                              "uint32_t API Alpha(int32_t a,\n    uint32_t *b);\n"
                              "static inline int Helper(void) { return 0; }\n"
                              "int16_t Gamma(const void* p, R* r);\n")
            self.assertEqual(exports.read_declarations("gcc", header), [
                declaration("Alpha", "uint32_t", "int32_t", "uint32_t*"),
                declaration("Helper", "int", static=True),
                declaration("Gamma", "int16_t", "const void*", "R*")])


class BindingsTest(unittest.TestCase):
    SIMULATOR = ["MERLOXSIM_Reset"]

    def test_csharp_imports_match_the_signatures(self) -> None:
        table = exports.Table(TABLE)
        alpha = "Alpha|StdCall|None|System.UInt32|System.Int32;System.UInt32& out"
        beta = ("Beta|StdCall|Ansi|System.UInt16|System.Int32;System.UInt32&;"
                "System.Text.StringBuilder;System.Byte[] in;System.Byte[] out")
        sim = "MERLOXSIM_Reset|StdCall|None|System.UInt32|"
        self.assertEqual(exports.csharp_errors(table, [alpha, beta, sim], self.SIMULATOR), [])
        cases = [
            ("an operation not imported", [beta, sim], "no DllImport of Alpha"),
            ("a simulator function not imported", [alpha, beta], "no DllImport of MERLOXSIM_Reset"),
            ("an import of no operation", [alpha, beta, sim, "Gamma|StdCall|None|System.UInt32|"],
             "Gamma is imported but is no operation"),
            ("ref for out", [alpha.replace("& out", "&"), beta, sim], "Alpha takes"),
            ("out for ref", [alpha, beta.replace("UInt32&;", "UInt32& out;"), sim], "Beta takes"),
            ("a signed parameter for an unsigned one", [alpha.replace("UInt32&", "Int32&"), beta, sim],
             "Alpha takes (System.Int32;System.Int32& out)"),
            ("a buffer's direction", [alpha, beta.replace("[] in", "[] out"), sim], "Beta takes"),
            ("another result", [alpha.replace("|System.UInt32|", "|System.Int32|"), beta, sim],
             "Alpha returns System.Int32"),
            ("another calling convention", [alpha.replace("StdCall", "Cdecl"), beta, sim],
             "Alpha is Cdecl"),
            ("text not ANSI", [alpha, beta.replace("Ansi", "Unicode"), sim],
             "Beta passes its text as Unicode"),
        ]
        for what, lines, complaint in cases:
            with self.subTest(what):
                errors = exports.csharp_errors(table, lines, self.SIMULATOR)
                self.assertTrue(any(complaint in e for e in errors), errors)

    def test_python_functions_match_the_signatures(self) -> None:
        table = exports.Table(TABLE)

        class Record(ctypes.Structure):
            _fields_ = [("x", ctypes.c_double)]

        u32 = ctypes.c_uint32
        functions: dict[str, tuple[object, object]] = {
            "Alpha": (u32, [ctypes.c_int32, ctypes.POINTER(u32)]),
            "Beta": (ctypes.c_uint16, [ctypes.c_int32, ctypes.POINTER(u32),
                                       ctypes.POINTER(ctypes.c_char), ctypes.c_void_p,
                                       ctypes.c_void_p]),
            "MERLOXSIM_Reset": (u32, []),
        }
        self.assertEqual(exports.python_errors(table, functions, self.SIMULATOR, Record), [])

        def without(name: str) -> dict[str, tuple[object, object]]:
            return {k: v for k, v in functions.items() if k != name}

        def with_(name: str, restype: object, argtypes: object) -> dict[str, tuple[object, object]]:
            return {**functions, name: (restype, argtypes)}

        cases = [
            ("an operation not declared", without("Alpha"), "no prototype of Alpha"),
            ("an operation found but not declared", with_("Alpha", ctypes.c_int, None),
             "no prototype of Alpha"),
            ("a simulator function not declared", without("MERLOXSIM_Reset"),
             "no prototype of MERLOXSIM_Reset"),
            ("a declaration of no operation", with_("Gamma", u32, []),
             "Gamma is declared but is no operation"),
            ("a signed parameter for an unsigned one",
             with_("Alpha", u32, [ctypes.c_int32, ctypes.POINTER(ctypes.c_int32)]), "Alpha takes"),
            ("a value for a pointer", with_("Alpha", u32, [ctypes.c_int32, u32]), "Alpha takes"),
            ("a parameter missing", with_("Alpha", u32, [ctypes.c_int32]), "Alpha takes"),
            ("another result", with_("Alpha", ctypes.c_int32, [ctypes.c_int32, ctypes.POINTER(u32)]),
             "Alpha returns"),
        ]
        for what, declared, complaint in cases:
            with self.subTest(what):
                errors = exports.python_errors(table, declared, self.SIMULATOR, Record)
                self.assertTrue(any(complaint in e for e in errors), errors)


LISTING = """\
The Import Tables (interpreted .idata section contents)
\tDLL Name: KERNEL32.dll
\tDLL Name: msvcrt.dll

Export Address Table -- Ordinal Base 1
\t[   0] +base[   1] 1000 Export RVA
\t[   1] +base[   2] 1010 Export RVA

[Ordinal/Name Pointer] Table
\t[   0] SIM_A
\t[   1] SIM_B

"""
DEF = "LIBRARY X.dll\nEXPORTS\n  SIM_A\n  SIM_B\n"


class CompanionTest(unittest.TestCase):
    def test_a_dll_exports_its_def_files_names_and_imports_only_the_system(self) -> None:
        cases = [
            ("as built", DEF, LISTING, None),
            ("a name the DLL lacks", DEF + "  SIM_C\n", LISTING,
             "in the .def file but not exported: ['SIM_C']"),
            ("a name the .def file lacks", DEF, LISTING.replace("SIM_B", "SIM_B\n\t[   2] SIM_Z"),
             "exported but not in the .def file: ['SIM_Z']"),
            ("the compiler's runtime imported", DEF,
             LISTING.replace("msvcrt.dll", "libgcc_s_seh-1.dll"),
             "imports libgcc_s_seh-1.dll, which is not a Windows system DLL"),
            ("no import directory", DEF, LISTING.replace("The Import Tables", "Nothing"),
             "no import directory found"),
        ]
        for what, def_text, listing, complaint in cases:
            with self.subTest(what):
                errors = exports.companion_errors(def_text, exports.read_listing(listing))
                if complaint is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertTrue(any(complaint in e for e in errors), errors)


class CoverageTest(unittest.TestCase):
    def test_every_operation_is_called_or_excused_and_no_excuse_is_stale(self) -> None:
        table = exports.Table(TABLE)
        complete = "  Alpha(0, &v);\n// not exercised here: Beta (sends nothing)\n"
        cases = [
            ("complete", complete, None),
            ("an operation neither called nor excused", "  Alpha(0, &v);\n",
             "Beta is neither called nor listed as not exercised"),
            ("an excuse of no operation", complete + "// not exercised here: Gamma (gone)\n",
             "'Gamma' is not an operation of the export table"),
            ("an excused operation called", complete + "Beta(0);\n",
             "Beta is called but listed as not exercised"),
            ("a longer name is not the call", "  MyAlpha(0);\n// not exercised here: Beta\n",
             "Alpha is neither called"),
        ]
        for what, text, complaint in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                source = Path(scratch) / "Table.cpp"
                source.write_text(text)
                errors = exports.coverage_errors(table, [source])
                if complaint is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertTrue(any(complaint in e for e in errors), errors)


if __name__ == "__main__":
    unittest.main()
