// Runs MerloxCards.Card, from the assembly the NuGet package installed, against the
// host build's libmerlox.so and its simulated cards: disposal and the watchdog,
// exceptions and checked arguments, the card a Card owns, the one reader of watchdog
// events, where input changes go, MERLOX_SIMULATOR, and what the records show.
// Exit code 0 and "all passed" on success.
// Usage: CardTest.exe <assembly version> <merloxsim>
//        CardTest.exe --list-cards   (the child the MERLOX_SIMULATOR cases run)
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Reflection;
using System.Threading;
using System.Threading.Tasks;
using MerloxCards;

static class CardTest
{
    static int failures = 0;

    static void Expect(bool condition, string what)
    {
        if (condition) return;
        Console.WriteLine("FAILED: " + what);
        ++failures;
    }

    // The exception a call throws, or null.
    static Exception Thrown(Action call)
    {
        try
        {
            call();
            return null;
        }
        catch (AggregateException error)
        {
            return error.InnerException;
        }
        catch (Exception error)
        {
            return error;
        }
    }

    // Polls until the condition holds; false when it did not within 5 s.
    static bool Eventually(Func<bool> condition)
    {
        return SpinWait.SpinUntil(condition, 5000);
    }

    static int PlugOne()
    {
        MerloxSim.MERLOXSIM_Reset();
        Merlox.MERLOX_CloseAll();
        int card = MerloxSim.MERLOXSIM_Plug(0x8080);
        Expect(Card.Discover() == 1, "one card found");
        return card;
    }

    static MERLOXSIM_WatchdogState Watchdog(int card)
    {
        MERLOXSIM_WatchdogState state;
        MerloxSim.MERLOXSIM_GetWatchdog(card, out state);
        return state;
    }

    static void DisposeStopsTheWatchdogUnlessTold()
    {
        foreach (bool stop in new[] { true, false })
        {
            int card = PlugOne();
            using (var opened = new Card(0) { StopOnDispose = stop })
            {
                Expect(opened.SetTimeout(TimeSpan.FromSeconds(2.5)) == TimeSpan.FromSeconds(2),
                       "the timeout as the card uses it");
                opened.Start();
                Expect(opened.ReadStatus().HasFlag(WatchdogStatus.Running), "running");
            }
            Expect((Watchdog(card).Running != 0) == !stop, "StopOnDispose " + stop);
            Expect(Merlox.MERLOX_CloseCard(0) == 6, "disposed: the card is closed");
        }
    }

    static void FailuresAreExceptionsByKind()
    {
        PlugOne();
        var absent = Thrown(() => new Card(3)) as CardNotFoundException;
        // Text is the status's meaning; the message says what to try: on Linux the
        // cards are simulated ones.
        Expect(absent != null && absent.Status == 2 &&
               absent.Text == "no open card with this number" &&
               absent.Message.StartsWith("no open card with this number; ") &&
               absent.Message.Contains("Card.List()") &&
               (Environment.GetEnvironmentVariable("MERLOX_SIMULATOR") != null ||
                absent.Message.Contains("MERLOX_SIMULATOR=1")),
               "an absent card: " + absent);
        Expect(Thrown(() => new Card(40)) is InvalidArgumentException, "card 40");
        using (var opened = new Card(0))
        {
            MerloxSim.MERLOXSIM_ClearRequests();
            Action[] refused =
            {
                () => opened.SetTimeout(TimeSpan.FromSeconds(65536)),  // would wrap to 1 s
                () => opened.SetTimeout(TimeSpan.FromSeconds(0.4)),
                () => opened.SetResetDuration(TimeSpan.FromSeconds(256)),
                () => opened.WriteOutput(8, true),
                () => opened.ReadInput(-1),
                () => opened.ReadSensor(6),
                () => opened.WriteOutputs(256),
                () => opened.SetPwm(0, 0, 255),
                () => opened.SetSpeaker(65280),
                () => opened.SetDebounce(8, 1),
                () => opened.HandleEvent(Reaction.Restart | Reaction.ForceRestart),
            };
            for (int i = 0; i < refused.Length; ++i)
            {
                Expect(Thrown(refused[i]) is InvalidArgumentException, "refused case " + i);
            }
            Expect(MerloxSim.MERLOXSIM_RequestCount() == 0, "nothing sent for refused values");
        }
    }

