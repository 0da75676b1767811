/* merloxd_client.h: an application's heartbeat to merloxd, the guard that feeds a
 * card's watchdog only while the machine is healthy. Header only, in C, with nothing
 * to link but the system's own libraries.
 *
 * The guard's configuration names a heartbeat check; the application registers
 * under that name with a timeout, then pings from its own work loop, at least once
 * within the timeout:
 *
 *     merloxd_client guard;
 *     if (merloxd_connect(&guard, NULL) != MERLOXD_OK) report(guard.error);
 *     merloxd_register(&guard, "billing", 10000);
 *     for (;;) {
 *       do_one_unit_of_work();
 *       merloxd_ping(&guard, "billing");
 *     }
 *     merloxd_unregister(&guard, "billing");   (on purpose: stopping cleanly)
 *     merloxd_close(&guard);
 *
 * Two more things an application may tell the guard:
 *
 *     merloxd_register_extendable(&guard, "billing", 10000, 3600000);
 *     merloxd_extend(&guard, "billing", 1800000);   (a known busy phase: the next
 *                                                    ping is due within 30 min, once)
 *     merloxd_trigger(&guard, "billing", "lost its database");
 *                                                   (it declares itself failed: the
 *                                                    guard repairs or acts at once)
 *
 * An extension needs a registration that allows it (merloxd_register_extendable, with
 * the longest extension); the ping after it brings the registration's timeout back. A
 * trigger lasts until the application registers again or unregisters; after it, the
 * client no longer registers the heartbeat again by itself, so that a reconnect does
 * not clear what the application declared.
 *
 * Ping where the work is done, never from a thread of its own: a thread that pings
 * on a timer keeps pinging while the work it stands for hangs, and the guard then
 * cannot see the hang.
 *
 * The guard listens on the named pipe \\.\pipe\ProtectedPrefix\Administrators\merloxd
 * on Windows (MERLOXD_PIPE, a name only administrators can make; the client tries
 * \\.\pipe\merloxd, the name of earlier guards, when there is no such pipe), and
 * elsewhere on control.sock in its state directory (/var/lib/merloxd/control.sock
 * unless it was started with another). merloxd_connect takes that address, or NULL for the value
 * of the environment variable MERLOXD_CONTROL, or else the default.
 *
 * On Windows the client opens the pipe so that its server may identify the
 * application but never act as it, and takes it for the guard's only when SYSTEM, an
 * administrator or the application's own user made it (and, where the client may
 * look, its server process runs as one of them): a program that took the pipe's name
 * while the guard was down gets MERLOXD_NOT_THE_GUARD, and nothing is sent to it.
 *
 * Every call returns MERLOXD_OK or why not; guard.error then holds a message (the
 * guard's own when it refused the request). A call waits at most 5 s for the guard,
 * connecting again included. A client is used by one thread at a time.
 *
 * The client connects again by itself, so that a heartbeat outlives the guard's
 * restarts (the service manager starts a guard that died again within seconds) and
 * the guard closing a connection that sent nothing for 5 s. When the connection has
 * broken, the next call connects again, registers the heartbeat again with the name,
 * timeout and extend limit it was registered with, and then does what it was asked; a ping the
 * guard answers with "not registered" registers the heartbeat again the same way.
 * Once per call, within its 5 s: a call made while the guard is still starting fails,
 * and the next one tries again. The application needs no code of its own for it.
 * A client carries one heartbeat, the last registered through it: use one client
 * per heartbeat.
 *
 * A heartbeat belongs to the connection that registered it, and, once that has
 * closed, to the same user: another application cannot ping or unregister it, and
 * one that died leaves it watched, failing, until the same user registers it again. */
#ifndef MERLOXD_CLIENT_H
#define MERLOXD_CLIENT_H

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
/* after windows.h */
#include <sddl.h>
#else
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define MERLOXD_OK 0
#define MERLOXD_NO_GUARD 1      /* no guard listens at the address */
#define MERLOXD_REFUSED 2       /* the guard answered with an error: see .error */
#define MERLOXD_BROKEN 3        /* the connection failed, or the guard did not answer in time */
#define MERLOXD_BAD_ARGUMENT 4  /* a name or request this client cannot send */
#define MERLOXD_NOT_THE_GUARD 5 /* another program serves the guard's address: see .error */
#define MERLOXD_LOST_ (-1)      /* within the client: the connection ended, connect again */

