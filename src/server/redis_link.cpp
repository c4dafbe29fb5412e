/*
 * Keeps one hiredis asynchronous connection to Redis running on the server's Asio loop. Watch
 * turns hiredis's requests to read or write into single async_waits on its socket, and calls back
 * into hiredis when the socket is ready. A connection goes connect, then on_connect, then SELECT;
 * only once SELECT is answered is the link up and on_up posted. Any failure ends in lost, which
 * posts on_down if the link was up and sets retry_ to reconnect after a doubling pause. Commands
 * carry heap Pending records that on_reply frees. Every callback reaches the link through the
 * shared self_ cell, which is nulled on destruction.
 */
#include "server/redis_link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "qvr/base/log.h"
#include "server/limits.h"

namespace qvr::server {
namespace {

const Logger logger("qvr.server");

// The first retry waits 0.25 s and each later one doubles the pause, up to 5 s.
constexpr double FIRST_RETRY = 0.25;
constexpr double LAST_RETRY = 5.0;
constexpr double CONNECT_TIMEOUT = 5.0;

// The whole text must be a decimal in [low, high]. "6380" passes for a port, while "63x", "" and
// "70000" fail, and out is left unchanged on failure.
bool parse_number(std::string_view text, int& out, int low, int high) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return false;
  out = value;
  return true;
}

}  // namespace

std::string RedisAddress::text() const {
  return "redis://" + host + ":" + std::to_string(port) + (db ? "/" + std::to_string(db) : "");
}

bool parse_redis_address(std::string_view text, RedisAddress& out) {
  constexpr std::string_view scheme = "redis://";
  if (!text.starts_with(scheme)) return false;
  text.remove_prefix(scheme.size());
  RedisAddress address;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    if (!parse_number(text.substr(slash + 1), address.db, 0, 15)) return false;
    text = text.substr(0, slash);
  }
  std::string_view host = text;
  // A colon counts as the port separator only when there are no brackets, as in "h:6380".
  if (auto colon = text.rfind(':'); colon != std::string_view::npos && text.find(']') == std::string_view::npos) {
    if (!parse_number(text.substr(colon + 1), address.port, 1, 65535)) return false;
    host = text.substr(0, colon);
  } else if (text.starts_with('[')) {
    auto close = text.find(']');
    // With "[::1]:6380" the port follows the bracket. With "[::1]" alone the default 6379 stays.
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':' || !parse_number(text.substr(close + 2), address.port, 1, 65535))
        return false;
    }
    host = text.substr(1, close - 1);
  }
  if (host.empty()) return false;
  address.host = std::string(host);
  // out is written only when the whole address parsed.
  out = address;
  return true;
}

// hiredis's event hooks on one Asio descriptor. The descriptor is hiredis's:
// it is released, never closed, when hiredis lets go of the context.
struct RedisLink::Watch : std::enable_shared_from_this<Watch> {
  // fd wraps the socket hiredis opened; this Watch never owns it.
  Watch(asio::io_context& io, redisAsyncContext* c) : context(c), fd(io, c->c.fd) {}

  redisAsyncContext* context;
  asio::posix::stream_descriptor fd;
  // want is what hiredis last asked for; armed marks an outstanding async_wait, so each direction
  // has at most one wait at a time.
  bool want[2] = {false, false};   // read, write
  bool armed[2] = {false, false};

  // Turning a direction off only clears want; a wait already armed still completes, sees want
  // false and does nothing.
  void set(int which, bool on) {
    want[which] = on;
    if (on) arm(which);
  }

  void arm(int which) {
    if (armed[which] || !context) return;
    armed[which] = true;
    fd.async_wait(which == 0 ? asio::posix::descriptor_base::wait_read
                             : asio::posix::descriptor_base::wait_write,
                  [self = shared_from_this(), which](const asio::error_code& ec) {
                    self->armed[which] = false;
                    if (ec || !self->context || !self->want[which]) return;
                    if (which == 0)
                      redisAsyncHandleRead(self->context);
                    else
                      redisAsyncHandleWrite(self->context);
                    // The context may have gone inside the handler.
                    if (self->context && self->want[which]) self->arm(which);
                  });
  }

  // Release instead of close, because hiredis closes its own socket; the null context stops any
  // armed wait from calling back into hiredis.
  void cleanup() {
    context = nullptr;
    want[0] = want[1] = false;
    fd.release();
  }