    static void WaitsAreTasksWithCancellation()
    {
        int card = PlugOne();
        using (var opened = new Card(0))
        {
            using (var cancel = new CancellationTokenSource(200))
            {
                var started = DateTime.UtcNow;
                Exception waited = Thrown(() => opened.WaitForChangeAsync(cancel.Token).Wait(5000));
                double seconds = (DateTime.UtcNow - started).TotalSeconds;
                Expect(waited is TaskCanceledException, "a cancelled wait: " + waited);
                Expect(seconds >= 0.19, "not cancelled before its time: " + seconds);
                Expect(Thrown(() => opened.Changes(cancel.Token).First()) is OperationCanceledException,
                       "a cancelled iteration");
            }
            MerloxSim.MERLOXSIM_SetInputs(card, 0x21);
            Task<ChangeOfState> next = opened.WaitForChangeAsync();
            Expect(next.Wait(5000) && next.Result.Inputs == 0x21 && next.Result.Changed == 0x21,
                   "the next wait gets the next change");

            Task<ChangeOfState> pending = opened.WaitForChangeAsync();
            MerloxSim.MERLOXSIM_WaitForPendingReads(card, 1, 5000);
            MerloxSim.MERLOXSIM_Unplug(card);
            Expect(Thrown(() => pending.Wait(5000)) is CardRemovedException, "unplugged");
            Expect(Thrown(() => opened.WaitForChangeAsync().Wait(5000)) is CardRemovedException,
                   "and every later wait");
        }

        card = PlugOne();
        Task<WatchdogEventArgs> closing;
        using (var opened = new Card(0))
        {
            closing = opened.WaitForWatchdogEventAsync();
            MerloxSim.MERLOXSIM_WaitForPendingReads(card, 1, 5000);
        }
        Expect(Thrown(() => closing.Wait(5000)) is CardNotFoundException, "disposed during a wait");
        Expect(MerloxSim.MERLOXSIM_PendingReads(card) == 0, "no read left in the driver");
    }

    // ---- A Card owns the card it resolved its selector to ---------------------------

    // A card unplugged in the middle of its use, 40 times over: each Card must close the
    // number its selector named, or the vanished cards keep their numbers and the 33rd
    // plug finds no free one. The error that leaves the using block is the card's.
    static void UnpluggedCardsFreeTheirNumbers()
    {
        MerloxSim.MERLOXSIM_Reset();
        Merlox.MERLOX_CloseAll();
        for (int cycle = 0; cycle < 40; ++cycle)
        {
            int card = MerloxSim.MERLOXSIM_Plug(0x8080);
            Exception leaving = Thrown(() =>
            {
                using (var opened = new Card())
                {
                    opened.WriteOutputs(0x01);
                    MerloxSim.MERLOXSIM_Unplug(card);
                    opened.WriteOutputs(0x02);  // reads of a gone card give 13, writes 1617
                }
            });
            if (!(leaving is CardRemovedException))
            {
                Expect(false, "cycle " + cycle + ": the error leaving the block: " + leaving);
                return;
            }
        }
        MerloxSim.MERLOXSIM_Plug(0x8080);
        Exception last = Thrown(() =>
        {
            using (var opened = new Card())
            {
                Expect(opened.Number == 0 && opened.ReadInputs() == 0, "the 41st card: " + opened);
            }
        });
        Expect(last == null, "the 41st card is found: " + last);
    }

    static void CardsByNumberSerialAndList()
    {
        MerloxSim.MERLOXSIM_Reset();
        Merlox.MERLOX_CloseAll();
        int first = MerloxSim.MERLOXSIM_Plug(0x8080);
        int second = MerloxSim.MERLOXSIM_Plug(0x8080);
        MerloxSim.MERLOXSIM_SetSerialNumber(first, 0);  // none
        MerloxSim.MERLOXSIM_SetSerialNumber(second, 0x1122334455667788UL);

        IList<CardSummary> cards = Card.List();
        Expect(cards.Count == 2, "two cards listed: " + string.Join("; ", cards));
        if (cards.Count == 2)
        {
            Expect(cards[0].Number == 0 && cards[0].ProductId == 0x8080 &&
                       cards[0].Name == "MERLOX-8" && cards[0].SerialNumber == null,
                   "the first: " + cards[0]);
            Expect(cards[1].Number == 1 && cards[1].SerialNumber == 0x1122334455667788UL,
                   "the second: " + cards[1]);
        }
        using (var bySerial = Card.BySerialNumber(0x1122334455667788UL))
        {
            Expect(bySerial.Number == 1, "the card with the serial number: " + bySerial);
        }
        var unknown = Thrown(() => Card.BySerialNumber(0x99)) as CardNotFoundException;
        Expect(unknown != null && unknown.Message.Contains("0x0000000000000099"),
               "an unknown serial number: " + unknown);

        // Several cards and the "only open card" selector: the library's 52.
        Expect(Thrown(() => new Card()) is MerloxException, "the only card of two");
        using (var lowest = new Card(Card.LowestOpenCard))
        {
            Expect(lowest.Number == 0 && lowest.ToString().Contains("Card(0,"), "resolved: " + lowest);
        }
    }