#define MERLOXD_TIMEOUT_MILLISECONDS 5000
#define MERLOXD_LONGEST_NAME 64
#define MERLOXD_LONGEST_ADDRESS 260
#define MERLOXD_LONGEST_REASON 200 /* bytes of a trigger's reason; a longer one is cut */

/* The guard's pipes on Windows. Windows lets only administrators make a pipe under
 * ProtectedPrefix\Administrators, so no other program can take that name while the
 * guard is down: clients try it first. The guard also serves the name of earlier
 * versions, for clients built before it, as long as no other program has it. */
#define MERLOXD_PIPE "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\merloxd"
#define MERLOXD_SHARED_PIPE "\\\\.\\pipe\\merloxd"

typedef struct merloxd_client {
#if defined(_WIN32)
  HANDLE pipe;
  HANDLE event;
#else
  int fd;
#endif
  char address[MERLOXD_LONGEST_ADDRESS + 1];
  /* The heartbeat registered through this client ("" for none), registered again
   * with its timeout whenever the client connects again. */
  char name[MERLOXD_LONGEST_NAME + 1];
  unsigned long timeout_ms;
  unsigned long extend_limit_ms; /* 0: it may not extend */
  char error[256];
} merloxd_client;

static inline int merloxd_fail_(merloxd_client* client, int code, const char* message) {
  /* Cut to the buffer in the format itself: a bare "%s" of a message that may be
   * longer is refused by -Werror=format-truncation in optimised builds. */
  snprintf(client->error, sizeof(client->error), "%.*s", (int)sizeof(client->error) - 1, message);
  return code;
}

static inline const char* merloxd_default_address_(void) {
  const char* chosen = getenv("MERLOXD_CONTROL");
  if (chosen != NULL && chosen[0] != '\0') return chosen;
#if defined(_WIN32)
  return MERLOXD_PIPE;
#else
  return "/var/lib/merloxd/control.sock";
#endif
}

/* A call's deadline: milliseconds on a clock that only goes forward. */
typedef unsigned long long merloxd_time_;

/* The milliseconds left until the deadline, 0 once it has passed. */
static inline unsigned long merloxd_left_(merloxd_time_ deadline);

#if defined(_WIN32)
static inline merloxd_time_ merloxd_now_(void) { return (merloxd_time_)GetTickCount64(); }

static inline int merloxd_connected_(const merloxd_client* client) {
  return client->pipe != INVALID_HANDLE_VALUE;
}

static inline void merloxd_disconnect_(merloxd_client* client) {
  if (client->pipe != INVALID_HANDLE_VALUE) CloseHandle(client->pipe);
  if (client->event != NULL) CloseHandle(client->event);
  client->pipe = INVALID_HANDLE_VALUE;
  client->event = NULL;
}

/* Room for what GetTokenInformation gives of a token's user or owner (a SID after
 * it), aligned as the structures are. */
#define MERLOXD_TOKEN_SID_WORDS_ \
  ((sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG))

typedef union merloxd_user_room_ {
  TOKEN_USER token;
  ULONGLONG room[MERLOXD_TOKEN_SID_WORDS_];
} merloxd_user_room_;

typedef union merloxd_owner_room_ {
  TOKEN_OWNER token;
  ULONGLONG room[MERLOXD_TOKEN_SID_WORDS_];
} merloxd_owner_room_;

/* The user this client runs as, and the owner its objects get by default (the user,
 * or a group of theirs that Windows lets them own objects with). */
typedef struct merloxd_self_ {
  merloxd_user_room_ user;
  merloxd_owner_room_ owner;
} merloxd_self_;

static inline PSID merloxd_self_user_(merloxd_self_* self) { return self->user.token.User.Sid; }

static inline PSID merloxd_self_owner_(merloxd_self_* self) { return self->owner.token.Owner; }

static inline void merloxd_self_read_(merloxd_self_* self) {
  HANDLE token = NULL;
  DWORD length = 0;
  memset(self, 0, sizeof(*self));
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  if (!GetTokenInformation(token, TokenUser, &self->user, sizeof(self->user), &length)) {
    memset(&self->user, 0, sizeof(self->user));
  }
  if (!GetTokenInformation(token, TokenOwner, &self->owner, sizeof(self->owner), &length)) {
    memset(&self->owner, 0, sizeof(self->owner));
  }
  CloseHandle(token);
}

/* Whom the client trusts to be the guard: SYSTEM (the service), an administrator, or
 * the user this client runs as (a guard that user runs in a console). */
