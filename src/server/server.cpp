/*
 * Accepts signaling connections and runs each as a Connection coroutine that reads length-prefixed
 * frames and hands them to the shared directory. RendezvousServer owns the acceptor, admission
 * control, the UDP relay and its handler, the directory and an optional Redis cluster.
 * connections_ maps each admission ticket to its live Connection. An entry leaves only through
 * connection_ended, which the connection's own run calls on exit; that call also returns the
 * ticket, updates the cluster's count for the address and drops the client from the directory.
 * Separate timers reap idle relay slots and summarise turned-away connections.
 */
#include "server/server.h"

#include <openssl/err.h>

#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "qvr/base/log.h"
#include "qvr/net/registration.h"

namespace qvr::server {
namespace {

const Logger logger("qvr.server");

// Completion handler for every co_spawn here, so a coroutine that ends by exception is logged
// instead of escaping.
void log_escape(std::exception_ptr failure) {
  if (failure) logger.exception(Level::error, failure, "signaling connection failed");
}

}  // namespace

// One signaling connection. OpenSSL runs directly on the socket's descriptor
// and Asio tells us when it is readable or writable: a connection then costs
// only OpenSSL's own state, where a buffered TLS stream would keep four fixed
// 17 KB buffers alive for every idle client.
class Connection final : public Client, public std::enable_shared_from_this<Connection> {
 public:
  // The ticket comes from admission and is the key the server files this connection under.
  Connection(RendezvousServer& server, asio::ip::tcp::socket socket, SslPtr ssl,
             asio::ip::address from, std::string peer, std::uint64_t ticket)
      : Client(std::move(peer)),
        server_(server),
        socket_(std::move(socket)),
        ssl_(std::move(ssl)),
        timer_(socket_.get_executor()),
        ticket_(ticket) {
    // address is a Client member; connection_ended uses it to release the count for this address.
    address = std::move(from);
  }

  std::uint64_t ticket() const { return ticket_; }

  void send(const Json& message) override {
    if (closed_) return;
    std::string text = to_wire_json(message);
    // The limit includes the 4-byte header; a client that stops reading is closed instead of
    // letting its queue grow.
    if (pending_ + text.size() + 4 > MAX_PENDING_OUTPUT) {
      logger.warning("closing %s: it does not read what it is sent", peer().c_str());
      close();
      return;
    }
    auto size = static_cast<std::uint32_t>(text.size());
    // A four-byte big-endian length goes first: a 300-byte message is preceded by the bytes 0, 0,
    // 1, 44.
    std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                      static_cast<char>(size >> 8), static_cast<char>(size)};
    frame += text;
    pending_ += frame.size();
    outbox_.push_back(std::move(frame));
    // While write_loop is running it alone writes to the socket, so a new frame only joins the
    // queue.
    if (!writing_) flush();
  }

  // Returns at once after the first call. Cancelling the timers wakes any coroutine waiting on
  // them, which then sees closed_ and returns.
  void close() override {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    if (pacer_) pacer_->cancel();
    if (waiter_) waiter_->cancel();
    asio::error_code ignored;
    socket_.close(ignored);
    outbox_.clear();
    pending_ = 0;
  }

  bool closing() const override { return closed_; }

  void hold() override { held_ = true; }
  // Cancelling the waiter wakes run's hold loop, which sees held_ cleared and goes on to the next
  // frame; a resume that comes before the loop waits means it never waits.
  void resume() override {
    if (!held_) return;
    held_ = false;
    if (waiter_) waiter_->cancel();
  }