  // data is the ev.data pointer that attach stores.
  static Watch* of(void* data) { return static_cast<Watch*>(data); }
  static void add_read(void* data) { of(data)->set(0, true); }
  static void del_read(void* data) { of(data)->set(0, false); }
  static void add_write(void* data) { of(data)->set(1, true); }
  static void del_write(void* data) { of(data)->set(1, false); }
  static void clean(void* data) { of(data)->cleanup(); }
};

struct RedisLink::Pending {
  // The shared self_ cell, so a reply that comes after the link is destroyed finds null.
  std::shared_ptr<RedisLink*> link;
  Reply done;
  // A subscription's record lives across many replies and is freed only by the final null one.
  bool subscription = false;
};

RedisLink::RedisLink(asio::io_context& io, RedisAddress address, std::string name)
    : io_(io),
      address_(std::move(address)),
      name_(std::move(name)),
      retry_(io),
      self_(std::make_shared<RedisLink*>(this)) {}

// The cell is nulled before redisAsyncFree, so the callbacks hiredis runs while freeing find no
// link and return at once.
RedisLink::~RedisLink() {
  stop();
  *self_ = nullptr;
  if (context_) {
    redisAsyncContext* context = context_;
    context_ = nullptr;
    redisAsyncFree(context);
  }
}

void RedisLink::start(std::function<void()> on_up, std::function<void()> on_down) {
  on_up_ = std::move(on_up);
  on_down_ = std::move(on_down);
  stopped_ = false;
  // A fresh start begins its back-off at the first, shortest pause.
  backoff_ = 0;
  connect();
}

// Calling this a second time does nothing. The disconnect reaches on_disconnect and then lost,
// which returns before retrying because stopped_ is set.
void RedisLink::stop() {
  if (stopped_) return;
  stopped_ = true;
  up_ = false;
  retry_.cancel();
  if (context_) redisAsyncDisconnect(context_);
}

void RedisLink::connect() {
  if (stopped_) return;
  redisAsyncContext* context = redisAsyncConnect(address_.host.c_str(), address_.port);
  // A context that fails at creation never reaches the callbacks, so it is reported to lost here
  // and freed.
  if (!context || context->err) {
    lost(context ? context->errstr : "out of memory");
    if (context) redisAsyncFree(context);
    return;
  }
  context_ = context;
  // The callbacks find the link through the cell, not through this, so they see null once the link
  // is gone.
  context->data = self_.get();
  attach();
  redisAsyncSetConnectCallback(context, &RedisLink::on_connect);
  redisAsyncSetDisconnectCallback(context, &RedisLink::on_disconnect);
  // The connection is known to be up once the socket turns writable.
  watch_->set(1, true);
  // retry_ serves both as this connect timeout and as the retry pause; on_connect cancels it on
  // success.
  retry_.expires_after(seconds(CONNECT_TIMEOUT));
  retry_.async_wait([this, context](const asio::error_code& ec) {
    // The timeout is ignored once a newer context has replaced this one, once this one is gone, or
    // once the link is up.
    if (ec || context_ != context || up_) return;
    context_ = nullptr;
    redisAsyncFree(context);
    lost("no answer within " + std::to_string(static_cast<int>(CONNECT_TIMEOUT)) + "s");
  });
}

void RedisLink::attach() {
  // Each context gets its own Watch.
  watch_ = std::make_shared<Watch>(io_, context_);
  context_->ev.data = watch_.get();
  context_->ev.addRead = &Watch::add_read;
  context_->ev.delRead = &Watch::del_read;
  context_->ev.addWrite = &Watch::add_write;
  context_->ev.delWrite = &Watch::del_write;
  context_->ev.cleanup = &Watch::clean;
}

void RedisLink::on_connect(const redisAsyncContext* context, int status) {
  RedisLink* link = *static_cast<RedisLink**>(context->data);
  // Callbacks from a context the link no longer holds are ignored.
  if (!link || link->context_ != context) return;
  if (status != REDIS_OK) {
    // hiredis frees the context when this returns.
    link->context_ = nullptr;
    link->lost(context->errstr);
    return;
  }
  link->retry_.cancel();
  // command lets SELECT through while up_ is still false, since answering it is what makes the
  // link up.
  std::vector<std::string> select = {"SELECT", std::to_string(link->address_.db)};
  link->command(select, [link](redisReply* reply) {
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      logger.error("cluster %s link: Redis refused database %d%s%s", link->name_.c_str(),
                   link->address_.db, reply ? ": " : "", reply ? reply->str : "");
      // A refused database closes the connection, which leads through on_disconnect to lost and a
      // retry.
      if (link->context_) redisAsyncDisconnect(link->context_);
      return;
    }
    // told_down_ is set only by lost, so it tells a recovery ("back") from a first connection
    // ("up").
    bool outage = link->told_down_;
    link->up_ = true;
    link->told_down_ = false;
    link->backoff_ = 0;
    if (outage)
      logger.info("cluster %s link to %s is back", link->name_.c_str(), link->address_.text().c_str());
    else
      logger.info("cluster %s link to %s is up", link->name_.c_str(), link->address_.text().c_str());
    // on_up_ runs later from the loop, never inside this reply. It is skipped if the link is
    // destroyed or down again by then.
    asio::post(link->io_, [weak = std::weak_ptr<RedisLink*>(link->self_)] {
      auto self = weak.lock();
      if (self && *self && (*self)->up_ && (*self)->on_up_) (*self)->on_up_();
    });
  });
}