static inline int merloxd_trusted_sid_(PSID sid, merloxd_self_* self) {
  BYTE known[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(known);
  PSID user = merloxd_self_user_(self);
  PSID owner = merloxd_self_owner_(self);
  if (user != NULL && EqualSid(sid, user)) return 1;
  if (owner != NULL && EqualSid(sid, owner)) return 1;
  if (CreateWellKnownSid(WinLocalSystemSid, NULL, known, &size) && EqualSid(sid, known)) return 1;
  size = sizeof(known);
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, known, &size) &&
         EqualSid(sid, known);
}

/* The user a token stands for, kept in buffer; NULL when it cannot be read. */
static inline PSID merloxd_token_user_(HANDLE token, merloxd_user_room_* room) {
  DWORD length = 0;
  if (!GetTokenInformation(token, TokenUser, room, sizeof(*room), &length)) return NULL;
  return room->token.User.Sid;
}

/* Whether a token has the Administrators group enabled: an elevated administrator. */
static inline int merloxd_token_administrator_(HANDLE token) {
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(administrators);
  DWORD length = 0;
  DWORD i;
  int found = 0;
  TOKEN_GROUPS* groups;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, administrators, &size)) return 0;
  GetTokenInformation(token, TokenGroups, NULL, 0, &length);
  groups = length > 0 ? (TOKEN_GROUPS*)malloc(length) : NULL;
  if (groups == NULL) return 0;
  if (GetTokenInformation(token, TokenGroups, groups, length, &length)) {
    for (i = 0; i < groups->GroupCount && !found; ++i) {
      found = (groups->Groups[i].Attributes & SE_GROUP_ENABLED) != 0 &&
              EqualSid(groups->Groups[i].Sid, administrators);
    }
  }
  free(groups);
  return found;
}

/* A SID in words for a message. */
static inline void merloxd_sid_text_(PSID sid, char* text, size_t size) {
  char* converted = NULL;
  if (sid != NULL && ConvertSidToStringSidA(sid, &converted)) {
    snprintf(text, size, "%s", converted);
    LocalFree(converted);
  } else {
    snprintf(text, size, "an account that cannot be told");
  }
}

/* "" when the pipe's owner is trusted, else why not. Only SYSTEM, an administrator
 * or the user themselves can make a pipe that belongs to them, and a client can read
 * the owner whoever it is. */
static inline void merloxd_owner_problem_(HANDLE pipe, merloxd_self_* self, char* why,
                                          size_t size) {
  ULONGLONG buffer[128]; /* a self-relative descriptor with the owner alone */
  DWORD needed = 0;
  PSID owner = NULL;
  BOOL defaulted = FALSE;
  char sid[200];
  if (!GetKernelObjectSecurity(pipe, OWNER_SECURITY_INFORMATION, buffer, sizeof(buffer), &needed) ||
      !GetSecurityDescriptorOwner(buffer, &owner, &defaulted) || owner == NULL) {
    snprintf(why, size, "its owner cannot be read (error %lu)", (unsigned long)GetLastError());
    return;
  }
  if (merloxd_trusted_sid_(owner, self)) return;
  merloxd_sid_text_(owner, sid, sizeof(sid));
  snprintf(why, size, "the pipe belongs to %s", sid);
}

/* "" when the process serving the pipe runs as SYSTEM, an administrator or the user
 * themselves, else why not. A client that may not look at the server's token (a user
 * asking about a process of SYSTEM's) leaves it to the pipe's owner. */
static inline void merloxd_process_problem_(HANDLE pipe, merloxd_self_* self, char* why,
                                            size_t size) {
  ULONG id = 0;
  HANDLE process;
  HANDLE token = NULL;
  merloxd_user_room_ room;
  PSID user;
  char sid[200];
  if (!GetNamedPipeServerProcessId(pipe, &id)) {
    snprintf(why, size, "its server process cannot be told (error %lu)",
             (unsigned long)GetLastError());
    return;
  }
  process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == NULL) return;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) token = NULL;
  CloseHandle(process);
  if (token == NULL) return;
  user = merloxd_token_user_(token, &room);
  if (user == NULL || !(merloxd_trusted_sid_(user, self) || merloxd_token_administrator_(token))) {
    merloxd_sid_text_(user, sid, sizeof(sid));
    snprintf(why, size, "its server, process %lu, runs as %s", (unsigned long)id, sid);
  }
  CloseHandle(token);
}