  asio::awaitable<void> run() {
    // Keeps the connection alive for the whole coroutine, even after the server has dropped its
    // map entry.
    auto self = shared_from_this();
    asio::error_code ec;
    // OpenSSL, read_some and write_some work on the descriptor directly and must return at once
    // instead of blocking, leaving every wait to Asio.
    socket_.non_blocking(true, ec);
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ssl_) {
      // The handshake has its own deadline; a client that never completes it is closed by the
      // timer.
      arm(server_.config().handshake_timeout, true);
      if (!co_await handshake()) {
        finish();
        co_return;
      }
    }
    // First thing on every connection, so a client knows at once whether it
    // can prove its device key when it registers.
    nonce = make_register_nonce();
    send({{"t", "challenge"}, {"nonce", nonce}});
    RateBudget budget(MESSAGES_PER_SECOND, MESSAGE_BURST);
    std::string body;
    while (!closed_) {
      // Armed again before the head and again before the body, so the idle limit applies to each
      // read separately.
      arm(server_.config().idle_timeout, false);
      unsigned char head[4];
      if (!co_await read_exact(reinterpret_cast<char*>(head), 4)) break;
      std::size_t length = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                           (std::size_t{head[2]} << 8) | head[3];
      // A zero length or one over MAX_FRAME ends the connection without reading a body.
      if (length == 0 || length > MAX_FRAME) break;
      // Large frames wait for their turn before the body is read, so the memory for big bodies is
      // spread out over time by large_frame_wait.
      if (length > LARGE_FRAME && !co_await pace(length)) break;
      body.resize(length);
      arm(server_.config().idle_timeout, false);
      if (!co_await read_exact(body.data(), length)) break;
      // Charged after the whole frame is read; going over the budget ends the connection rather
      // than skipping the message.
      if (!budget.take()) {
        logger.warning("rate limit exceeded by %s - closing", peer().c_str());
        break;
      }
      server_.directory().handle_frame(self, body);
      // The next message waits for the answer the shared directory owes this one.
      while (held_ && !closed_) {
        if (!waiter_) waiter_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
        // An expiry at the end of time never fires, so only a cancel from resume or close ends the
        // wait.
        waiter_->expires_at(Clock::time_point::max());
        asio::error_code ignored;
        co_await waiter_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      // The first frame after which the client holds a device ID moves it out of admission's
      // unregistered count; registered_ makes that happen once.
      if (!registered_ && device_id) {
        registered_ = true;
        server_.connection_registered(ticket_);
      }
      // An idle connection keeps no message buffer.
      std::string().swap(body);
      // One frame per turn: a connection with a backlog of frames must not
      // keep the others waiting until it has read them all.
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    }
    finish();
  }

 private:
  // Closing before telling the server means directory_.drop sees a connection whose send already
  // does nothing.
  void finish() {
    close();
    server_.connection_ended(shared_from_this());
  }

  // Every read phase has its own deadline. The timer is not re-armed per
  // message: when it fires early it simply waits again for the later deadline.
  void arm(double seconds_from_now, bool handshake) {
    // Example: armed for 180 s at t=0 and again at t=10, the timer still fires at 180, finds the
    // deadline of 190 not yet reached and waits again.
    deadline_ = Clock::now() + seconds(seconds_from_now);
    handshaking_ = handshake;
    // At most one async_wait is outstanding; the pending one picks up the new deadline when it
    // fires.
    if (!timer_pending_) schedule_timer();
  }

