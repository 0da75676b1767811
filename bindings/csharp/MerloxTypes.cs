// The records and flags MerloxCards.Card hands out, each shown by what it means.
using System;
using System.Collections.Generic;
using System.Globalization;

namespace MerloxCards
{
    // The watchdog status byte, decoded.
    [Flags]
    public enum WatchdogStatus
    {
        None = 0,
        Running = 1,
        EventsEnabled = 2,
        HasResetHost = 4,
    }

    // What the library's background thread does at a watchdog event (Card.HandleEvent),
    // one name per flag as in merlox.h's MERLOX_REACT_* and merloxctl: Stop, and at most
    // one of the restarts. A restart with the watchdog still running first gives the
    // card a 90 s timeout, so that the host is reset if Windows hangs on the way down.
    // The old names Exit and ForceExit stay for existing callers; they come first
    // because Mono's ToString shows the name declared last for a value.
    [Flags]
    public enum Reaction : uint
    {
        Ignore = 0,
        Stop = 1,  // stop the watchdog
        [Obsolete("the old name of Reaction.Restart")]
        Exit = 2,
        Restart = 2,  // ask Windows to restart
        [Obsolete("the old name of Reaction.ForceRestart")]
        ForceExit = 4,
        ForceRestart = 4,  // make Windows restart by force
    }

    // How a byte of inputs or outputs reads: hex and the bits that are set.
    internal static class Bits
    {
        internal static string Of(byte value)
        {
            var set = new List<string>();
            for (int bit = 0; bit < 8; ++bit)
            {
                if ((value >> bit & 1) != 0) set.Add(bit.ToString(CultureInfo.InvariantCulture));
            }
            return string.Format(CultureInfo.InvariantCulture, "0x{0:X2} [{1}]", value,
                                 string.Join(", ", set));
        }
    }

    // A card's product id, base port address (card number x 16) and name.
    public sealed class CardInfo
    {
        public uint ProductId { get; private set; }
        public int Base { get; private set; }
        public string Name { get; private set; }

        public CardInfo(uint productId, int baseAddress, string name)
        {
            ProductId = productId;
            Base = baseAddress;
            Name = name;
        }

        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture, "product 0x{0:X4}, base {1}, \"{2}\"",
                                 ProductId, Base, Name);
        }
    }

    // One card present, as Card.List() gives it and merloxctl list shows it.
    public sealed class CardSummary
    {
        public int Number { get; private set; }
        public uint ProductId { get; private set; }
        public string Name { get; private set; }
        public ulong? SerialNumber { get; private set; }  // null: the card has none

        public CardSummary(int number, uint productId, string name, ulong? serialNumber)
        {
            Number = number;
            ProductId = productId;
            Name = name;
            SerialNumber = serialNumber;
        }

        public override string ToString()
        {
            string serial = SerialNumber.HasValue
                                ? string.Format(CultureInfo.InvariantCulture, "serial 0x{0:X16}",
                                                SerialNumber.Value)
                                : "no serial number";
            return string.Format(CultureInfo.InvariantCulture, "card {0}: product 0x{1:X4}, \"{2}\", {3}",
                                 Number, ProductId, Name, serial);
        }
    }

    // One change-of-state packet: the card's timestamp, the bytes the library hands out
    // and the sensor values the packet carries.
    public sealed class ChangeOfState : EventArgs
    {
        public const int Length = 7;  // every byte the library hands out of a packet

        public uint Timestamp { get; private set; }
        public byte[] Data { get; private set; }
        public TSensorRecord Sensors { get; private set; }

        public ChangeOfState(uint timestamp, byte[] data, TSensorRecord sensors)
        {
            Timestamp = timestamp;
            Data = data;
            Sensors = sensors;
        }

        public byte Inputs { get { return Data[0]; } }         // after the change
        public byte Outputs { get { return Data[1]; } }
        public byte PacketCount { get { return Data[2]; } }
        public byte WentHigh { get { return Data[3]; } }       // inputs gone to 1
        public byte LatchedRising { get { return Data[4]; } }
        public byte LatchedFalling { get { return Data[5]; } }
        public byte Changed { get { return Data[6]; } }

        public override string ToString()
        {
            // A packet cut short shows its bytes rather than reading past them.
            if (Data == null || Data.Length < Length)
            {
                return "timestamp " + Timestamp + ", data " +
                       (Data == null ? "none" : BitConverter.ToString(Data));
            }
            return string.Format(CultureInfo.InvariantCulture,
                                 "inputs {0}, changed {1}, went high {2}, outputs {3}, timestamp {4}",
                                 Bits.Of(Inputs), Bits.Of(Changed), Bits.Of(WentHigh),
                                 Bits.Of(Outputs), Timestamp);
        }
    }

    // A watchdog event the card sent: the watchdog ran out.
    public sealed class WatchdogEventArgs : EventArgs
    {
        public int Card { get; private set; }

        public WatchdogEventArgs(int card)
        {
            Card = card;
        }

        public override string ToString()
        {
            return "watchdog event of card " + Card;
        }
    }
}
