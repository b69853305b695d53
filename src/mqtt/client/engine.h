// The inside of ProtocolClient. Internal to the library.
//
// Threads and what each owns:
//  - network thread (runs io): every field of NetworkState (`net`), used
//    without a lock and reached through NetworkOnly, which checks the thread
//    in builds with thread checks; other threads reach them only by posting
//    work to io.
//  - delivery thread: takes messages from deliveries, runs their callbacks one
//    at a time, then posts the PUBACK to the network thread.
//  - events thread: runs onConnect and onConnectionLost from events.
//  - callers' threads: connect, subscribe, addRoute, disconnect, connected.
// Shared between threads, each behind a lock of its own that only its own
// calls take: the connection state and connect()'s token (`life`,
// lifecycle.h), the routes (routesMu), the two queues (inside WorkQueue), a
// token's outcome (inside Token::State).
// Lock order: no code holds one of these locks while it takes another. A
// token is completed, work posted to io and a thread started only with none
// of them held.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "mqtt/client/client.h"
#include "mqtt/client/codec.h"
#include "mqtt/client/conn_state.h"
#include "mqtt/client/lifecycle.h"
#include "mqtt/client/network_only.h"
#include "mqtt/client/reconnect.h"
#include "mqtt/client/transport.h"
#include "mqtt/client/work_queue.h"

namespace vdpc::mqtt::client {

using SteadyClock = std::chrono::steady_clock;

struct Token::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<support::Error> err;

  void complete(std::optional<support::Error> e);
};

// One network connection; touched on the network thread only. It is the live
// one while the engine's conn points at it: from its CONNACK to its loss.
struct Conn {
  std::shared_ptr<Stream> stream;
  uint64_t gen = 0;
  Decoder decoder;
  std::deque<std::string> outq;
  bool writing = false;  // a writer is draining outq
  support::Error lossErr;
  SteadyClock::time_point lastSent, lastRecv, pingSent;
  bool pingOutstanding = false;
  std::unique_ptr<asio::steady_timer> keepTimer;
  std::vector<std::shared_ptr<asio::steady_timer>> drainWaiters;

  explicit Conn(size_t maxPacket) : decoder(maxPacket) {}
};

// What came back for a CONNECT: the first packet, or why none came.
struct ConnectAnswer {
  std::optional<Packet> packet;
  support::Error err;
  bool timedOut = false;
};

// A message to run on the delivery thread, or a marker that the network
// thread waits for to know that no callback is running.
struct Delivery {
  uint64_t gen = 0;  // of the connection it came on
  std::optional<Message> msg;
  size_t oversize = 0;  // over the cap: reported, acknowledged, not run
  MessageHandler handler;
  std::function<void()> marker;
};

// The engine's fields that the network thread alone touches.
struct NetworkState {
  explicit NetworkState(asio::io_context& io) : sleepTimer(io) {}

  std::shared_ptr<Conn> conn;       // the live connection; empty between connections
  std::shared_ptr<Stream> opening;  // a stream being opened, so that stop() can close it
  uint64_t gen = 0;
  int level = 0;  // accepted protocol level, 0 until one is
  uint16_t nextID = 1;
  std::map<uint16_t, std::shared_ptr<Token::State>> pendingSubs;
  // QoS 2 messages run and answered with PUBREC, awaiting their PUBREL; a
  // resent PUBLISH with one of these ids is not run again. Kept across
  // connections, like the broker's session.
  std::set<uint16_t> qos2Received;
  // QoS 2 messages handed to their callback and not yet answered, with the
  // connection a resend last came on: a resend meanwhile is not run again,
  // and the PUBREC that follows the callback goes on that connection.
  std::map<uint16_t, uint64_t> qos2Running;
  std::vector<AttemptReport> tried;  // the current attempt's CONNECTs
  ReconnectHistory history;
  std::minstd_rand draws{std::random_device{}()};  // spreads the reconnection waits
  asio::steady_timer sleepTimer;                   // the wait between attempts
  std::shared_ptr<asio::steady_timer> idleTimer;   // waitForRunningCallback's
};

struct ProtocolClient::Engine {
  Options opt;
  ProtocolClient* owner = nullptr;

  // Written by the connect() call that started the client, before the threads
  // start; read-only afterwards.
  URL url;
  std::shared_ptr<asio::ssl::context> tlsCtx;
  TLSConfig tlsConfig;
  asio::io_context io;
  // Keeps io running until the destructor stops it, so that work posted after
  // the client closed (a late subscribe, the stop) still runs.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::thread ioThread, deliveryThread, eventThread;

  // Locked: the connection's life and connect()'s token.
  Lifecycle life;

  // Locked: filter -> callback.
  std::mutex routesMu;
  std::vector<std::pair<std::string, MessageHandler>> routes;

  // The work queues, each with its own lock.
  WorkQueue<Delivery> deliveries;
  WorkQueue<std::function<void()>> events;

  // The network thread's own.
  NetworkOnly<NetworkState> net{io, io};

  bool stopping() const { return life.stopping(); }

  // ---- delivery and events threads (client.cpp) ----
  void deliver(Delivery& d);
  void acknowledge(const Delivery& d);
  void postEvent(std::function<void()> fn) { events.push(std::move(fn)); }

  // ---- network thread: the live connection (link.cpp) ----
  bool isLive(const std::shared_ptr<Conn>& c) const { return net->conn == c; }
  void send(const std::shared_ptr<Conn>& c, std::string bytes);
  asio::awaitable<void> writer(std::shared_ptr<Conn> c);
  void lose(std::shared_ptr<Conn> c, support::Error why);  // a copy: c may be conn itself
  asio::awaitable<void> keepAlive(std::shared_ptr<Conn> c);
  void route(const std::shared_ptr<Conn>& c, Packet&& p);
  void handle(const std::shared_ptr<Conn>& c, Packet&& p);
  void publish(const std::shared_ptr<Conn>& c, Packet&& p);
  bool drain(const std::shared_ptr<Conn>& c);
  asio::awaitable<support::Error> session(std::shared_ptr<Conn> c);
  void subscribeNow(const std::shared_ptr<Token::State>& st, const std::string& filter,
                    uint8_t qos);

  // ---- network thread: one attempt (attempt.cpp) ----
  ConnectFields connectFields(const URL& u, int lvl) const;
  asio::awaitable<ConnectAnswer> exchangeConnect(const std::shared_ptr<Stream>& stream, Conn& c,
                                                 int lvl, SteadyClock::time_point deadline);
  // Whether the answer accepts the connection; refused: the broker was reached
  // and did not accept this level.
  support::Status accept(ConnectAnswer& answer, bool& refused) const;
  asio::awaitable<support::Result<std::shared_ptr<Conn>>> tryLevel(int lvl, bool& refused);
  asio::awaitable<support::Result<std::shared_ptr<Conn>>> attempt();
  // Hands the attempt's CONNECT outcomes to onAttempt, the wait on the last.
  void reportAttempt(std::optional<std::chrono::milliseconds> nextWait);
  double draw();  // in [0, 1], for the reconnection schedule

  // ---- network thread: the life of the client (run.cpp) ----
  asio::awaitable<void> sleep(std::chrono::milliseconds d);
  // The step of reconnection that lets a running command finish first.
  asio::awaitable<void> waitForRunningCallback();
  void connected(const std::shared_ptr<Conn>& c);
  asio::awaitable<void> run();
  asio::awaitable<void> stop(std::chrono::milliseconds quiesce);
};

}  // namespace vdpc::mqtt::client