/* MERLOXD_OK when the guard serves the pipe the client has just opened, rather than a
 * program that took the guard's pipe name to receive heartbeats and administrators'
 * requests. */
static inline int merloxd_check_server_(merloxd_client* client) {
  merloxd_self_ self;
  char why[240] = "";
  char message[300];
  merloxd_self_read_(&self);
  merloxd_owner_problem_(client->pipe, &self, why, sizeof(why));
  if (why[0] == '\0') merloxd_process_problem_(client->pipe, &self, why, sizeof(why));
  if (why[0] == '\0') return MERLOXD_OK;
  snprintf(message, sizeof(message), "the control pipe is not served by merloxd: %s", why);
  merloxd_disconnect_(client);
  return merloxd_fail_(client, MERLOXD_NOT_THE_GUARD, message);
}

/* The pipe named `address`, opened as merloxd_open_ does; INVALID_HANDLE_VALUE with
 * the system's error when it cannot be. */
static inline HANDLE merloxd_open_pipe_(const char* address, merloxd_time_ deadline) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  int attempt;
  for (attempt = 0; attempt < 2; ++attempt) {
    /* Read and FILE_WRITE_DATA: what the pipe's access list gives applications (never
     * generic write, which asks for the right to make instances of the pipe too). The
     * server may only identify the client, never act as it. */
    pipe =
        CreateFileA(address, GENERIC_READ | FILE_WRITE_DATA, 0, NULL, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, NULL);
    if (pipe != INVALID_HANDLE_VALUE) break;
    /* Every instance is busy for a moment: wait for the next one. */
    if (GetLastError() != ERROR_PIPE_BUSY || merloxd_left_(deadline) == 0 ||
        !WaitNamedPipeA(address, (DWORD)merloxd_left_(deadline))) {
      break;
    }
  }
  return pipe;
}

/* Connects to the pipe at client->address; with orEarlierName, when that is the
 * guard's own name and no such pipe exists, to the name of earlier guards instead. */
static inline int merloxd_open_named_(merloxd_client* client, merloxd_time_ deadline,
                                      int orEarlierName) {
  const char* tried = client->address;
  client->pipe = merloxd_open_pipe_(tried, deadline);
  /* No pipe of that name at all (an earlier guard, which serves only the old one): the
   * old name, still with the check of its server below. */
  if (client->pipe == INVALID_HANDLE_VALUE && orEarlierName &&
      GetLastError() == ERROR_FILE_NOT_FOUND && strcmp(tried, MERLOXD_PIPE) == 0) {
    tried = MERLOXD_SHARED_PIPE;
    client->pipe = merloxd_open_pipe_(tried, deadline);
  }
  if (client->pipe == INVALID_HANDLE_VALUE) {
    char message[MERLOXD_LONGEST_ADDRESS + 64];
    snprintf(message, sizeof(message), "no merloxd answers on %s (error %lu)", tried,
             (unsigned long)GetLastError());
    return merloxd_fail_(client, MERLOXD_NO_GUARD, message);
  }
  if (merloxd_check_server_(client) != MERLOXD_OK) return MERLOXD_NOT_THE_GUARD;
  client->event = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (client->event == NULL) {
    merloxd_disconnect_(client);
    return merloxd_fail_(client, MERLOXD_BROKEN, "no event for the pipe's transfers");
  }
  return MERLOXD_OK;
}

static inline int merloxd_open_(merloxd_client* client, merloxd_time_ deadline) {
  return merloxd_open_named_(client, deadline, 1);
}

/* One overlapped transfer, given up at the deadline. */
static inline int merloxd_transfer_(merloxd_client* client, int writing, char* data, DWORD size,
                                    DWORD* done, merloxd_time_ deadline) {
  OVERLAPPED overlapped;
  BOOL started;
  memset(&overlapped, 0, sizeof(overlapped));
  overlapped.hEvent = client->event;
  ResetEvent(client->event);
  started = writing ? WriteFile(client->pipe, data, size, NULL, &overlapped)
                    : ReadFile(client->pipe, data, size, NULL, &overlapped);
  if (!started && GetLastError() != ERROR_IO_PENDING) return 0;
  if (WaitForSingleObject(client->event, (DWORD)merloxd_left_(deadline)) != WAIT_OBJECT_0) {
    CancelIo(client->pipe);
    GetOverlappedResult(client->pipe, &overlapped, done, TRUE);
    return 0;
  }
  return GetOverlappedResult(client->pipe, &overlapped, done, FALSE) && *done > 0;
}