    // A disposed Card owns no card: its number may be another card's by now.
    static void DisposedCardLeavesTheNextCardAlone()
    {
        int card = PlugOne();
        var old = new Card();
        old.Dispose();
        old.Dispose();
        MerloxSim.MERLOXSIM_Unplug(card);
        int next = MerloxSim.MERLOXSIM_Plug(0x8080);
        using (var current = new Card())
        {
            Expect(current.Number == old.Number, "the new card took the number");
            Expect(Thrown(() => old.WriteOutputs(0xFF)) is ObjectDisposedException, "a disposed card's call");
            Expect(Thrown(() => old.WaitForChangeAsync()) is ObjectDisposedException, "a disposed card's wait");
            byte outputs;
            MerloxSim.MERLOXSIM_GetOutputs(next, out outputs);
            Expect(outputs == 0, "the new card's outputs untouched: " + outputs);
        }
    }

    // ---- One reader of a card's watchdog events ------------------------------------

    static void ArmWatchdog(Card opened)
    {
        opened.SetTimeout(TimeSpan.FromSeconds(1));
        opened.Start();
    }

    // The reaction got the event when the watchdog stopped without resetting the host.
    static bool ReactionStoppedIt(int card)
    {
        bool stopped = Eventually(() => Watchdog(card).Running == 0);
        MERLOXSIM_WatchdogState state = Watchdog(card);
        return stopped && state.Events == 1 && state.HostResets == 0;
    }

    static void HandleEventKeepsTheEvents()
    {
        int card = PlugOne();
        using (var opened = new Card())
        using (var sameCard = new Card(0))
        {
            ArmWatchdog(opened);
            opened.HandleEvent(Reaction.Stop);
            var refused = new Dictionary<string, Action>
            {
                { "a wait", () => opened.WaitForWatchdogEventAsync() },
                { "a handler", () => opened.WatchdogEvent += (sender, e) => { } },
                { "another Card's wait", () => sameCard.WaitForWatchdogEventAsync() },
            };
            foreach (var call in refused)
            {
                var error = Thrown(call.Value) as EventsHandedToLibraryException;
                Expect(error != null && error.Message.Contains("card 0's watchdog events go to the reaction armed with HandleEvent"),
                       call.Key + " after HandleEvent: " + error);
            }
            Expect(MerloxSim.MERLOXSIM_ExpireWatchdog(card) == 0, "expired");
            Expect(ReactionStoppedIt(card), "the reaction stopped the watchdog");
        }

        // The other way round: a wait holds them, until AbortEventRequest hands them
        // over, without leaving its abort to end the reaction's wait.
        card = PlugOne();
        using (var opened = new Card())
        {
            ArmWatchdog(opened);
            Task<WatchdogEventArgs> waiting = opened.WaitForWatchdogEventAsync();
            MerloxSim.MERLOXSIM_WaitForPendingReads(card, 1, 5000);
            Expect(Thrown(() => opened.HandleEvent(Reaction.Stop)) is EventsHandedToLibraryException,
                   "HandleEvent during a wait");
            // A second Card of the number (not disposed here: that would close the card
            // for both).
            var sameCard = new Card(0);
            var second = Thrown(() => sameCard.WaitForWatchdogEventAsync()) as EventsHandedToLibraryException;
            Expect(second != null && second.Message.Contains("another Card object"),
                   "another Card's wait during a wait: " + second);
            opened.AbortEventRequest();
            Expect(Thrown(() => waiting.Wait(5000)) is AbortedException, "the abort ends the wait");
            opened.HandleEvent(Reaction.Stop);
            MerloxSim.MERLOXSIM_ExpireWatchdog(card);
            Expect(ReactionStoppedIt(card), "the reaction armed after the abort got the event");
            sameCard.Dispose();
        }

        // Closing the card, or the abort, frees the events for a wait.
        foreach (bool close in new[] { true, false })
        {
            card = PlugOne();
            var armed = new Card();
            ArmWatchdog(armed);
            armed.StopOnDispose = false;
            armed.HandleEvent(Reaction.Ignore);
            // An abort before the reaction's thread waits would end its wait only with
            // the next event, which it would swallow.
            MerloxSim.MERLOXSIM_WaitForPendingReads(card, 1, 5000);
            if (close) armed.Dispose();
            else armed.AbortEventRequest();
            using (var opened = new Card())
            {
                if (close) ArmWatchdog(opened);
                Task<WatchdogEventArgs> next = opened.WaitForWatchdogEventAsync();
                MerloxSim.MERLOXSIM_ExpireWatchdog(card);
                Expect(next.Wait(5000) && next.Result.Card == 0,
                       (close ? "after the close" : "after the abort") + ": the wait gets the event");
            }
            armed.Dispose();
        }
    }

