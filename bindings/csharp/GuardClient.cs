// MerloxCards.GuardClient: an application's heartbeat to merloxd, the guard that feeds
// a card's watchdog only while the machine is healthy, over its control channel (the
// named pipe \\.\pipe\ProtectedPrefix\Administrators\merloxd on Windows, a Unix
// socket elsewhere). It needs nothing of
// the native library.
//
//     using (var guard = new GuardClient())
//     {
//         guard.Register("billing", TimeSpan.FromSeconds(10));
//         while (running)
//         {
//             ProcessNextInvoice();   // the work itself...
//             guard.Ping();           // ...then the proof of it
//         }
//         guard.Unregister();         // stopping on purpose
//     }
//
// Ping where the work is done, never from a thread or timer of its own: it would keep
// pinging while the work hangs. Extend() announces a known busy phase (at most the
// extend limit given to Register); Trigger() declares the application failed, and the
// guard repairs or acts at once.
//
// Every call waits at most 5 s. When the connection has broken (the guard restarted,
// or closed it after 5 s of silence) the next call connects again and registers the
// heartbeat again with its name, timeout and extend limit first; after a Trigger it
// does not, so that a reconnect does not undo what the application declared.
using System;
using System.IO;
using System.IO.Pipes;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Security.AccessControl;
using System.Security.Principal;
using System.Text;
using Microsoft.Win32.SafeHandles;
using System.Threading.Tasks;

namespace MerloxCards
{
    // The guard could not be asked, or did not answer as it should.
    public class GuardException : Exception
    {
        public GuardException(string message) : base(message) { }
    }

    // No guard listens at the address.
    public class GuardNotRunningException : GuardException
    {
        public GuardNotRunningException(string message) : base(message) { }
    }

    // The guard said no; the message is its reason.
    public class GuardRefusedException : GuardException
    {
        public GuardRefusedException(string message) : base(message) { }
    }

    public sealed class GuardClient : IDisposable
    {
        public const int TimeoutMilliseconds = 5000;
        // Bytes of UTF-8 the guard keeps of a trigger's reason; a longer one is cut.
        public const int LongestReason = 200;
        const int LongestAnswer = 1024 * 1024;

        readonly string address;
        Stream stream;
        Socket socket;
        readonly byte[] pending = new byte[65536];
        int pendingLength;
        string name;
        long timeoutMs;
        long extendLimitMs;
        bool triggered;

        // address: null for the environment variable MERLOXD_CONTROL, else the default.
        public GuardClient(string address = null)
        {
            this.address = address ?? DefaultAddress();
        }

        public static string DefaultAddress()
        {
            string chosen = Environment.GetEnvironmentVariable("MERLOXD_CONTROL");
            if (!string.IsNullOrEmpty(chosen)) return chosen;
            return OnWindows ? Pipe : "/var/lib/merloxd/control.sock";
        }

        // The guard's pipe on Windows: only administrators can make a pipe under
        // ProtectedPrefix\Administrators, so no other program can take the name while the
        // guard is down. Earlier guards served SharedPipe, which is tried when there is
        // no pipe of the guard's own name.
        public const string Pipe = @"\\.\pipe\ProtectedPrefix\Administrators\merloxd";
        public const string SharedPipe = @"\\.\pipe\merloxd";

        static bool OnWindows
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        // Registers the heartbeat `heartbeat` (a check of the guard's configuration): it
        // fails when no ping follows within timeout (100 ms to 24 h). extendLimit, when
        // given, is the longest Extend may ask for.
        public void Register(string heartbeat, TimeSpan timeout, TimeSpan extendLimit = default(TimeSpan))
        {
            CheckName(heartbeat);
            var request = new StringBuilder();
            request.Append("{\"op\":\"register\",\"name\":").Append(Quote(heartbeat))
                   .Append(",\"timeout_ms\":").Append((long)timeout.TotalMilliseconds);
            if (extendLimit != TimeSpan.Zero)
                request.Append(",\"extend_limit_ms\":").Append((long)extendLimit.TotalMilliseconds);
            request.Append('}');
            Connect();
            Exchange(request.ToString());
            name = heartbeat;
            timeoutMs = (long)timeout.TotalMilliseconds;
            extendLimitMs = (long)extendLimit.TotalMilliseconds;
            triggered = false;
        }

        // Tells the guard the work goes on.
        public void Ping()
        {
            Call("{\"op\":\"ping\",\"name\":" + Quote(Registered()) + "}");
        }

