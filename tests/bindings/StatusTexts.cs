// Prints MerloxCards.StatusText.Of of each status read from stdin, one
// "status<TAB>text" line each, for check_status_texts.py. Compiled together with
// the binding's own bindings/csharp/MerloxStatus.cs.
using System;

public static class StatusTexts
{
    public static int Main()
    {
        string line;
        while ((line = Console.ReadLine()) != null)
        {
            uint status = uint.Parse(line.Trim());
            Console.WriteLine(status + "\t" + MerloxCards.StatusText.Of(status));
        }
        return 0;
    }
}