    // ---- Where input changes go ----------------------------------------------------

    static ChangeOfState NextOrNull(Card opened, int milliseconds)
    {
        using (var cancel = new CancellationTokenSource(milliseconds))
        {
            try
            {
                return opened.WaitForChangeAsync(cancel.Token).GetAwaiter().GetResult();
            }
            catch (OperationCanceledException)
            {
                return null;
            }
        }
    }

    static void HandlersTakeChangesFromTheQueue()
    {
        int card = PlugOne();
        using (var opened = new Card())
        {
            var seen = new List<byte>();
            var arrived = new SemaphoreSlim(0);
            // The first handler throws: the second still gets the change, and the pump
            // goes on.
            EventHandler<ChangeOfState> first = (sender, change) =>
            {
                lock (seen) seen.Add(change.Inputs);
                arrived.Release();
                throw new InvalidOperationException("a handler's own failure");
            };
            EventHandler<ChangeOfState> second = (sender, change) =>
            {
                lock (seen) seen.Add((byte)(change.Inputs | 0x80));
                arrived.Release();
            };
            opened.InputsChanged += first;
            opened.InputsChanged += second;
            MerloxSim.MERLOXSIM_SetInputs(card, 0x01);
            Expect(arrived.Wait(5000) && arrived.Wait(5000), "both handlers called");
            lock (seen) Expect(seen.SequenceEqual(new byte[] { 0x01, 0x81 }), "in order: " + string.Join(",", seen));
            opened.InputsChanged -= first;
            opened.InputsChanged -= second;
            Expect(NextOrNull(opened, 300) == null, "a handler's change is not queued as well");
            MerloxSim.MERLOXSIM_SetInputs(card, 0x02);
            ChangeOfState next = NextOrNull(opened, 5000);
            Expect(next != null && next.Inputs == 0x02, "without handlers the wait gets it");
        }
    }

    // Changes that came before the wait or the iteration started are given to it.
    static void QueuedChangesReachLaterConsumers()
    {
        var consumers = new Dictionary<string, Func<Card, ChangeOfState>>
        {
            { "WaitForChangeAsync", opened => opened.WaitForChangeAsync().Result },
            { "Changes", opened => opened.Changes().First() },
        };
        foreach (var consumer in consumers)
        {
            int card = PlugOne();
            using (var opened = new Card())
            {
                opened.StartEvents();
                MerloxSim.MERLOXSIM_WaitForPendingReads(card, 1, 5000);
                MerloxSim.MERLOXSIM_SetInputs(card, 0x04);
                MerloxSim.MERLOXSIM_SetInputs(card, 0x0C);
                // Both read by the pump and queued before anyone asks for them.
                Expect(Eventually(() => opened.QueuedChanges == 2), consumer.Key + ": queued");
                ChangeOfState got = consumer.Value(opened);
                Expect(got.Inputs == 0x04, consumer.Key + " gets the first queued change: " + got);
                got = consumer.Value(opened);
                Expect(got.Inputs == 0x0C, consumer.Key + " then the second: " + got);
            }
        }
    }