        // A known busy phase: the next ping is due within `timeout` of now instead of the
        // heartbeat's timeout, once; at most the extend limit it was registered with.
        public void Extend(TimeSpan timeout)
        {
            Call("{\"op\":\"extend\",\"name\":" + Quote(Registered()) + ",\"timeout_ms\":" +
                 (long)timeout.TotalMilliseconds + "}");
        }

        // The application declares itself failed, for `reason`: the guard's check fails at
        // once, past its grace, until the application registers again or unregisters.
        public void Trigger(string reason)
        {
            Call("{\"op\":\"trigger\",\"name\":" + Quote(Registered()) + ",\"reason\":" +
                 Quote(Bounded(reason ?? "")) + "}");
            triggered = true;
        }

        // The application stops on purpose: the guard stops watching the heartbeat.
        public void Unregister()
        {
            string heartbeat = Registered();
            try
            {
                Exchange("{\"op\":\"unregister\",\"name\":" + Quote(heartbeat) + "}");
            }
            catch (GuardRefusedException)
            {
                throw;
            }
            catch (GuardException)
            {
                // Its connection ended: the heartbeat is this user's now, and a new
                // connection of the same user may unregister it.
                Connect();
                Exchange("{\"op\":\"unregister\",\"name\":" + Quote(heartbeat) + "}");
            }
            name = null;
        }

        // How the guard stands, as merloxctl --json guard status prints it: the JSON text.
        public string Status()
        {
            string answer = Call("{\"op\":\"status\"}");
            const string prefix = "{\"ok\":true,\"status\":";
            return answer.StartsWith(prefix, StringComparison.Ordinal)
                       ? answer.Substring(prefix.Length, answer.Length - prefix.Length - 1)
                       : answer;
        }

        public void Dispose()
        {
            Disconnect();
        }

        string Registered()
        {
            if (name == null) throw new InvalidOperationException("register a heartbeat first");
            return name;
        }

        // The request on the connection; when it broke, or the guard no longer knows the
        // heartbeat, once more on a new connection, registered again first unless the
        // application triggered.
        string Call(string request)
        {
            if (stream != null)
            {
                try
                {
                    return Exchange(request);
                }
                catch (GuardRefusedException refusal)
                {
                    if (name == null || !refusal.Message.Contains("is not registered")) throw;
                }
                catch (GuardException)
                {
                }
            }
            Connect();
            if (name != null && !triggered)
            {
                string again = "{\"op\":\"register\",\"name\":" + Quote(name) + ",\"timeout_ms\":" +
                               timeoutMs + (extendLimitMs != 0 ? ",\"extend_limit_ms\":" + extendLimitMs : "") + "}";
                Exchange(again);
            }
            return Exchange(request);
        }

        void Connect()
        {
            Disconnect();
            try
            {
                if (OnWindows)
                {
                    stream = OpenPipe(address);
                }
                else
                {
                    socket = new Socket(AddressFamily.Unix, SocketType.Stream, ProtocolType.Unspecified);
                    socket.SendTimeout = TimeoutMilliseconds;
                    socket.ReceiveTimeout = TimeoutMilliseconds;
                    socket.Connect(new UnixDomainSocketEndPoint(address));
                    stream = new NetworkStream(socket, true);
                }
            }
            catch (Exception error) when (error is IOException || error is SocketException ||
                                          error is TimeoutException || error is UnauthorizedAccessException)
            {
                Disconnect();
                throw new GuardNotRunningException("no merloxd answers on " + address + ": " + error.Message);
            }
        }

