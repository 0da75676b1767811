// MERLOX_SIMULATOR: simulated cards for a program that was not written for them.
//
// The library itself reads no environment variable; the assembly does, once, before
// its first call into the library (a Card, Card.List, Card.BySerialNumber,
// Card.Discover):
//   unset or empty  the real cards
//   1               cards simulated in this process: two of product 0x8080, the
//                   cards merloxsim serve starts with
//   NAME            the shared simulator merloxsim serve --name NAME runs
// A value that names no simulator this process can use throws SimulatorException,
// naming the variable and its value, at every such call: running on the real cards
// instead would be worse than not running.
using System;
using System.Text.RegularExpressions;

namespace MerloxCards
{
    internal static class Simulator
    {
        internal const string Variable = "MERLOX_SIMULATOR";
        internal const uint InProcessCards = 2;  // as merloxsim serve starts with

        static readonly object Gate = new object();
        static bool selected;

        internal static void Select()
        {
            lock (Gate)
            {
                if (selected) return;
                SelectFor(Environment.GetEnvironmentVariable(Variable));
                selected = true;
            }
        }

        static void SelectFor(string value)
        {
            if (string.IsNullOrEmpty(value)) return;
            string setting = Variable + "=" + value;
            if (!Regex.IsMatch(value, @"\A[A-Za-z0-9_-]{1,64}\z"))
            {
                throw new SimulatorException(
                    MerloxSim.StatusInvalidParameter,
                    setting + " is neither 1 nor the name of a shared simulator (1 to 64 " +
                        "letters, digits, '-' or '_')");
            }
            try
            {
                // MERLOXSIM.dll attaches to a MERLOX.dll that is loaded already; this call
                // loads it and does nothing else.
                Merlox.CustomEEPROMRead();
                if (value == "1")
                {
                    Check(setting, MerloxSim.MERLOXSIM_Attach(IntPtr.Zero));
                    Check(setting, MerloxSim.MERLOXSIM_PlugRehearsalCards(InProcessCards, null));
                    return;
                }
                uint status = MerloxSim.MERLOXSIM_UseSharedSimulator(value);
                if (status == MerloxSim.StatusNoSimulator)
                {
                    throw new SimulatorException(
                        status, setting + ": no simulator runs under the name " + value +
                                    " (merloxsim serve --name " + value + " runs one)");
                }
                Check(setting, status);
            }
            catch (DllNotFoundException error)
            {
                throw new SimulatorException(
                    MerloxSim.StatusModNotFound, setting + ": the simulator cannot be loaded: " + error.Message);
            }
            catch (EntryPointNotFoundException error)
            {
                throw new SimulatorException(
                    MerloxSim.StatusProcNotFound, setting + ": the simulator cannot be loaded: " + error.Message);
            }
        }

        static void Check(string setting, uint status)
        {
            if (status != 0)
            {
                throw new SimulatorException(
                    status, setting + ": the simulator cannot be used (status " + status + ")");
            }
        }
    }
}