  void schedule_timer() {
    timer_pending_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      self->timer_pending_ = false;
      if (ec || self->closed_) return;
      if (Clock::now() < self->deadline_) return self->schedule_timer();
      if (self->handshaking_)
        logger.info("TLS handshake from %s did not finish in time", self->peer().c_str());
      else
        logger.info("closing idle connection from %s", self->peer().c_str());
      self->close();
    });
  }

  // Waits for the large frames' turn; false when the connection ended meanwhile.
  asio::awaitable<bool> pace(std::size_t length) {
    // large_frame_wait gives how long this frame must wait; zero or less lets it through at once.
    Clock::duration wait = server_.large_frame_wait(length);
    if (wait <= Clock::duration::zero()) co_return true;
    // Only connections that send large frames ever need a timer for it.
    if (!pacer_) pacer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    pacer_->expires_after(wait);
    asio::error_code ec;
    co_await pacer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancel from close arrives as an error code, so the body is not read.
    co_return !ec && !closed_;
  }

  // Waits until OpenSSL can make progress; false when the connection ended.
  asio::awaitable<bool> wait_for(int ssl_error) {
    asio::error_code ec;
    if (closed_) co_return false;
    // Only the two WANT codes can be waited out; any other SSL error ends the caller.
    if (ssl_error == SSL_ERROR_WANT_READ)
      co_await socket_.async_wait(asio::socket_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    else if (ssl_error == SSL_ERROR_WANT_WRITE)
      co_await socket_.async_wait(asio::socket_base::wait_write,
                                  asio::redirect_error(asio::use_awaitable, ec));
    else
      co_return false;
    co_return !ec && !closed_;
  }

  asio::awaitable<bool> handshake() {
    for (;;) {
      if (closed_) co_return false;
      int result = SSL_accept(ssl_.get());
      if (result == 1) co_return true;
      int error = SSL_get_error(ssl_.get(), result);
      // Empties this thread's OpenSSL error queue so a leftover entry does not change a later
      // SSL_get_error result on another connection.
      ERR_clear_error();
      if (!co_await wait_for(error)) {
        logger.debug("TLS handshake with %s failed", peer().c_str());
        co_return false;
      }
    }
  }

  asio::awaitable<bool> read_exact(char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      if (closed_) co_return false;
      int want;
      if (ssl_) {
        std::size_t got = 0;
        // May return fewer bytes than asked for; the loop keeps reading until size bytes are in.
        int result = SSL_read_ex(ssl_.get(), data + done, size - done, &got);
        if (result == 1) {
          done += got;
          continue;
        }
        want = SSL_get_error(ssl_.get(), result);
        ERR_clear_error();
      } else {
        asio::error_code ec;
        done += socket_.read_some(asio::buffer(data + done, size - done), ec);
        if (!ec) continue;
        // End of stream or any other error ends the read; would_block is mapped to WANT_READ so
        // the plain path shares the wait below with TLS.
        if (ec != asio::error::would_block) co_return false;
        want = SSL_ERROR_WANT_READ;
      }
      if (!co_await wait_for(want)) co_return false;
    }
    co_return true;
  }

  // Writes the head of the outbox: 0 when it went out whole, an
  // SSL_ERROR_WANT_* to wait for, or -1 when the connection is broken.
  int write_front() {
    const std::string& frame = outbox_.front();
    if (ssl_) {
      std::size_t written = 0;
      // use_tls does not enable partial writes, so success means the whole frame went out and
      // front_done_ is used only on the plain path; a retry after a WANT code passes the same
      // frame again.
      int result = SSL_write_ex(ssl_.get(), frame.data(), frame.size(), &written);
      if (result == 1) return 0;
      int error = SSL_get_error(ssl_.get(), result);
      ERR_clear_error();
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? error : -1;
    }
    asio::error_code ec;
    front_done_ += socket_.write_some(asio::buffer(frame.data() + front_done_, frame.size() - front_done_), ec);
    if (ec == asio::error::would_block) return SSL_ERROR_WANT_WRITE;
    if (ec) return -1;
    // A partial plain write keeps its progress in front_done_ and asks to wait until the socket is
    // writable.
    return front_done_ == frame.size() ? 0 : SSL_ERROR_WANT_WRITE;
  }

  void pop_front() {
    pending_ -= outbox_.front().size();
    outbox_.pop_front();
    front_done_ = 0;
  }

  // Most messages leave at once; only a full socket buffer needs a writer
  // that waits, and while it runs it alone writes, so frames never interleave.
  void flush() {
    // Writes as much as the socket takes without waiting; a broken connection is closed, which
    // empties the outbox and ends the loop.
    while (!outbox_.empty() && !closed_) {
      int status = write_front();
      if (status == 0) {
        pop_front();
      } else if (status < 0) {
        close();
      } else {
        writing_ = true;
        asio::co_spawn(socket_.get_executor(), write_loop(status), log_escape);
        return;
      }
    }
  }

  // Holds self so the connection outlives the wait even after run has finished. Each wake drains
  // the queue until it is empty, fails or would block again, and writing_ is cleared on every exit
  // so a later send can flush again.
  asio::awaitable<void> write_loop(int want) {
    auto self = shared_from_this();
    while (co_await wait_for(want)) {
      int status = 0;
      while (status == 0 && !outbox_.empty()) {
        status = write_front();
        if (status == 0) pop_front();
      }
      if (status < 0) close();
      if (status <= 0) break;
      want = status;
    }
    writing_ = false;
  }

  RendezvousServer& server_;
  asio::ip::tcp::socket socket_;
  SslPtr ssl_;
  asio::steady_timer timer_;
  std::unique_ptr<asio::steady_timer> pacer_;
  std::unique_ptr<asio::steady_timer> waiter_;
  std::uint64_t ticket_;
  Clock::time_point deadline_;
  std::deque<std::string> outbox_;
  std::size_t pending_ = 0;
  std::size_t front_done_ = 0;
  bool closed_ = false;
  bool writing_ = false;
  bool timer_pending_ = false;
  bool handshaking_ = false;
  bool registered_ = false;
  bool held_ = false;
};

