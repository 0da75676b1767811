// Lists every DllImport method of an assembly as the runtime reads it, one line each:
//   EntryPoint|CallingConvention|CharSet|ResultType|Parameter;Parameter...
// with each parameter as its type's full name ("&" for ref and out), then " out"
// when the parameter carries the Out flag (C# out, or [Out]) and " in" for [In].
// tools/exports/merlox_exports.py check-csharp compares the lines with the export
// table: what the compiler made of the declarations, not their source text.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.InteropServices;

public static class ListDllImports
{
    private static string Describe(ParameterInfo parameter)
    {
        string text = parameter.ParameterType.FullName;
        if (parameter.IsOut) text += " out";
        if (parameter.IsIn) text += " in";
        return text;
    }

    public static int Main(string[] args)
    {
        if (args.Length != 1)
        {
            Console.Error.WriteLine("usage: ListDllImports <assembly>");
            return 2;
        }
        Assembly assembly = Assembly.LoadFrom(args[0]);
        const BindingFlags All = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static;
        var lines = new List<string>();
        foreach (Type type in assembly.GetTypes())
        {
            foreach (MethodInfo method in type.GetMethods(All | BindingFlags.DeclaredOnly))
            {
                var import = (DllImportAttribute)Attribute.GetCustomAttribute(
                    method, typeof(DllImportAttribute));
                if (import == null) continue;
                var parameters = new List<string>();
                foreach (ParameterInfo parameter in method.GetParameters())
                    parameters.Add(Describe(parameter));
                string entry = string.IsNullOrEmpty(import.EntryPoint) ? method.Name : import.EntryPoint;
                lines.Add(string.Join("|", entry, import.CallingConvention, import.CharSet,
                                      method.ReturnType.FullName, string.Join(";", parameters)));
            }
        }
        lines.Sort(StringComparer.Ordinal);
        foreach (string line in lines) Console.WriteLine(line);
        return lines.Count > 0 ? 0 : 1;
    }
}
