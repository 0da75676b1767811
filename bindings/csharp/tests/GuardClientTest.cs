// GuardClient against a real merloxd (guard_client_test.py starts it with a heartbeat
// check "app" and gives its control socket): register, ping, an extension within its
// limit and one beyond it, a reconnect after the guard closed an idle connection, a
// trigger that a reconnect does not undo, and the refusals. Exit code 0 on success.
using System;
using System.Threading;
using MerloxCards;

static class GuardClientTest
{
    static int failures = 0;

    static void Expect(bool condition, string what)
    {
        if (condition) return;
        Console.WriteLine("FAILED: " + what);
        ++failures;
    }

    // Whether the guard's status comes to hold `text` within 3 s: the check runs every
    // 100 ms, and the guard publishes at its step.
    static bool StatusShows(GuardClient guard, string text)
    {
        for (int waited = 0; waited < 3000; waited += 50)
        {
            if (guard.Status().Contains(text)) return true;
            Thread.Sleep(50);
        }
        Console.WriteLine("status: " + guard.Status());
        return false;
    }

    static string Refusal(Action action)
    {
        try
        {
            action();
        }
        catch (GuardRefusedException refused)
        {
            return refused.Message;
        }
        catch (GuardException other)
        {
            return other.GetType().Name + ": " + other.Message;
        }
        return "(not refused)";
    }

    static int Main(string[] args)
    {
        string address = args[0];
        // The guard closes a connection that sent nothing for this long.
        TimeSpan idle = TimeSpan.FromSeconds(5.5);
        using (var guard = new GuardClient(address))
        {
            guard.Register("app", TimeSpan.FromMilliseconds(500), TimeSpan.FromSeconds(5));
            guard.Ping();
            Expect(StatusShows(guard, "last ping"), "pinged");

            guard.Extend(TimeSpan.FromSeconds(3));
            Thread.Sleep(1500);  // three times its timeout: within the extension
            Expect(StatusShows(guard, "in an extended phase"), "extended");
            Expect(Refusal(() => guard.Extend(TimeSpan.FromSeconds(6))) ==
                       "\"app\" may extend by 100 ms to 5 s, its extend limit",
                   "an extension beyond the limit is refused");

            // The guard closes the idle connection: the next call connects again and
            // registers again with the extend limit, or the extension would be refused.
            guard.Ping();
            Thread.Sleep(idle);
            guard.Extend(TimeSpan.FromSeconds(4));
            Expect(StatusShows(guard, "in an extended phase"), "extended after a reconnect");

            guard.Trigger("lost its database\nfor good");
            Expect(StatusShows(guard, "the application declared itself failed: lost its database_for good"),
                   "triggered, the reason on one line, in plain characters");
            Thread.Sleep(idle);
            guard.Ping();  // connects again, and does not register again
            Thread.Sleep(1000);  // the check has run again since, and the guard published it
            Expect(StatusShows(guard, "declared itself failed"), "a reconnect does not undo a trigger");

            guard.Register("app", TimeSpan.FromMilliseconds(500));
            Expect(StatusShows(guard, "last ping"), "registered again: started afresh");
            Expect(Refusal(() => guard.Extend(TimeSpan.FromSeconds(1))).Contains("without an extend limit"),
                   "a registration without a limit may not extend");
            guard.Unregister();
            Expect(StatusShows(guard, "unregistered by its application"), "unregistered");
        }

        using (var other = new GuardClient(address))
            Expect(Refusal(() => other.Register("nope", TimeSpan.FromSeconds(1))) ==
                       "no heartbeat check is named \"nope\"",
                   "an unknown name is refused with the guard's reason");
        using (var nobody = new GuardClient(address + ".none"))
            Expect(Refusal(() => nobody.Register("app", TimeSpan.FromSeconds(1)))
                       .StartsWith("GuardNotRunningException: no merloxd answers on"),
                   "no guard at the address");

        Console.WriteLine(failures == 0 ? "guard client: all passed" : failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
