// The event pump behind Card's waits and events: one reader thread per card and pipe.
//
// The library's waits block until the card sends a packet and can only be ended by
// an abort, which, when no wait is pending, ends the card's next wait instead. A
// cancellation built on that abort would race it and could lose a packet, so the
// pump never aborts for a cancellation: its thread waits in the library for ever and
// hands each event on. Each event goes to exactly one kind of consumer:
//   - while at least one handler is registered, to every handler, in the order they
//     were added, in the pump's thread, and nowhere else;
//   - while none is, to the oldest pending wait, or into the one queue (at most
//     Backlog events; when it is full the oldest is dropped and counted) from which
//     the next wait or iteration takes it.
using System;
using System.Collections.Generic;
using System.Threading;
using System.Threading.Tasks;

namespace MerloxCards
{
    internal sealed class EventPump<T> where T : EventArgs
    {
        internal const int Backlog = 1024;

        readonly string name;
        readonly object sender;
        readonly Func<T> read;
        readonly Action abort;
        readonly Action claim;    // before the reader thread starts; may refuse by throwing
        readonly Action release;  // when it has ended
        readonly object gate = new object();
        readonly Queue<T> unread = new Queue<T>();
        readonly LinkedList<TaskCompletionSource<T>> waiters =
            new LinkedList<TaskCompletionSource<T>>();
        readonly List<EventHandler<T>> handlers = new List<EventHandler<T>>();
        Thread thread;
        volatile bool disposing;  // the card is being closed: no new wait on its number
        volatile bool quitting;   // the thread ends before its next wait
        volatile bool stopping;   // an abort ends the thread instead of one wait
        volatile bool reading;   // the thread is in, or about to enter, the library's wait
        MerloxException ended;
        long dropped;

        public EventPump(string name, object sender, Func<T> read, Action abort, Action claim,
                         Action release)
        {
            this.name = name;
            this.sender = sender;
            this.read = read;
            this.abort = abort;
            this.claim = claim;
            this.release = release;
        }

        // Events dropped because the queue was full.
        public long Dropped
        {
            get { lock (gate) return dropped; }
        }

        // Events queued for the waits.
        public int Queued
        {
            get { lock (gate) return unread.Count; }
        }

        // Starts the reader thread unless it runs, or the pump ended for good.
        public void Start()
        {
            lock (gate)
            {
                if (thread != null || ended != null || disposing) return;
                claim();
                stopping = false;
                quitting = false;
                thread = new Thread(Run) { Name = name, IsBackground = true };
                thread.Start();
            }
        }

        public void AddHandler(EventHandler<T> handler)
        {
            if (handler == null) return;
            Start();
            lock (gate) handlers.Add(handler);
        }

        public void RemoveHandler(EventHandler<T> handler)
        {
            lock (gate) handlers.Remove(handler);
        }

        // The next queued event; cancelling the token cancels this Task only.
        public Task<T> NextAsync(CancellationToken token)
        {
            Start();
            TaskCompletionSource<T> waiter;
            LinkedListNode<TaskCompletionSource<T>> node;
            lock (gate)
            {
                if (unread.Count > 0) return Task.FromResult(unread.Dequeue());
                if (ended != null) return Task.FromException<T>(ended);
                waiter = new TaskCompletionSource<T>(TaskCreationOptions.RunContinuationsAsynchronously);
                node = waiters.AddLast(waiter);
            }
            if (token.CanBeCanceled)
            {
                // Under the gate, so that an event is either handed to this waiter before
                // it is cancelled or kept for the next one, never lost between the two.
                CancellationTokenRegistration registration = token.Register(() =>
                {
                    lock (gate)
                    {
                        if (node.List != null) waiters.Remove(node);
                        waiter.TrySetCanceled(token);
                    }
                });
                waiter.Task.ContinueWith(done => registration.Dispose(), TaskScheduler.Default);
            }
            return waiter.Task;
        }