static inline int merloxd_send_(merloxd_client* client, const char* text, size_t size,
                                merloxd_time_ deadline) {
  while (size > 0) {
    DWORD done = 0;
    if (!merloxd_transfer_(client, 1, (char*)text, (DWORD)size, &done, deadline)) return 0;
    text += done;
    size -= done;
  }
  return 1;
}

static inline size_t merloxd_receive_(merloxd_client* client, char* data, size_t size,
                                      merloxd_time_ deadline) {
  DWORD done = 0;
  return merloxd_transfer_(client, 0, data, (DWORD)size, &done, deadline) ? done : 0;
}
#else
static inline merloxd_time_ merloxd_now_(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (merloxd_time_)now.tv_sec * 1000u + (merloxd_time_)now.tv_nsec / 1000000u;
}

static inline int merloxd_connected_(const merloxd_client* client) { return client->fd >= 0; }

static inline void merloxd_disconnect_(merloxd_client* client) {
  if (client->fd >= 0) close(client->fd);
  client->fd = -1;
}

static inline int merloxd_open_(merloxd_client* client, merloxd_time_ deadline) {
  struct sockaddr_un where;
  struct timeval patience;
  const unsigned long left = merloxd_left_(deadline);
  memset(&where, 0, sizeof(where));
  where.sun_family = AF_UNIX;
  if (strlen(client->address) >= sizeof(where.sun_path)) {
    return merloxd_fail_(client, MERLOXD_BAD_ARGUMENT, "the address is too long for a socket");
  }
  memcpy(where.sun_path, client->address, strlen(client->address) + 1);
  client->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client->fd < 0) return merloxd_fail_(client, MERLOXD_BROKEN, "no socket to be had");
  /* A guard whose backlog is full holds connect() up: not past the deadline. */
  patience.tv_sec = (time_t)(left / 1000);
  patience.tv_usec = (suseconds_t)(left % 1000 * 1000 + (left == 0 ? 1 : 0));
  setsockopt(client->fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
  if (connect(client->fd, (const struct sockaddr*)&where, sizeof(where)) != 0) {
    char message[MERLOXD_LONGEST_ADDRESS + 64];
    snprintf(message, sizeof(message), "no merloxd answers on %s", client->address);
    merloxd_disconnect_(client);
    return merloxd_fail_(client, MERLOXD_NO_GUARD, message);
  }
  return MERLOXD_OK;
}