        // The guard's pipe, opened as the other clients open it: with read and
        // FILE_WRITE_DATA, what the pipe's access list gives applications (generic write
        // would ask for the right to make instances of the pipe too, which the heartbeat
        // group does not have), so that its server may identify the application but never
        // act as it; and taken for the guard's only when SYSTEM, Administrators or this
        // user owns it and, where this process may look, its server runs as one of them:
        // a program that took the pipe's name while the guard was down is refused before
        // anything is sent to it.
        static Stream OpenPipe(string address)
        {
            const string local = @"\\.\pipe\";
            if (!address.StartsWith(local, StringComparison.OrdinalIgnoreCase))
                throw new GuardNotRunningException("a pipe's address is " + local + "NAME: " + address);
            SafePipeHandle handle = CreatePipeHandle(address);
            if (handle.IsInvalid && Marshal.GetLastWin32Error() == ErrorFileNotFound &&
                string.Equals(address, Pipe, StringComparison.OrdinalIgnoreCase))
            {
                handle.Dispose();
                handle = CreatePipeHandle(SharedPipe);  // an earlier guard: still checked below
            }
            if (handle.IsInvalid)
            {
                int error = Marshal.GetLastWin32Error();
                handle.Dispose();
                throw new IOException("error " + error);
            }
            var pipe = new NamedPipeClientStream(PipeDirection.InOut, false, true, handle);
            try
            {
                var owner = pipe.GetAccessControl().GetOwner(typeof(SecurityIdentifier)) as SecurityIdentifier;
                WindowsIdentity self = WindowsIdentity.GetCurrent();
                if (!Trusted(owner, self))
                    throw new GuardException("the control pipe is not served by merloxd: the pipe belongs to " +
                                             (owner != null ? owner.Value : "an account that cannot be told"));
                string server = ServerProblem(handle, self);
                if (server != null)
                    throw new GuardException("the control pipe is not served by merloxd: " + server);
                return pipe;
            }
            catch
            {
                pipe.Dispose();
                throw;
            }
        }

        static bool Trusted(SecurityIdentifier account, WindowsIdentity self)
        {
            return account != null &&
                   (account.IsWellKnown(WellKnownSidType.LocalSystemSid) ||
                    account.IsWellKnown(WellKnownSidType.BuiltinAdministratorsSid) ||
                    account.Equals(self.User) || account.Equals(self.Owner));
        }

        // Why the pipe's server process is not the guard's, or null when it is, or when
        // this process may not look (a service's process, to an ordinary user).
        static string ServerProblem(SafePipeHandle pipe, WindowsIdentity self)
        {
            uint id;
            if (!GetNamedPipeServerProcessId(pipe, out id))
                return "its server process cannot be told (error " + Marshal.GetLastWin32Error() + ")";
            IntPtr process = OpenProcess(ProcessQueryLimitedInformation, false, id);
            if (process == IntPtr.Zero) return null;
            IntPtr token;
            bool opened = OpenProcessToken(process, TokenQuery, out token);
            CloseHandle(process);
            if (!opened) return null;
            try
            {
                using (var server = new WindowsIdentity(token))
                {
                    bool administrator = new WindowsPrincipal(server).IsInRole(WindowsBuiltInRole.Administrator);
                    if (administrator || Trusted(server.User, self)) return null;
                    return "its server, process " + id + ", runs as " + server.User.Value;
                }
            }
            finally
            {
                CloseHandle(token);
            }
        }

        static SafePipeHandle CreatePipeHandle(string address)
        {
            return CreateFile(address, GenericRead | FileWriteData, 0, IntPtr.Zero, OpenExisting,
                              SecuritySqosPresent | SecurityIdentification, IntPtr.Zero);
        }

        const uint GenericRead = 0x80000000;
        const uint FileWriteData = 0x0002;
        const uint OpenExisting = 3;
        const uint SecuritySqosPresent = 0x00100000;
        const uint SecurityIdentification = 0x00010000;
        const int ErrorFileNotFound = 2;
        const uint ProcessQueryLimitedInformation = 0x1000;
        const uint TokenQuery = 0x0008;

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern SafePipeHandle CreateFile(string name, uint access, uint share, IntPtr security,
                                                uint creation, uint flags, IntPtr template);
        [DllImport("kernel32.dll", SetLastError = true)]
        static extern bool GetNamedPipeServerProcessId(SafePipeHandle pipe, out uint processId);
        [DllImport("kernel32.dll", SetLastError = true)]
        static extern IntPtr OpenProcess(uint access, bool inherit, uint processId);
        [DllImport("advapi32.dll", SetLastError = true)]
        static extern bool OpenProcessToken(IntPtr process, uint access, out IntPtr token);
        [DllImport("kernel32.dll", SetLastError = true)]
        static extern bool CloseHandle(IntPtr handle);

        void Disconnect()
        {
            if (stream != null) stream.Dispose();
            else if (socket != null) socket.Dispose();
            stream = null;
            socket = null;
            pendingLength = 0;
        }

