// Who reads each card's watchdog events in this process.
//
// The library reads a card's watchdog events from one pipe, and both the reaction
// armed with WDG_HandleEvent and WDG_WaitForEvent wait on it: each event reaches
// only one of them. A reaction that silently loses its event to a wait leaves the
// host to be reset by the card, so each card number has one reader at a time, across
// every Card object of that number, and whoever comes second is refused at once.
using System.Collections.Generic;

namespace MerloxCards
{
    internal static class WatchdogReaders
    {
        static readonly object Gate = new object();
        static readonly object LibraryReaction = new object();
        static readonly Dictionary<int, object> Readers = new Dictionary<int, object>();

        // True when this call made the claim, false when the reaction held it already.
        internal static bool ClaimForReaction(int card)
        {
            lock (Gate)
            {
                object reader;
                if (Readers.TryGetValue(card, out reader))
                {
                    if (reader == LibraryReaction) return false;
                    throw new EventsHandedToLibraryException(
                        "card " + card + "'s watchdog events are read by WaitForWatchdogEventAsync " +
                        "and WatchdogEvent until AbortEventRequest() or the card is closed; the " +
                        "reaction of HandleEvent would not get them");
                }
                Readers[card] = LibraryReaction;
                return true;
            }
        }

        // The reader thread of one Card: refused while the reaction or another Card's
        // reader holds the card's events.
        internal static void ClaimForReader(int card, object reader)
        {
            lock (Gate)
            {
                object holder;
                if (!Readers.TryGetValue(card, out holder))
                {
                    Readers[card] = reader;
                    return;
                }
                if (holder == reader) return;
                if (holder == LibraryReaction)
                {
                    throw new EventsHandedToLibraryException(
                        "card " + card + "'s watchdog events go to the reaction armed with " +
                        "HandleEvent until the card is closed or AbortEventRequest() ends that " +
                        "reaction");
                }
                throw new EventsHandedToLibraryException(
                    "card " + card + "'s watchdog events are read by another Card object of " +
                    "the same card until it is disposed or AbortEventRequest() ends its reader");
            }
        }

        internal static void ReleaseReaction(int card)
        {
            Release(card, LibraryReaction);
        }

        internal static void Release(int card, object reader)
        {
            lock (Gate)
            {
                object holder;
                if (Readers.TryGetValue(card, out holder) && holder == reader) Readers.Remove(card);
            }
        }
    }
}