    static void QueueConsumersShareEachChangeOnce()
    {
        int card = PlugOne();
        using (var opened = new Card())
        {
            const int perConsumer = 4;
            var taken = new List<Tuple<string, byte>>();
            var iterating = new Thread(() =>
            {
                foreach (ChangeOfState change in opened.Changes().Take(perConsumer))
                {
                    lock (taken) taken.Add(Tuple.Create("Changes", change.Inputs));
                }
            });
            var waiting = new Thread(() =>
            {
                for (int i = 0; i < perConsumer; ++i)
                {
                    ChangeOfState change = opened.WaitForChangeAsync().Result;
                    lock (taken) taken.Add(Tuple.Create("Wait", change.Inputs));
                }
            });
            iterating.Start();
            waiting.Start();
            for (int value = 1; value <= 2 * perConsumer; ++value)
            {
                MerloxSim.MERLOXSIM_SetInputs(card, (uint)value);
            }
            Expect(iterating.Join(5000) && waiting.Join(5000), "both consumers got theirs");
            lock (taken)
            {
                var values = taken.Select(entry => (int)entry.Item2).OrderBy(value => value);
                Expect(values.SequenceEqual(Enumerable.Range(1, 2 * perConsumer)),
                       "every change once: " + string.Join(",", taken));
                foreach (string consumer in new[] { "Changes", "Wait" })
                {
                    var own = taken.Where(entry => entry.Item1 == consumer).Select(entry => entry.Item2).ToList();
                    Expect(own.SequenceEqual(own.OrderBy(value => value)), consumer + " in order");
                }
            }
        }
    }

    // A full queue drops its oldest change and counts it.
    static void FullQueueDropsTheOldest()
    {
        int card = PlugOne();
        using (var opened = new Card())
        {
            opened.StartEvents();
            const int extra = 5;
            // One change at a time, each read before the next: the card itself keeps only
            // a few packets that nobody reads.
            for (int value = 1; value <= Card.Backlog + extra; ++value)
            {
                MerloxSim.MERLOXSIM_SetInputs(card, (uint)(value % 256));
                if (!Eventually(() => opened.QueuedChanges + opened.DroppedChanges == value))
                {
                    Expect(false, "change " + value + " not queued: " + opened.QueuedChanges);
                    return;
                }
            }
            Expect(opened.DroppedChanges == extra && opened.QueuedChanges == Card.Backlog,
                   "dropped: " + opened.DroppedChanges);
            ChangeOfState oldest = NextOrNull(opened, 5000);
            Expect(oldest != null && oldest.Inputs == extra + 1, "the oldest kept: " + oldest);
        }
    }

    // ---- MERLOX_SIMULATOR ----------------------------------------------------------

    // The child: lists the cards, or names the error.
    static int ListCards()
    {
        try
        {
            foreach (CardSummary card in Card.List()) Console.WriteLine(card);
            Console.WriteLine("listed");
        }
        catch (SimulatorException error)
        {
            Console.WriteLine("SimulatorException " + error.Status + ": " + error.Text);
        }
        return 0;
    }

    static string RunChild(string simulator)
    {
        var start = new ProcessStartInfo(Process.GetCurrentProcess().MainModule.FileName,
                                         "\"" + Assembly.GetEntryAssembly().Location + "\" --list-cards")
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        start.EnvironmentVariables.Remove("MERLOX_SIMULATOR");
        if (simulator != null) start.EnvironmentVariables["MERLOX_SIMULATOR"] = simulator;
        using (Process child = Process.Start(start))
        {
            string output = child.StandardOutput.ReadToEnd();
            child.WaitForExit();
            return output;
        }
    }