        // One request and its one-line answer; any failure closes the connection, since
        // what is still to come on it would be taken for the next answer.
        string Exchange(string request)
        {
            if (stream == null) throw new GuardException("not connected to merloxd");
            string line;
            try
            {
                byte[] bytes = Encoding.UTF8.GetBytes(request + "\n");
                if (!stream.WriteAsync(bytes, 0, bytes.Length).Wait(TimeoutMilliseconds))
                    throw new IOException("the request could not be sent in time");
                line = ReadLine();
            }
            catch (Exception error) when (error is IOException || error is SocketException ||
                                          error is AggregateException || error is ObjectDisposedException)
            {
                Disconnect();
                throw new GuardException("merloxd did not answer: " + error.Message);
            }
            if (line.StartsWith("{\"ok\":true", StringComparison.Ordinal)) return line;
            string reason = ErrorOf(line);
            if (reason == null)
            {
                Disconnect();
                throw new GuardException("merloxd's answer is not one");
            }
            throw new GuardRefusedException(reason);
        }

        string ReadLine()
        {
            var line = new MemoryStream();
            for (;;)
            {
                int end = Array.IndexOf(pending, (byte)'\n', 0, pendingLength);
                if (end >= 0)
                {
                    line.Write(pending, 0, end);
                    pendingLength -= end + 1;
                    Buffer.BlockCopy(pending, end + 1, pending, 0, pendingLength);
                    return Encoding.UTF8.GetString(line.ToArray());
                }
                line.Write(pending, 0, pendingLength);
                pendingLength = 0;
                if (line.Length > LongestAnswer) throw new IOException("the answer is too long");
                Task<int> read = stream.ReadAsync(pending, 0, pending.Length);
                if (!read.Wait(TimeoutMilliseconds)) throw new IOException("no answer in time");
                if (read.Result == 0) throw new IOException("the connection ended");
                pendingLength = read.Result;
            }
        }

        // The guard's reason in {"ok":false,"error":"..."}, or null when the answer is not
        // one. The guard writes "ok" first and "error" as its one string.
        static string ErrorOf(string answer)
        {
            const string start = "{\"ok\":false,\"error\":\"";
            if (!answer.StartsWith(start, StringComparison.Ordinal)) return null;
            var reason = new StringBuilder();
            for (int i = start.Length; i < answer.Length; ++i)
            {
                char c = answer[i];
                if (c == '"') return reason.ToString();
                if (c != '\\' || i + 1 >= answer.Length)
                {
                    reason.Append(c);
                    continue;
                }
                char escaped = answer[++i];
                switch (escaped)
                {
                    case 'n': reason.Append('\n'); break;
                    case 'r': reason.Append('\r'); break;
                    case 't': reason.Append('\t'); break;
                    case 'b': reason.Append('\b'); break;
                    case 'f': reason.Append('\f'); break;
                    case 'u':
                        if (i + 4 >= answer.Length) return null;
                        reason.Append((char)Convert.ToInt32(answer.Substring(i + 1, 4), 16));
                        i += 4;
                        break;
                    default: reason.Append(escaped); break;
                }
            }
            return null;
        }

        // A JSON string: quotes, backslashes and control characters escaped.
        static string Quote(string text)
        {
            var quoted = new StringBuilder("\"");
            foreach (char c in text)
            {
                if (c == '"' || c == '\\') quoted.Append('\\').Append(c);
                else if (c < 0x20 || c == 0x7f) quoted.AppendFormat("\\u{0:x4}", (int)c);
                else quoted.Append(c);
            }
            return quoted.Append('"').ToString();
        }

        // At most LongestReason bytes of UTF-8, cut between characters; a lone surrogate
        // (no character of its own) becomes '?'.
        static string Bounded(string reason)
        {
            var kept = new StringBuilder();
            int bytes = 0;
            for (int i = 0; i < reason.Length; ++i)
            {
                string character = char.IsHighSurrogate(reason[i]) && i + 1 < reason.Length &&
                                           char.IsLowSurrogate(reason[i + 1])
                                       ? reason.Substring(i++, 2)
                                       : char.IsSurrogate(reason[i]) ? "?" : reason[i].ToString();
                int size = Encoding.UTF8.GetByteCount(character);
                if (bytes + size > LongestReason) break;
                kept.Append(character);
                bytes += size;
            }
            return kept.ToString();
        }

        static void CheckName(string heartbeat)
        {
            if (string.IsNullOrEmpty(heartbeat) || heartbeat.Length > 64)
                throw new ArgumentException("a heartbeat's name has 1 to 64 characters");
        }
    }
}