// The directory advertises the public host when one is set, otherwise the bind host, with the
// configured UDP port until bind_udp replaces it.
RendezvousServer::RendezvousServer(asio::io_context& io, ServerConfig config)
    : io_(io),
      config_(std::move(config)),
      acceptor_(io),
      reaper_(io),
      accept_pause_(io),
      refusal_timer_(io),
      udp_handler_(config_.relay_idle_timeout),
      udp_(io, udp_handler_),
      directory_(
          {config_.stale_seconds, config_.pending_ttl,
           config_.public_host.empty() ? config_.host : config_.public_host, config_.udp_port},
          udp_handler_, bindings_) {}

void RendezvousServer::use_tls(SslCtxPtr tls) {
  tls_ = std::move(tls);
  if (tls_) {
    // Idle connections give their record buffers back; no client resumes
    // sessions, so tickets would be wasted work.
    SSL_CTX_set_mode(tls_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_num_tickets(tls_.get(), 0);
    SSL_CTX_set_options(tls_.get(), SSL_OP_NO_RENEGOTIATION);
  }
}

// stop returns at once after its first call, so destroying the server after a signal-driven stop
// does nothing more.
RendezvousServer::~RendezvousServer() { stop(); }

void RendezvousServer::keep_bindings_in(const std::filesystem::path& path) {
  bindings_.keep_in(path);
}

void RendezvousServer::join_cluster(const RedisAddress& address) {
  // Reads the bound UDP port, so bind_udp must already have run, as it has in main.
  std::string relay = (config_.public_host.empty() ? config_.host : config_.public_host) + ":" +
                      std::to_string(udp_port());
  cluster_ = std::make_unique<RedisDirectory>(io_, address, directory_, config_.stale_seconds, relay);
  cluster_->count_addresses_with([this] { return admission_.counts(); });
  directory_.share(cluster_.get());
}

void RendezvousServer::bind_udp() {
  asio::ip::udp::endpoint at(asio::ip::make_address(config_.host),
                             static_cast<unsigned short>(config_.udp_port));
  udp_.bind(at);
  // With --udp 0 the system picks the port; the directory is told the port udp_ reports after
  // binding.
  directory_.set_udp_port(udp_port());
}

void RendezvousServer::listen_tcp() {
  asio::ip::tcp::endpoint at(asio::ip::make_address(config_.host),
                             static_cast<unsigned short>(config_.tcp_port));
  acceptor_.open(at.protocol());
  // Lets a restarted server bind the port while connections from an earlier run are still
  // lingering.
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(at);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

unsigned short RendezvousServer::tcp_port() const {
  asio::error_code ec;
  // On error local_endpoint yields a default endpoint, so the result is 0 until listen_tcp has
  // bound.
  return acceptor_.local_endpoint(ec).port();
}

unsigned short RendezvousServer::udp_port() const { return udp_.port(); }

void RendezvousServer::start() {
  if (cluster_) cluster_->start();
  accept_next();
  udp_.start();
  schedule_reaper();
}

void RendezvousServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  udp_.close();
  reaper_.cancel();
  if (cluster_) cluster_->stop();
  accept_pause_.cancel();
  refusal_timer_.cancel();
  // close does not remove entries; each connection's run calls connection_ended later, so this
  // loop does not invalidate the map.
  for (const auto& [ticket, connection] : connections_) connection->close();
}

void RendezvousServer::accept_next() {
  acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    // operation_aborted comes from stop closing the acceptor; no further accept is queued then.
    if (stopped_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      on_accept(std::move(socket));
      return accept_next();
    }
    // Out of descriptors or a similar passing shortage: try again shortly
    // instead of spinning on the same error.
    logger.warning("cannot accept a connection: %s", ec.message().c_str());
    accept_pause_.expires_after(std::chrono::milliseconds(100));
    accept_pause_.async_wait([this](const asio::error_code& wait_error) {
      if (!wait_error && !stopped_) accept_next();
    });
  });
}