void RedisLink::on_disconnect(const redisAsyncContext* context, int status) {
  RedisLink* link = *static_cast<RedisLink**>(context->data);
  if (!link || link->context_ != context) return;
  link->context_ = nullptr;
  // REDIS_OK means a requested close. An error with an empty errstr is logged as "connection
  // lost".
  link->lost(status == REDIS_OK ? "closed" : (context->errstr[0] ? context->errstr : "connection lost"));
}

void RedisLink::lost(const std::string& why) {
  bool was_up = up_;
  up_ = false;
  if (stopped_) return;
  // The pause goes 0.25, 0.5, 1, 2, 4 and then 5 s on each failure, until a SELECT succeeds and
  // resets it.
  double wait = backoff_ == 0 ? FIRST_RETRY : std::min(backoff_ * 2, LAST_RETRY);
  backoff_ = wait;
  // The first failure of an outage is a warning; later attempts are logged only at debug level.
  if (!told_down_) {
    told_down_ = true;
    logger.warning("cluster %s link to %s is down (%s); retrying with back-off up to %.0fs",
                   name_.c_str(), address_.text().c_str(), why.c_str(), LAST_RETRY);
  } else {
    logger.debug("cluster %s link to %s: %s; next try in %.2fs", name_.c_str(),
                 address_.text().c_str(), why.c_str(), wait);
  }
  // on_down_ is posted only when a ready link is lost, not when a connect attempt fails.
  if (was_up)
    asio::post(io_, [weak = std::weak_ptr<RedisLink*>(self_)] {
      auto self = weak.lock();
      if (self && *self && (*self)->on_down_) (*self)->on_down_();
    });
  schedule_retry();
}

void RedisLink::schedule_retry() {
  retry_.expires_after(seconds(backoff_));
  retry_.async_wait([this](const asio::error_code& ec) {
    // Reconnects only when no context exists; a cancelled wait does nothing.
    if (!ec && !context_) connect();
  });
}

void RedisLink::command(const std::vector<std::string>& args, Reply done) {
  // Without a connection, or before the link is up unless the command is SELECT, done gets null
  // right away, before command returns.
  if (!context_ || (!up_ && args.front() != "SELECT")) {
    if (done) done(nullptr);
    return;
  }
  // argv points into args, and the lengths let arguments hold any bytes.
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  // The record belongs to the reply callback, which frees it; only a failed send frees it here.
  auto* pending = new Pending{self_, std::move(done), args.front() == "SUBSCRIBE"};
  if (redisAsyncCommandArgv(context_, &RedisLink::on_reply, pending, static_cast<int>(argv.size()),
                            argv.data(), lengths.data()) != REDIS_OK) {
    Reply failed = std::move(pending->done);
    delete pending;
    if (failed) failed(nullptr);
    return;
  }
  // Subscriptions are not counted in in_flight_, since they never end with a single answer.
  if (!pending->subscription) ++in_flight_;
}

void RedisLink::on_reply(redisAsyncContext*, void* reply, void* data) {
  auto* pending = static_cast<Pending*>(data);
  RedisLink* link = *pending->link;
  auto* answer = static_cast<redisReply*>(reply);
  // A real message on a subscription is delivered and the record is kept for the next one.
  if (pending->subscription && answer) {
    if (link && pending->done) pending->done(answer);
    return;
  }
  // Ordinary commands are answered once; a subscription ends with the null
  // reply hiredis gives every callback when the connection goes.
  std::unique_ptr<Pending> owned(pending);
  if (!link) return;
  // Counts down only for ordinary commands, matching the count taken in command.
  if (!owned->subscription) --link->in_flight_;
  if (owned->done) owned->done(answer);
}

}  // namespace qvr::server