/* Whether the socket is ready for `events` (or has ended) before the deadline. */
static inline int merloxd_ready_(merloxd_client* client, short events, merloxd_time_ deadline) {
  for (;;) {
    struct pollfd one;
    int ready;
    one.fd = client->fd;
    one.events = events;
    one.revents = 0;
    ready = poll(&one, 1, (int)merloxd_left_(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

static inline int merloxd_send_(merloxd_client* client, const char* text, size_t size,
                                merloxd_time_ deadline) {
  while (size > 0) {
    ssize_t sent;
    if (!merloxd_ready_(client, POLLOUT, deadline)) return 0;
    sent = send(client->fd, text, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent <= 0) return 0;
    text += sent;
    size -= (size_t)sent;
  }
  return 1;
}

static inline size_t merloxd_receive_(merloxd_client* client, char* data, size_t size,
                                      merloxd_time_ deadline) {
  while (merloxd_ready_(client, POLLIN, deadline)) {
    const ssize_t got = recv(client->fd, data, size, MSG_DONTWAIT);
    if (got > 0) return (size_t)got;
    if (got == 0 || !(errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) break;
  }
  return 0;
}
#endif

static inline unsigned long merloxd_left_(merloxd_time_ deadline) {
  const merloxd_time_ now = merloxd_now_();
  return now >= deadline ? 0 : (unsigned long)(deadline - now);
}

static inline void merloxd_forget_(merloxd_client* client) {
  client->name[0] = '\0';
  client->timeout_ms = 0;
  client->extend_limit_ms = 0;
}

/* address: NULL for MERLOXD_CONTROL or the default. The client keeps the address, to
 * connect again; when no guard answers yet, a later call tries again. */
static inline int merloxd_connect(merloxd_client* client, const char* address) {
#if defined(_WIN32)
  client->pipe = INVALID_HANDLE_VALUE;
  client->event = NULL;
#else
  client->fd = -1;
#endif
  client->error[0] = '\0';
  client->address[0] = '\0';
  merloxd_forget_(client);
  if (address == NULL) address = merloxd_default_address_();
  if (strlen(address) > MERLOXD_LONGEST_ADDRESS) {
    return merloxd_fail_(client, MERLOXD_BAD_ARGUMENT, "the address is too long");
  }
  memcpy(client->address, address, strlen(address) + 1);
  return merloxd_open_(client, merloxd_now_() + MERLOXD_TIMEOUT_MILLISECONDS);
}

static inline void merloxd_close(merloxd_client* client) {
  merloxd_disconnect_(client);
  merloxd_forget_(client);
}

/* Takes the guard's reason out of an answer {"ok":false,"error":"..."}. */
static inline int merloxd_refusal_(merloxd_client* client, const char* answer) {
  size_t out = 0;
  const char* error = strstr(answer, "\"error\":\"");
  if (strncmp(answer, "{\"ok\":false", 11) != 0 || error == NULL) {
    merloxd_disconnect_(client); /* not the guard's protocol: start afresh */
    return merloxd_fail_(client, MERLOXD_BROKEN, "merloxd's answer is not one");
  }
  error += 9;
  while (*error != '\0' && *error != '"' && out + 1 < sizeof(client->error)) {
    if (*error == '\\' && error[1] != '\0') ++error;
    client->error[out++] = *error++;
  }
  client->error[out] = '\0';
  return MERLOXD_REFUSED;
}

/* One request and its one-line answer on the open connection, by the deadline.
 * MERLOXD_LOST_ when the connection turned out to have ended (it is closed: connect
 * again); any other failure closes it too, as what is still to come on it would be
 * taken for the next answer. */
static inline int merloxd_exchange_(merloxd_client* client, const char* request, char* answer,
                                    size_t capacity, merloxd_time_ deadline) {
  size_t length = 0;
  if (!merloxd_send_(client, request, strlen(request), deadline) ||
      !merloxd_send_(client, "\n", 1, deadline)) {
    merloxd_disconnect_(client);
    return merloxd_left_(deadline) > 0
               ? merloxd_fail_(client, MERLOXD_LOST_, "the connection to merloxd ended")
               : merloxd_fail_(client, MERLOXD_BROKEN, "the request could not be sent to merloxd");
  }
  for (;;) {
    char* end;
    size_t got;
    if (length + 1 >= capacity) {
      merloxd_disconnect_(client);
      return merloxd_fail_(client, MERLOXD_BROKEN, "merloxd's answer is too long for the buffer");
    }
    got = merloxd_receive_(client, answer + length, capacity - 1 - length, deadline);
    if (got == 0) {
      merloxd_disconnect_(client);
      return merloxd_left_(deadline) > 0
                 ? merloxd_fail_(client, MERLOXD_LOST_, "the connection to merloxd ended")
                 : merloxd_fail_(client, MERLOXD_BROKEN, "merloxd did not answer in time");
    }
    length += got;
    answer[length] = '\0';
    end = strchr(answer, '\n');
    if (end != NULL) {
      *end = '\0';
      break;
    }
  }
  if (strncmp(answer, "{\"ok\":true", 10) == 0) return MERLOXD_OK;
  return merloxd_refusal_(client, answer);
}

/* A request for `op` on the heartbeat `name`, with `extra` fields. Names are those of
 * the guard's heartbeat checks: letters, digits, '_', '-', '.'. */
static inline int merloxd_format_(merloxd_client* client, char* request, size_t size,
                                  const char* op, const char* name, const char* extra) {
  size_t i;
  const size_t length = strlen(name);
  if (length == 0 || length > MERLOXD_LONGEST_NAME) {
    return merloxd_fail_(client, MERLOXD_BAD_ARGUMENT, "a name has 1 to 64 characters");
  }
  for (i = 0; i < length; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.')) {
      return merloxd_fail_(client, MERLOXD_BAD_ARGUMENT,
                           "a name has letters, digits, '_', '-' and '.' only");
    }
  }
  snprintf(request, size, "{\"op\":\"%s\",\"name\":\"%s\"%s}", op, name, extra);
  return MERLOXD_OK;
}

static inline int merloxd_register_request_(merloxd_client* client, char* request, size_t size,
                                            const char* name, unsigned long timeout_ms,
                                            unsigned long extend_limit_ms) {
  char extra[80];
  if (extend_limit_ms == 0) {
    snprintf(extra, sizeof(extra), ",\"timeout_ms\":%lu", timeout_ms);
  } else {
    snprintf(extra, sizeof(extra), ",\"timeout_ms\":%lu,\"extend_limit_ms\":%lu", timeout_ms,
             extend_limit_ms);
  }
  return merloxd_format_(client, request, size, "register", name, extra);
}

/* Registers the client's heartbeat again, on the connection it has. */
static inline int merloxd_restore_(merloxd_client* client, merloxd_time_ deadline) {
  char request[256];
  char answer[512];
  if (client->name[0] == '\0') return MERLOXD_OK;
  merloxd_register_request_(client, request, sizeof(request), client->name, client->timeout_ms,
                            client->extend_limit_ms);
  return merloxd_exchange_(client, request, answer, sizeof(answer), deadline);
}

/* The request on the connection, or, when that has ended (the guard restarted, or
 * closed it for idling), on a new one, once: with the heartbeat registered on it
 * again first when `restore` says so. */
static inline int merloxd_call_(merloxd_client* client, const char* request, char* answer,
                                size_t capacity, int restore, merloxd_time_ deadline) {
  int code = MERLOXD_LOST_;
  if (merloxd_connected_(client)) {
    code = merloxd_exchange_(client, request, answer, capacity, deadline);
  }
  if (code == MERLOXD_LOST_) {
    merloxd_disconnect_(client);
    code = merloxd_open_(client, deadline);
    if (code == MERLOXD_OK && restore) code = merloxd_restore_(client, deadline);
    if (code == MERLOXD_OK) code = merloxd_exchange_(client, request, answer, capacity, deadline);
  }
  return code == MERLOXD_LOST_ ? MERLOXD_BROKEN : code;
}

/* Sends one request (a JSON object without a newline) and reads the guard's one-line
 * answer into `answer` (without its newline). MERLOXD_REFUSED when the guard said
 * no, with its reason in client->error and its whole answer in `answer`. */
static inline int merloxd_request(merloxd_client* client, const char* request, char* answer,
                                  size_t capacity) {
  if (capacity < 2 || strchr(request, '\n') != NULL) {
    return merloxd_fail_(client, MERLOXD_BAD_ARGUMENT, "a request is one line");
  }
  return merloxd_call_(client, request, answer, capacity, 1,
                       merloxd_now_() + MERLOXD_TIMEOUT_MILLISECONDS);
}

/* timeout_ms: how long the guard waits for the next ping, 100 ms to 24 h;
 * extend_limit_ms: the longest merloxd_extend the heartbeat may ask for, 100 ms to
 * 24 h, or 0 for none. The client remembers the heartbeat, to register it again when
 * it connects again. */
static inline int merloxd_register_extendable(merloxd_client* client, const char* name,
                                              unsigned long timeout_ms,
                                              unsigned long extend_limit_ms) {
  char request[256];
  char answer[512];
  int code = merloxd_register_request_(client, request, sizeof(request), name, timeout_ms,
                                       extend_limit_ms);
  if (code != MERLOXD_OK) return code;
  code = merloxd_call_(client, request, answer, sizeof(answer), 0,
                       merloxd_now_() + MERLOXD_TIMEOUT_MILLISECONDS);
  if (code == MERLOXD_OK) {
    memcpy(client->name, name, strlen(name) + 1);
    client->timeout_ms = timeout_ms;
    client->extend_limit_ms = extend_limit_ms;
  }
  return code;
}

/* A heartbeat that may not extend. */
static inline int merloxd_register(merloxd_client* client, const char* name,
                                   unsigned long timeout_ms) {
  return merloxd_register_extendable(client, name, timeout_ms, 0);
}

static inline int merloxd_ping(merloxd_client* client, const char* name) {
  const merloxd_time_ deadline = merloxd_now_() + MERLOXD_TIMEOUT_MILLISECONDS;
  char request[256];
  char answer[512];
  int code = merloxd_format_(client, request, sizeof(request), "ping", name, "");
  if (code != MERLOXD_OK) return code;
  code = merloxd_call_(client, request, answer, sizeof(answer), 1, deadline);
  /* The guard does not know the heartbeat (any more): register it again, and ping. */
  if (code == MERLOXD_REFUSED && strcmp(name, client->name) == 0 &&
      strstr(client->error, "is not registered") != NULL) {
    code = merloxd_restore_(client, deadline);
    if (code == MERLOXD_OK)
      code = merloxd_exchange_(client, request, answer, sizeof(answer), deadline);
    if (code == MERLOXD_LOST_) code = MERLOXD_BROKEN;
  }
  return code;
}

/* A known busy phase: the next ping is due within timeout_ms of now instead of the
 * registration's timeout, once. At most the extend limit it was registered with. */
static inline int merloxd_extend(merloxd_client* client, const char* name,
                                 unsigned long timeout_ms) {
  char request[256];
  char answer[512];
  char extra[48];
  int code;
  snprintf(extra, sizeof(extra), ",\"timeout_ms\":%lu", timeout_ms);
  code = merloxd_format_(client, request, sizeof(request), "extend", name, extra);
  if (code != MERLOXD_OK) return code;
  return merloxd_call_(client, request, answer, sizeof(answer), 1,
                       merloxd_now_() + MERLOXD_TIMEOUT_MILLISECONDS);
}

/* How many bytes from `text` make one whole UTF-8 character (as JSON takes it: no
 * overlong forms, no surrogates, nothing past U+10FFFF); 0 when they do not. */
static inline size_t merloxd_utf8_length_(const unsigned char* text) {
  const unsigned char lead = text[0];
  size_t length;
  size_t i;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (i = 1; i < length; ++i) {
    if (text[i] < low || text[i] > high) return 0;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

/* `reason` as a JSON string's content in `out` (room for 6 bytes per byte of it and
 * one more): at most MERLOXD_LONGEST_REASON bytes of it, cut between characters;
 * quotes, backslashes and control characters escaped, and a byte that is not UTF-8
 * written as '?'. */
static inline void merloxd_escape_reason_(const char* reason, char* out) {
  const unsigned char* in = (const unsigned char*)reason;
  size_t taken = 0;
  char* at = out;
  while (*in != '\0') {
    const size_t length = merloxd_utf8_length_(in);
    if (taken + (length == 0 ? 1 : length) > MERLOXD_LONGEST_REASON) break;
    if (length == 0) {
      *at++ = '?';
      ++in;
      ++taken;
    } else if (*in == '"' || *in == '\\') {
      *at++ = '\\';
      *at++ = (char)*in++;
      ++taken;
    } else if (*in < 0x20 || *in == 0x7F) {
      at += sprintf(at, "\\u%04x", (unsigned)*in++);
      ++taken;
    } else {
      memcpy(at, in, length);
      at += length;
      in += length;
      taken += length;
    }
  }
  *at = '\0';
}

/* The application declares itself failed, for `reason` (NULL or "" for none given):
 * the guard's check of the heartbeat fails at once, past its grace, and stays failed
 * until the application registers again or unregisters. The client registers it again
 * by itself no more. */
static inline int merloxd_trigger(merloxd_client* client, const char* name, const char* reason) {
  char escaped[MERLOXD_LONGEST_REASON * 6 + 1];
  char extra[MERLOXD_LONGEST_REASON * 6 + 16];
  char request[MERLOXD_LONGEST_REASON * 6 + 160];
  char answer[512];
  int code;
  merloxd_escape_reason_(reason == NULL ? "" : reason, escaped);
  snprintf(extra, sizeof(extra), ",\"reason\":\"%s\"", escaped);
  code = merloxd_format_(client, request, sizeof(request), "trigger", name, extra);
  if (code != MERLOXD_OK) return code;
  code = merloxd_call_(client, request, answer, sizeof(answer), 1,
                       merloxd_now_() + MERLOXD_TIMEOUT_MILLISECONDS);
  if (code == MERLOXD_OK && strcmp(name, client->name) == 0) merloxd_forget_(client);
  return code;
}

/* The application stops on purpose: the guard stops watching the heartbeat. */
static inline int merloxd_unregister(merloxd_client* client, const char* name) {
  char request[256];
  char answer[512];
  int code = merloxd_format_(client, request, sizeof(request), "unregister", name, "");
  if (code != MERLOXD_OK) return code;
  code = merloxd_call_(client, request, answer, sizeof(answer), 0,
                       merloxd_now_() + MERLOXD_TIMEOUT_MILLISECONDS);
  if (strcmp(name, client->name) == 0 &&
      (code == MERLOXD_OK ||
       (code == MERLOXD_REFUSED && strstr(client->error, "is not registered") != NULL))) {
    merloxd_forget_(client);
  }
  return code;
}

#ifdef __cplusplus
}
#endif

#endif /* MERLOXD_CLIENT_H */