void RendezvousServer::on_accept(asio::ip::tcp::socket socket) {
  asio::error_code ec;
  // A peer that has already gone makes remote_endpoint fail, and the socket is simply dropped.
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  asio::ip::address address = remote.address();
  std::string shown = endpoint_text(address, remote.port());
  // Refused connections are closed before they cost a handshake.
  Admission::Verdict verdict = admission_.admit(address);
  if (verdict.refused) {
    // note decides whether this refusal gets its own log line; either way the summary timer is
    // started.
    if (refusals_.note(*verdict.refused)) {
      if (*verdict.refused == Refusal::address_full)
        logger.warning("refusing %s: already %d connections from that address", shown.c_str(),
                       admission_.open_from(address));
      else if (*verdict.refused == Refusal::too_fast)
        logger.warning("refusing %s: that address opens connections faster than %.0f a second",
                       shown.c_str(), CONNECT_RATE);
      else
        logger.warning("refusing %s: %zu connections have not registered yet", shown.c_str(),
                       admission_.unregistered());
    }
    schedule_refusal_summary();
    return;
  }
  // To make room, admission may name an unregistered connection to close; a ticket no longer in
  // connections_ is skipped.
  if (verdict.evict) {
    auto victim = connections_.find(*verdict.evict);
    if (victim != connections_.end()) {
      if (refusals_.note(Refusal::evicted))
        logger.warning("closing %s: it has not registered, and %zu others are waiting",
                       victim->second->peer().c_str(), admission_.unregistered());
      schedule_refusal_summary();
      victim->second->close();
    }
  }
  logger.info("signaling connect from %s", shown.c_str());
  SslPtr ssl;
  if (tls_) {
    ssl.reset(SSL_new(tls_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket.native_handle()) != 1) {
      ERR_clear_error();
      // admit has already granted the ticket, so it is returned when no Connection is created.
      admission_.ended(verdict.ticket, address);
      return;
    }
  }
  auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(ssl), address,
                                                 shown, verdict.ticket);
  connections_.emplace(verdict.ticket, connection);
  asio::co_spawn(io_, connection->run(), log_escape);
  if (cluster_) {
    // The limit per address holds across the nodes: a connection over it is
    // closed as soon as Redis says so, meanwhile it costs only its handshake.
    cluster_->admit(address_key(address), admission_.open_from(address), MAX_CONNECTIONS_PER_IP,
                    [this, weak = std::weak_ptr<Connection>(connection), shown](bool ok, int open) {
                      // Holding only a weak pointer, a pending Redis answer does not keep a
                      // finished connection alive; one already closing is left alone.
                      auto connection = weak.lock();
                      if (ok || !connection || connection->closing()) return;
                      if (refusals_.note(Refusal::address_full))
                        logger.warning("refusing %s: already %d connections from that address",
                                       shown.c_str(), open);
                      schedule_refusal_summary();
                      connection->close();
                    });
  }
}

void RendezvousServer::connection_registered(std::uint64_t ticket) {
  admission_.registered(ticket);
}

void RendezvousServer::connection_ended(const std::shared_ptr<Connection>& connection) {
  auto it = connections_.find(connection->ticket());
  // A second call for the same connection, or an entry holding another connection, finds nothing
  // to do and returns.
  if (it == connections_.end() || it->second != connection) return;
  connections_.erase(it);
  admission_.ended(connection->ticket(), connection->address);
  if (cluster_)
    cluster_->address_count(address_key(connection->address),
                            admission_.open_from(connection->address));
  directory_.drop(connection);
}

void RendezvousServer::schedule_refusal_summary() {
  // One timer at a time: refusals during the interval only add to refusals_, and its summary, if
  // any, is logged when the timer fires.
  if (refusal_timer_pending_ || stopped_) return;
  refusal_timer_pending_ = true;
  refusal_timer_.expires_after(seconds(REFUSAL_LOG_INTERVAL));
  refusal_timer_.async_wait([this](const asio::error_code& ec) {
    refusal_timer_pending_ = false;
    if (ec) return;
    if (auto counted = refusals_.summary())
      logger.warning("also turned away in the last %.0fs: %s", REFUSAL_LOG_INTERVAL,
                     counted->c_str());
  });
}

void RendezvousServer::schedule_reaper() {
  // Re-armed after each round until stop cancels it; the sids of the reaped slots go to the
  // directory so those calls are forgotten.
  reaper_.expires_after(seconds(config_.reaper_period));
  reaper_.async_wait([this](const asio::error_code& ec) {
    if (ec || stopped_) return;
    directory_.forget_calls(udp_handler_.reap());
    schedule_reaper();
  });
}

}  // namespace qvr::server
