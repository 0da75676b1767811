// MerloxCards.Card: one card, every operation of merlox.h as a method, statuses as
// exceptions, arguments checked before they reach the library, waits as Tasks.
using System;
using System.Collections.Generic;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace MerloxCards
{
    public sealed class Card : IDisposable
    {
        public const int LowestOpenCard = Merlox.LowestOpenCard;
        public const int OnlyOpenCard = Merlox.OnlyOpenCard;
        public const int MaxTimeoutSeconds = 65535;
        public const int MaxResetSeconds = 255;
        public const int MaxSpeakerFrequency = 65279;
        // Input changes and watchdog events kept for the waits at most; beyond it the
        // oldest is dropped (DroppedChanges counts them).
        public const int Backlog = EventPump<ChangeOfState>.Backlog;

        readonly EventPump<ChangeOfState> changes;
        readonly EventPump<WatchdogEventArgs> watchdogEvents;
        volatile bool disposed;

        // The card number (0..31) this Card owns: a selector given to the constructor
        // is resolved there once, so that every call and the final close name the same
        // card even after it has gone and another took the selector's place.
        public int Number { get; private set; }

        // Whether Dispose stops the watchdog first (the default), so that a program that
        // ends, by an exception included, does not leave the host to be reset when the
        // timeout runs out. A program whose watchdog must outlive it sets it false.
        public bool StopOnDispose { get; set; }

        public uint ProductId { get; private set; }

        // Opens the card: CardNotFoundException when no card answers to the number
        // (a card plugged in since the last discovery is found). MERLOX_SIMULATOR is
        // honoured first (see Simulator.cs).
        public Card(int number = OnlyOpenCard)
        {
            if (!(number >= 0 && number <= 31) && number != LowestOpenCard && number != OnlyOpenCard)
            {
                throw new InvalidArgumentException(
                    (uint)MerloxStatus.InvalidIndex,
                    "card number " + number + " is neither 0..31 nor a selector (-2, -3)");
            }
            Simulator.Select();
            // A selector names open cards only: a discovery first opens the cards
            // plugged in since the last one, as a card number would.
            if (number < 0) Merlox.GetNumCards();
            uint pid, nameSize = 0;
            int baseAddress;
            MerloxException.Check(Merlox.QueryCardInfo(number, out pid, out baseAddress, ref nameSize, null));
            Number = baseAddress / 16;
            ProductId = pid;
            StopOnDispose = true;
            int card = Number;
            changes = new EventPump<ChangeOfState>(
                "merlox card " + card + " changes", this, ReadChange,
                () => MerloxException.Check(Merlox.DI_AbortCOSRequest(card)), () => { }, () => { });
            watchdogEvents = new EventPump<WatchdogEventArgs>(
                "merlox card " + card + " watchdog events", this, ReadWatchdogEvent,
                () => MerloxException.Check(Merlox.WDG_AbortEventRequest(card)),
                () => WatchdogReaders.ClaimForReader(card, watchdogEvents),
                () => WatchdogReaders.Release(card, watchdogEvents));
        }

        // The card whose serial number this is: CardNotFoundException when no card
        // present reports it.
        public static Card BySerialNumber(ulong serialNumber)
        {
            Simulator.Select();
            Merlox.GetNumCards();  // finds the cards plugged in since the last discovery
            int number = Merlox.GetCardBySerialNumber(serialNumber);
            if (number < 0)
            {
                throw new CardNotFoundException(
                    (uint)MerloxStatus.FileNotFound,
                    string.Format("no card with the serial number 0x{0:X16}", serialNumber));
            }
            return new Card(number);
        }

        // The cards present, as merloxctl list shows them.
        public static IList<CardSummary> List()
        {
            Simulator.Select();
            var cards = new List<CardSummary>();
            uint numbers = Merlox.GetNumCards();
            for (int card = 0; card < numbers; ++card)
            {
                uint pid, size = 256;
                int baseAddress;
                var name = new StringBuilder((int)size);
                // Free slots between cards and cards gone since the discovery are left out.
                if (Merlox.QueryCardInfo(card, out pid, out baseAddress, ref size, name) != 0) continue;
                ulong serial;
                bool hasSerial = Merlox.QueryCardSerialNumber(card, out serial) == 0;
                cards.Add(new CardSummary(card, pid, name.ToString(), hasSerial ? serial : (ulong?)null));
            }
            return cards;
        }

        // Stops the watchdog (StopOnDispose), ends the event pumps and closes the card.
        // Never throws: it runs while leaving a using block, where the exception that
        // is leaving must win; and a card that has gone still gets its close, which
        // frees its number while it reports the card gone, as it normally does then.
        public void Dispose()
        {
            if (disposed) return;
            disposed = true;
            var closed = new CardNotFoundException((uint)MerloxStatus.FileNotFound,
                                                   "the card was closed");
            if (StopOnDispose && Merlox.WDGInit(Number) == 0) Merlox.WDG_Stop(Number);
            // The readers must not start another wait once the number is free:
            // another card may take it.
            changes.RequestStop();
            watchdogEvents.RequestStop();
            Merlox.MERLOX_CloseCard(Number);
            changes.Stop(closed);
            watchdogEvents.Stop(closed);
            // The close ended the library's reaction too.
            WatchdogReaders.ReleaseReaction(Number);
        }

        public override string ToString()
        {
            return string.Format("MerloxCards.Card({0}, product 0x{1:X4}{2})", Number, ProductId,
                                 disposed ? ", disposed" : "");
        }

        // The card number for a call on the card; a disposed Card owns no card any more,
        // and its number may belong to another one by now.
        int Slot
        {
            get
            {
                CheckOpen();
                return Number;
            }
        }

        void CheckOpen()
        {
            if (disposed) throw new ObjectDisposedException(ToString());
        }

        // How the library's readers answer: a status, and the value through the last argument.
        delegate uint Reader<T>(int card, out T value);

        // A value read from the card, the status turned into an exception.
        T Read<T>(Reader<T> read)
        {
            T value;
            MerloxException.Check(read(Slot, out value));
            return value;
        }

        // One of the card's readers, for a wait or a handler: a disposed Card's readers
        // have stopped, and one started again would read a card it no longer owns.
        EventPump<T> Open<T>(EventPump<T> pump) where T : EventArgs
        {
            CheckOpen();
            return pump;
        }

        static InvalidArgumentException OutOfRange(string what, long value, long low, long high)
        {
            return new InvalidArgumentException(
                (uint)MerloxStatus.InvalidParameter,
                what + " " + value + " is outside " + low + ".." + high);
        }

        static uint InRange(string what, long value, long low, long high)
        {
            if (value < low || value > high) throw OutOfRange(what, value, low, high);
            return unchecked((uint)value);
        }

        static uint Channel(int channel, int count)
        {
            if (channel < 0 || channel >= count)
            {
                throw new InvalidArgumentException(
                    (uint)MerloxStatus.InvalidIndex,
                    "channel " + channel + " is outside 0.." + (count - 1));
            }
            return (uint)channel;
        }

        // The card's whole seconds, rounded half to even as the library rounds.
        static double WholeSeconds(string what, TimeSpan duration, int low, int high)
        {
            double seconds = duration.TotalSeconds;
            double whole = Math.Round(seconds, MidpointRounding.ToEven);
            if (whole < low || whole > high)
            {
                throw new InvalidArgumentException(
                    (uint)MerloxStatus.InvalidParameter,
                    what + " of " + seconds + " s is outside the card's " + low + ".." + high +
                        " whole seconds");
            }
            return seconds * 1000.0;
        }

        // ---- Identity ------------------------------------------------------------------

        public CardInfo Info()
        {
            uint pid, size = 256;
            int baseAddress;
            var name = new StringBuilder((int)size);
            MerloxException.Check(Merlox.QueryCardInfo(Slot, out pid, out baseAddress, ref size, name));
            return new CardInfo(pid, baseAddress, name.ToString());
        }

        public string Name()
        {
            return Info().Name;
        }

        // NotSupportedByCardException when the card has no serial number.
        public ulong SerialNumber()
        {
            return Read<ulong>(Merlox.QueryCardSerialNumber);
        }

        // ---- Watchdog ------------------------------------------------------------------

        public bool HasWatchdog()
        {
            uint status = Merlox.WDGInit(Slot);
            if (status == (uint)MerloxStatus.BadTokenType) return false;
            MerloxException.Check(status);
            return true;
        }

        // 1..65535 whole seconds, else InvalidArgumentException; returns the timeout as
        // the card will use it.
        public TimeSpan SetTimeout(TimeSpan timeout)
        {
            double milliseconds = WholeSeconds("a watchdog timeout", timeout, 1, MaxTimeoutSeconds);
            MerloxException.Check(Merlox.WDG_SetTimeout(Slot, ref milliseconds));
            return TimeSpan.FromMilliseconds(milliseconds);
        }

        // 0..255 whole seconds: how long the card holds the host in reset.
        public TimeSpan SetResetDuration(TimeSpan duration)
        {
            double milliseconds = WholeSeconds("a reset duration", duration, 0, MaxResetSeconds);
            MerloxException.Check(Merlox.WDG_SetResetDuration(Slot, ref milliseconds));
            return TimeSpan.FromMilliseconds(milliseconds);
        }

        public void Pet() { MerloxException.Check(Merlox.WDG_Pet(Slot)); }
        public void Start() { MerloxException.Check(Merlox.WDG_Start(Slot)); }
        public void Stop() { MerloxException.Check(Merlox.WDG_Stop(Slot)); }

        public WatchdogStatus ReadStatus()
        {
            return (WatchdogStatus)Read<int>(Merlox.WDG_ReadStatus);
        }

        // Arms the library's background reaction to the next watchdog event. From now on
        // the card's watchdog events are the reaction's: EventsHandedToLibraryException
        // for a WaitForWatchdogEventAsync or WatchdogEvent of this card, in any Card
        // object, until AbortEventRequest() or the card is closed; and the same here while
        // this process reads them itself.
        public void HandleEvent(Reaction reaction)
        {
            uint action = InRange("reaction", (long)reaction, 0, 5);
            int card = Slot;
            bool claimed = WatchdogReaders.ClaimForReaction(card);
            uint status = Merlox.WDG_HandleEvent(card, action);
            if (status != 0 && claimed) WatchdogReaders.ReleaseReaction(card);
            MerloxException.Check(status);
        }

        public double ReadTemperatureF()
        {
            return Read<double>(Merlox.WDG_ReadTemp);
        }

        WatchdogEventArgs ReadWatchdogEvent()
        {
            MerloxException.Check(Merlox.WDG_WaitForEvent(Number));
            return new WatchdogEventArgs(Slot);
        }

        // The next watchdog event; an event after a cancellation is kept for the next wait.
        // The first one starts the card's reader of watchdog events, which reads them
        // until AbortEventRequest() or Dispose(): EventsHandedToLibraryException at once
        // while HandleEvent's reaction has them.
        public Task<WatchdogEventArgs> WaitForWatchdogEventAsync(CancellationToken token = default(CancellationToken))
        {
            return Open(watchdogEvents).NextAsync(token);
        }

        // Raised in the card's reader thread for every watchdog event; while a handler
        // is registered the waits get none. Adding one starts the reader, as a wait does.
        public event EventHandler<WatchdogEventArgs> WatchdogEvent
        {
            add { Open(watchdogEvents).AddHandler(value); }
            remove { watchdogEvents.RemoveHandler(value); }
        }

        // Ends whatever reads the card's watchdog events: the reaction armed with
        // HandleEvent, or this Card's reader, whose pending waits fail with
        // AbortedException. Either way the card's events are free for the other again.
        public void AbortEventRequest()
        {
            int card = Slot;
            // The reader aborts its own wait; a second abort would be left over for the
            // next wait on the card, which may be the next reaction's.
            if (watchdogEvents.Interrupt(new AbortedException((uint)MerloxStatus.OperationAborted))) return;
            uint status = Merlox.WDG_AbortEventRequest(card);
            WatchdogReaders.ReleaseReaction(card);
            MerloxException.Check(status);
        }

        // ---- Digital inputs ----------------------------------------------------------

        public byte ReadInputs()
        {
            return Read<byte>(Merlox.DI_ReadAll);
        }

        public byte PeekInputs()
        {
            return Read<byte>(Merlox.DI_PeekAll);
        }

        public bool ReadInput(int channel)
        {
            return Read<int>((int card, out int value) =>
                                Merlox.DI_Read1(card, Channel(channel, 8), out value)) != 0;
        }

        public bool PeekInput(int channel)
        {
            return Read<int>((int card, out int value) =>
                                Merlox.DI_Peek1(card, Channel(channel, 8), out value)) != 0;
        }

        // The inputs that went to 1 (Item1) and to 0 (Item2) since the last read.
        public Tuple<byte, byte> ReadLatched()
        {
            byte rising, falling;
            MerloxException.Check(Merlox.DI_ReadLatched(Slot, out rising, out falling));
            return Tuple.Create(rising, falling);
        }

        public void SetDebounceAll(int debounce)
        {
            MerloxException.Check(Merlox.DI_SetDebounceAll(Slot, InRange("debounce", debounce, 0, 255)));
        }

        public void SetDebounce(int channel, int debounce)
        {
            MerloxException.Check(Merlox.DI_SetDebounce1(Slot, Channel(channel, 8),
                                                         InRange("debounce", debounce, 0, 255)));
        }

        public void SetDebounceSome(int mask, int debounce)
        {
            MerloxException.Check(Merlox.DI_SetDebounceSome(Slot, InRange("mask", mask, 0, 255),
                                                            InRange("debounce", debounce, 0, 255)));
        }

        public ushort ReadTimestamp()
        {
            return Read<ushort>(Merlox.DI_ReadTimestamp);
        }

        ChangeOfState ReadChange()
        {
            uint timestamp;
            var data = new byte[ChangeOfState.Length];
            TSensorRecord sensors;
            MerloxException.Check(Merlox.DI_WaitForCOSMulti(Number, out timestamp, data.Length, data, out sensors));
            return new ChangeOfState(timestamp, data, sensors);
        }

        // The next queued change of the inputs; a change after a cancellation is kept
        // for the next wait. CardRemovedException when the card goes,
        // CardNotFoundException when it is closed.
        public Task<ChangeOfState> WaitForChangeAsync(CancellationToken token = default(CancellationToken))
        {
            return Open(changes).NextAsync(token);
        }

        // The queued changes one after another, blocking while none is queued; shares
        // the queue with WaitForChangeAsync (each change goes to one of them).
        // Cancelling the token throws OperationCanceledException out of the loop.
        public IEnumerable<ChangeOfState> Changes(CancellationToken token = default(CancellationToken))
        {
            return Open(changes).Each(token);
        }

        // Raised in the card's reader thread for every change. While at least one
        // handler is registered the changes go to the handlers only, not to the queue
        // of the waits. Adding a handler starts the reader.
        public event EventHandler<ChangeOfState> InputsChanged
        {
            add { Open(changes).AddHandler(value); }
            remove { changes.RemoveHandler(value); }
        }

        // Changes queued for the waits, and those dropped because Backlog of them
        // waited unread.
        public int QueuedChanges { get { return changes.Queued; } }
        public long DroppedChanges { get { return changes.Dropped; } }

        // Starts the reader of input changes now, so that changes are queued from now on
        // (the first wait or handler would start it otherwise).
        public void StartEvents()
        {
            Open(changes).Start();
        }

        public void AbortChangeWait() { MerloxException.Check(Merlox.DI_AbortCOSRequest(Slot)); }

        // ---- Digital outputs and speaker ---------------------------------------------

        public void WriteOutputs(int value)
        {
            MerloxException.Check(Merlox.DO_WriteAll(Slot, InRange("output byte", value, 0, 255)));
        }

        public void WriteOutput(int channel, bool state)
        {
            MerloxException.Check(Merlox.DO_Write1(Slot, Channel(channel, 8), state ? 1 : 0));
        }

        public byte ReadOutputs()
        {
            return Read<byte>(Merlox.DO_ReadbackAll);
        }

        // lowByte 0..255, highByte -1..254, in the card's units.
        public void SetPwm(int channel, int lowByte, int highByte)
        {
            InRange("PWM high byte", highByte, -1, 254);
            MerloxException.Check(Merlox.DO_SetPWM(Slot, (int)Channel(channel, 8),
                                                   InRange("PWM low byte", lowByte, 0, 255), highByte));
        }

        // 0..65279, the card's unit; 0 silences it.
        public void SetSpeaker(int frequency)
        {
            InRange("frequency", frequency, 0, MaxSpeakerFrequency);
            MerloxException.Check(Merlox.Speaker_SetFreq(Slot, frequency));
        }

        // ---- Sensors and analog inputs -------------------------------------------------

        public void EnableAnalog() { MerloxException.Check(Merlox.AI_Enable(Slot)); }
        public void DisableAnalog() { MerloxException.Check(Merlox.AI_Disable(Slot)); }

        public TSensorRecord ReadSensors()
        {
            return Read<TSensorRecord>(Merlox.AI_ReadAll);
        }

        // 0 temperature, 1 humidity, 2..5 analog inputs 0..3.
        public double ReadSensor(int channel)
        {
            return Read<double>((int card, out double value) =>
                                Merlox.AI_Read1(card, Channel(channel, 6), out value));
        }

        // ---- Transfers and registers ---------------------------------------------------

        public byte[] VendorRead(uint request, uint value, uint index, int length)
        {
            var data = new byte[InRange("length", length, 0, 0xFFFF)];
            uint count = (uint)length;
            MerloxException.Check(Merlox.MERLOX_GenericVendorRead(Slot, request, value, index, ref count, data));
            Array.Resize(ref data, (int)count);
            return data;
        }

        public void VendorWrite(uint request, uint value, uint index, byte[] data)
        {
            MerloxException.Check(Merlox.MERLOX_GenericVendorWrite(Slot, request, value, index,
                                                                   (uint)data.Length, data));
        }

        public byte[] BulkIn(int pipe, int length)
        {
            InRange("IN pipe", pipe, 0x80, 0xFF);
            var data = new byte[InRange("length", length, 0, 1 << 24)];
            uint count;
            MerloxException.Check(Merlox.MERLOX_GenericBulkIn(Slot, (uint)pipe, data, (uint)length, out count));
            Array.Resize(ref data, (int)count);
            return data;
        }

        public uint BulkOut(int pipe, byte[] data)
        {
            InRange("OUT pipe", pipe, 0, 0x7F);
            uint count;
            MerloxException.Check(Merlox.MERLOX_GenericBulkOut(Slot, (uint)pipe, data, (uint)data.Length, out count));
            return count;
        }

        public void ResetChip() { MerloxException.Check(Merlox.MERLOX_ResetChip(Slot)); }

        // The card's port-style register offset (0..15); 0xAA55 on failure.
        public ushort ReadRegister(int offset)
        {
            return Merlox.RelInPortB(Slot, (int)InRange("offset", offset, 0, 15));
        }

        public ushort WriteRegister(int offset, uint value)
        {
            return Merlox.RelOutPortB(Slot, (int)InRange("offset", offset, 0, 15), value);
        }

        // Restarts Windows at once, by force; belongs to no card.
        public static void EmergencyReboot() { MerloxException.Check(Merlox.WDG_EmergencyReboot()); }

        // Runs a discovery: one more than the highest card number in use.
        public static uint Discover() { return Merlox.GetNumCards(); }
    }
}