    static Process Serve(string merloxsim, string name, int cards)
    {
        var start = new ProcessStartInfo(merloxsim, "serve --name " + name + " --cards " + cards)
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
            RedirectStandardError = true,
        };
        Process server = Process.Start(start);
        string line;
        while ((line = server.StandardOutput.ReadLine()) != null && !line.Contains("serving")) { }
        return server;
    }

    static void SimulatorFromTheEnvironment(string merloxsim)
    {
        string shared = "csharp-test-" + Process.GetCurrentProcess().Id;
        string serial = "serial 0x0000004D584F000";
        string[] inProcess = { "card 0: product 0x8080, \"MERLOX-8\", " + serial + "1",
                               "card 1: product 0x8080, \"MERLOX-8\", " + serial + "2", "listed" };
        // merloxsim serve with three cards, so that its cards are told from the two of "1".
        string[] served = { inProcess[0], inProcess[1],
                            "card 2: product 0x8080, \"MERLOX-8\", " + serial + "3", "listed" };
        var cases = new[]
        {
            Tuple.Create((string)null, new[] { "listed" }),
            Tuple.Create("", new[] { "listed" }),
            Tuple.Create("1", inProcess),
            Tuple.Create(shared, served),
            Tuple.Create("nobody-serves-" + shared,
                         new[] { "SimulatorException 2: MERLOX_SIMULATOR=nobody-serves-" + shared +
                                 ": no simulator runs under the name nobody-serves-" + shared +
                                 " (merloxsim serve --name nobody-serves-" + shared + " runs one)" }),
            Tuple.Create("no such/name",
                         new[] { "SimulatorException 87: MERLOX_SIMULATOR=no such/name is neither 1 " +
                                 "nor the name of a shared simulator (1 to 64 letters, digits, '-' or '_')" }),
        };
        Process server = Serve(merloxsim, shared, 3);
        try
        {
            foreach (var entry in cases)
            {
                string[] lines = RunChild(entry.Item1).Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries);
                Expect(lines.SequenceEqual(entry.Item2),
                       "MERLOX_SIMULATOR=" + (entry.Item1 ?? "(unset)") + ": " + string.Join(" | ", lines));
            }
        }
        finally
        {
            server.Kill();
            server.WaitForExit();
        }
    }

    // ---- Names and what the records show --------------------------------------------

    static void RecordsShowWhatTheyMean(string version)
    {
        var sensors = new TSensorRecord { Temperature = 22.5, Humidity = 45, Analog = new[] { 0, 1.25, 625, 1250 } };
        var change = new ChangeOfState(1234, new byte[] { 0x21, 0x80, 7, 0x01, 0x21, 0x00, 0x21 }, sensors);
        var shown = new Dictionary<string, Tuple<object, string>>
        {
            { "sensors", Tuple.Create((object)sensors, "22.50 C, 45.00 % relative humidity, analog 0.000, 1.250, 625.000, 1250.000 mV") },
            { "change", Tuple.Create((object)change, "inputs 0x21 [0, 5], changed 0x21 [0, 5], went high 0x01 [0], outputs 0x80 [7], timestamp 1234") },
            { "info", Tuple.Create((object)new CardInfo(0x8080, 16, "MERLOX-8"), "product 0x8080, base 16, \"MERLOX-8\"") },
            { "summary", Tuple.Create((object)new CardSummary(3, 0x8080, "MERLOX-8", null), "card 3: product 0x8080, \"MERLOX-8\", no serial number") },
            { "event", Tuple.Create((object)new WatchdogEventArgs(2), "watchdog event of card 2") },
        };
        foreach (var entry in shown)
        {
            Expect(entry.Value.Item1.ToString() == entry.Value.Item2, entry.Key + ": " + entry.Value.Item1);
        }

        Expect((uint)Reaction.Ignore == 0 && (uint)Reaction.Stop == 1 && (uint)Reaction.Restart == 2 &&
                   (uint)Reaction.ForceRestart == 4,
               "the reactions' values");
#pragma warning disable 618  // the old names, kept for existing callers
        Expect(Reaction.Exit == Reaction.Restart && Reaction.ForceExit == Reaction.ForceRestart,
               "the old names");
#pragma warning restore 618
        Expect((Reaction.Stop | Reaction.Restart).ToString() == "Stop, Restart",
               "a reaction by its names: " + (Reaction.Stop | Reaction.Restart));

        Version assembly = typeof(Card).Assembly.GetName().Version;
        Expect(assembly.ToString() == version + ".0", "the assembly's version " + assembly);
    }

    static int Main(string[] args)
    {
        if (args.Length == 1 && args[0] == "--list-cards") return ListCards();
        DisposeStopsTheWatchdogUnlessTold();
        FailuresAreExceptionsByKind();
        WaitsAreTasksWithCancellation();
        UnpluggedCardsFreeTheirNumbers();
        CardsByNumberSerialAndList();
        DisposedCardLeavesTheNextCardAlone();
        HandleEventKeepsTheEvents();
        HandlersTakeChangesFromTheQueue();
        QueuedChangesReachLaterConsumers();
        QueueConsumersShareEachChangeOnce();
        FullQueueDropsTheOldest();
        SimulatorFromTheEnvironment(args[1]);
        RecordsShowWhatTheyMean(args[0]);
        Merlox.MERLOX_CloseAll();
        Expect(MerloxSim.MERLOXSIM_ViolationCount() == 0, "no request the driver would refuse");
        Console.WriteLine(failures == 0 ? "all passed" : failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