        // The queued events one at a time, blocking while none is queued.
        public IEnumerable<T> Each(CancellationToken token)
        {
            while (true) yield return NextAsync(token).GetAwaiter().GetResult();
        }

        // Keeps the reader thread from starting another wait, before the card's number
        // is freed: another card may take it.
        public void RequestStop()
        {
            disposing = true;
            quitting = true;
            stopping = true;
        }

        // Ends the reader thread for good: every pending and later wait fails with reason.
        public void Stop(MerloxException reason)
        {
            EndThread();
            Finish(reason);
        }

        // Ends the reader thread and fails the pending waits with reason; the queue is
        // kept and a later wait or handler starts the thread again. False when no
        // thread ran.
        public bool Interrupt(MerloxException reason)
        {
            if (!EndThread()) return false;
            lock (gate) FailAll(reason);
            return true;
        }

        // False when no thread ran.
        bool EndThread()
        {
            stopping = true;
            Thread running;
            lock (gate) running = thread;
            if (running == null) return false;
            // A handler that ends its own pump ends the thread by returning.
            if (running == Thread.CurrentThread)
            {
                quitting = true;
                return true;
            }
            // The library's abort marks the card's pipe and cancels the wait pending on
            // it; a mark that no wait takes ends the next wait on the card, which may be
            // the next reader's or the reaction's. So the thread is aborted only in its
            // wait or on its way in, and ends only with the wait that took the mark,
            // which clears it (or with the card).
            while (running.IsAlive)
            {
                if (reading)
                {
                    try
                    {
                        abort();
                    }
                    catch (MerloxException)
                    {
                        // The card has gone or was closed: its wait ends by itself.
                    }
                }
                running.Join(100);
            }
            return true;
        }

        void Run()
        {
            try
            {
                while (!quitting)
                {
                    T item;
                    try
                    {
                        reading = true;
                        item = read();
                    }
                    catch (AbortedException aborted)
                    {
                        if (stopping) break;
                        Fail(aborted);  // another caller's abort: the next waiter hears of it
                        continue;
                    }
                    catch (MerloxException error)
                    {
                        if (!stopping) Finish(error);
                        break;
                    }
                    finally
                    {
                        reading = false;
                    }
                    Deliver(item);
                }
            }
            finally
            {
                lock (gate)
                {
                    thread = null;
                    release();
                }
            }
        }

        void Deliver(T item)
        {
            EventHandler<T>[] targets = null;
            lock (gate)
            {
                if (handlers.Count > 0)
                {
                    targets = handlers.ToArray();
                }
                else if (waiters.Count > 0)
                {
                    TaskCompletionSource<T> waiter = waiters.First.Value;
                    waiters.RemoveFirst();
                    waiter.TrySetResult(item);
                }
                else
                {
                    if (unread.Count == Backlog)
                    {
                        unread.Dequeue();
                        ++dropped;
                    }
                    unread.Enqueue(item);
                }
            }
            if (targets == null) return;
            foreach (EventHandler<T> handler in targets)
            {
                try
                {
                    handler(sender, item);
                }
                catch (Exception error)
                {
                    // A handler must not end the pump, nor keep the others from the event.
                    Console.Error.WriteLine(name + ": an event handler threw: " + error);
                }
            }
        }

        void Fail(MerloxException error)
        {
            lock (gate)
            {
                if (waiters.Count == 0) return;
                TaskCompletionSource<T> waiter = waiters.First.Value;
                waiters.RemoveFirst();
                waiter.TrySetException(error);
            }
        }

        void Finish(MerloxException error)
        {
            lock (gate)
            {
                if (ended != null) return;
                ended = error;
                FailAll(error);
            }
        }

        void FailAll(MerloxException error)
        {
            foreach (TaskCompletionSource<T> waiter in waiters) waiter.TrySetException(error);
            waiters.Clear();
        }
    }
}
