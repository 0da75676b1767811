/*
 * Runs the shared simulator. Start opens the listener, adopts the rehearsal cards and starts a
 * clock thread; Run then accepts connections, giving each a thread that runs Serve until Stop ends
 * the listener. Each connection opens with a hello that names its session and says whether it is a
 * lifeline, and its requests then go through Answer to the control or driver handlers. A session
 * counts its connections and lifelines and owns the handles and info sets its calls created, which
 * EndSession closes and destroys. mutex_ guards the sessions, the connections and the adopted
 * cards' host-reset counts and is never held across a Driver call; notesMutex_ serializes
 * NoteHostResets and is taken before mutex_.
 */
#include "shared/SimServer.h"

#include <cstdio>
#include <stdexcept>

#include "model/SimDriver.h"

namespace merlox::sim {
namespace {

// How often the clock thread moves the cards' time on.
constexpr unsigned kClockTickMilliseconds = 10;

}  // namespace

// Stop ends Run's accept loop and the clock loop; joining the clock here also covers a server
// whose Run never ran.
Server::~Server() {
  Stop();
  clock_.Join();
}

bool Server::Start(const std::string& name, int cards, std::string* problem) {
  listener_ = ListenAsSimulator(name, problem);
  if (!listener_) return false;
  // The rehearsal cards are adopted so that they count as known and their host resets get logged.
  for (const int card : Driver::Instance().PlugRehearsalCards(cards)) Adopt(card);
  if (!clock_.Start([this] { ClockLoop(); })) {
    *problem = "cannot start the clock's thread";
    // The listener is dropped, so a failed Start leaves nothing listening.
    listener_.reset();
    return false;
  }
  return true;
}

int Server::PlugCard(uint16_t productId) {
  CardConfig config;
  config.productId = productId;
  const int card = Driver::Instance().Plug(config);
  Adopt(card);
  return card;
}

void Server::Adopt(int card) {
  common::MutexLock lock(mutex_);
  // emplace keeps an existing count, so adopting a card twice does not reset its count to 0.
  hostResets_.emplace(card, 0);
}

// mutex_ is held only for the map lookup. IsPlugged's result is ignored; it is called only for the
// out_of_range it throws on a card the driver has forgotten.
bool Server::KnowsCard(int card) {
  {
    common::MutexLock lock(mutex_);
    if (hostResets_.count(card) == 0) return false;
  }
  try {
    Driver::Instance().IsPlugged(card);
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

// Ids are copied out under the lock and then checked with KnowsCard, which takes the lock again,
// so cards the driver forgot drop out of the list.
std::vector<int> Server::KnownCards() {
  std::vector<int> cards;
  {
    common::MutexLock lock(mutex_);
    for (const auto& [card, resets] : hostResets_) cards.push_back(card);
  }
  std::vector<int> known;
  for (const int card : cards) {
    if (KnowsCard(card)) known.push_back(card);
  }
  return known;
}

void Server::Run() {
  while (auto channel = listener_->Accept()) {
    // Finished connections are reaped on each accept, so their threads are joined and their memory
    // freed while the server runs.
    ReapFinished();
    auto connection = std::make_unique<Connection>();
    connection->channel = std::move(channel);
    // The raw pointer stays valid for the thread, since connections_ owns the Connection until it
    // is reaped, and that happens only after finished is set.
    Connection* raw = connection.get();
    {
      common::MutexLock lock(mutex_);
      connections_.push_back(std::move(connection));
    }
    // Without a thread of its own the connection is dropped: its client sees the
    // stream end.
    if (!raw->thread.Start([this, raw] { Serve(*raw); })) raw->finished.store(true);
  }
  // Stopping: every connection ends, and with it every session, whose handles
  // close and whose pending reads end, so that every thread comes back.
  std::vector<uint64_t> sessions;
  {
    common::MutexLock lock(mutex_);
    for (auto& connection : connections_) connection->channel->Shut();
    for (const auto& [id, session] : sessions_) sessions.push_back(id);
  }
  // Sessions end outside the lock, because EndSession takes mutex_ itself and calls the driver.
  for (const uint64_t session : sessions) EndSession(session);
  std::vector<std::unique_ptr<Connection>> connections;
  {
    common::MutexLock lock(mutex_);
    // The connections are swapped out so the joins below run without mutex_, which the finishing
    // Serve threads still need.
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection->thread.Join();
  // The clock loop sees stopping_, set by Stop, and returns within one tick.
  clock_.Join();
}

void Server::Stop() {
  stopping_.store(true);
  // The flag is set before the listener stops, so every loop that checks it sees it once Accept
  // returns nothing.
  if (listener_) listener_->Stop();
}

void Server::ReapFinished() {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    common::MutexLock lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished.load()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock; a thread sets finished as its last step but may not have returned
  // yet.
  for (auto& connection : finished) connection->thread.Join();
}

void Server::Refuse(const std::string& why) {
  // Each refusal goes both to stderr and to the event log.
  std::fprintf(stderr, "merloxsim: refused a connection: %s\n", why.c_str());
  SimEvent event;
  event.kind = SimEvent::Kind::kRefused;
  event.text = why;
  events_.Record(std::move(event));
}

void Server::Serve(Connection& connection) {
  Channel& channel = *connection.channel;
  std::string problem;
  const auto hello = ReadMessage(channel, &problem);
  wire::Message empty;
  // A missing hello is read as an empty payload, so the reader fails, and the one check below
  // covers no message, the wrong kind and a short payload alike.
  wire::Reader reader(hello ? hello->payload : empty.payload);
  const uint64_t session = reader.U64();
  const bool lifeline = reader.U8() != 0;
  if (!hello || hello->kind != static_cast<uint16_t>(wire::Kind::kHello) || !reader.ok()) {
    // A connection that closes with neither a message nor a problem is not logged as a refusal.
    if (hello || !problem.empty()) Refuse(problem.empty() ? "no hello first" : problem);
    channel.Shut();
    connection.finished.store(true);
    return;
  }
  {
    common::MutexLock lock(mutex_);
    // operator[] creates the session on its first connection, so whatever 64-bit id the hello
    // names becomes a session.
    Session& entry = sessions_[session];
    ++entry.connections;
    if (lifeline) ++entry.lifelines;
  }
  // The hello is answered with an empty reply of its own kind with the reply bit set.
  bool ok = WriteMessage(channel, hello->kind | wire::kReplyBit, {});
  while (ok && !stopping_.load()) {
    const auto message = ReadMessage(channel, &problem);
    if (!message) {
      if (!problem.empty()) Refuse(problem);
      break;
    }
    // The lifeline carries nothing: it only tells when the process is gone.
    const auto reply = lifeline ? std::nullopt : Answer(session, *message);
    // A message on the lifeline, or any request Answer could not read, logs a refusal and ends the
    // connection.
    if (!reply) {
      Refuse("malformed request of kind " + std::to_string(message->kind));
      break;
    }
    ok = WriteMessage(channel, message->kind | wire::kReplyBit, *reply);
  }
  channel.Shut();
  bool end = false;
  {
    common::MutexLock lock(mutex_);
    Session& entry = sessions_[session];
    --entry.connections;
    if (lifeline) --entry.lifelines;
    // A process's lifeline closing means it is gone, even while other connections
    // of it are still blocked in the driver; without a lifeline, its last
    // connection closing does.
    end = lifeline ? entry.lifelines == 0 : entry.connections == 0 && entry.lifelines == 0;
  }
  if (end) EndSession(session);
  connection.finished.store(true);
}

void Server::EndSession(uint64_t session) {
  std::set<uintptr_t> handles;
  std::set<uintptr_t> infoSets;
  {
    common::MutexLock lock(mutex_);
    auto it = sessions_.find(session);
    // Ending a session that is already gone does nothing.
    if (it == sessions_.end()) return;
    handles.swap(it->second.handles);
    infoSets.swap(it->second.infoSets);
    // The entry stays while connections remain, so that their later exits still find their counts;
    // its handles and sets are emptied now all the same.
    if (it->second.connections == 0) sessions_.erase(it);
  }
  Driver& driver = Driver::Instance();
  // Closed and destroyed outside mutex_, so no driver call runs under it.
  for (const uintptr_t handle : handles) driver.CloseAbandoned(reinterpret_cast<HANDLE>(handle));
  for (const uintptr_t set : infoSets)
    driver.DestroyDeviceInfoList(reinterpret_cast<HDEVINFO>(set));
}

void Server::ClockLoop() {
  uint64_t last = common::MonotonicMilliseconds();
  while (!stopping_.load()) {
    common::SleepMilliseconds(kClockTickMilliseconds);
    const uint64_t now = common::MonotonicMilliseconds();
    // The clock advances by real elapsed time: a 10 ms sleep that took 13 ms advances 13 ms, and a
    // reading that is not later than the last one adds nothing.
    if (now > last) Driver::Instance().AdvanceClock(now - last);
    last = now;
    NoteHostResets();
  }
}

void Server::NoteHostResets() {
  // notesMutex_ keeps the clock thread and the kExpire and kAdvance calls from logging the same
  // resets twice; mutex_ is taken only to copy the counts and to store them back.
  common::MutexLock notes(notesMutex_);
  std::map<int, unsigned> seen;
  {
    common::MutexLock lock(mutex_);
    seen = hostResets_;
  }
  for (auto& [card, count] : seen) {
    unsigned now = count;
    try {
      now = Driver::Instance().WithCard(
          card, [](Card& firmware) { return firmware.watchdog().hostResets; });
    } catch (const std::out_of_range&) {
      continue;  // forgotten after many replugs
    }
    // A replug starts the counter again from 0.
    const unsigned base = now < count ? 0 : count;
    for (unsigned i = base; i < now; ++i) {
      SimEvent event;
      event.kind = SimEvent::Kind::kHostReset;
      event.card = card;
      events_.Record(std::move(event));
    }
    count = now;
  }
  common::MutexLock lock(mutex_);
  // Written back under mutex_; a card adopted meanwhile is not in seen and keeps its own entry.
  for (const auto& [card, count] : seen) hostResets_[card] = count;
}

bool Server::OwnsHandle(uint64_t session, uint64_t handle) {
  common::MutexLock lock(mutex_);
  auto it = sessions_.find(session);
  // A handle counts only for the session that opened it.
  return it != sessions_.end() && it->second.handles.count(static_cast<uintptr_t>(handle)) != 0;
}

bool Server::OwnsInfoSet(uint64_t session, uint64_t set) {
  common::MutexLock lock(mutex_);
  auto it = sessions_.find(session);
  return it != sessions_.end() && it->second.infoSets.count(static_cast<uintptr_t>(set)) != 0;
}

void Server::Track(uint64_t session, std::set<uintptr_t> Session::*what, uintptr_t value,
                   bool add) {
  common::MutexLock lock(mutex_);
  // operator[] creates the session if it is absent.
  std::set<uintptr_t>& values = sessions_[session].*what;
  if (add) {
    values.insert(value);
  } else {
    values.erase(value);
  }
}

std::optional<std::vector<uint8_t>> Server::Answer(uint64_t session, const wire::Message& message) {
  const auto kind = static_cast<wire::Kind>(message.kind);
  wire::Reader in(message.payload);
  std::optional<std::vector<uint8_t>> reply;
  // A card forgotten between the check and the call (after many replugs).
  try {
    // Kinds from kPlug to kLast are control calls, and kinds strictly between kHello and kPlug are
    // driver calls; any other kind, kHello included, leaves the reply empty, and Serve logs it as
    // malformed.
    if (message.kind >= static_cast<uint16_t>(wire::Kind::kPlug) &&
        message.kind <= static_cast<uint16_t>(wire::Kind::kLast)) {
      reply = AnswerControlCall(kind, in);
    } else if (message.kind > static_cast<uint16_t>(wire::Kind::kHello) &&
               message.kind < static_cast<uint16_t>(wire::Kind::kPlug)) {
      reply = AnswerDriverCall(session, kind, in);
    }
  } catch (const std::out_of_range&) {
    // Whichever handler threw, the reply is a bare 32-bit 87.
    wire::Writer unknown;
    unknown.U32(87);
    reply = unknown.payload();
  }
  return reply;
}

}  // namespace merlox::sim
