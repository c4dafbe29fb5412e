// The Link's channels: reliable ordered messages, the three unreliable frame
// channels, keepalive and the messages held until a session is ready.
#include <algorithm>
#include <chrono>
#include <thread>

#include "qvr/base/log.h"
#include "qvr/net/transport.h"

namespace qvr {
namespace {

const Logger logger("qvr.transport");

// Fragments sealed per hold of the Link's lock, so the receive thread's
// acknowledgements do not wait behind a whole large message.
constexpr std::size_t SEAL_CHUNK = 64;

// Maps a channel byte to the slot used in on_frame_, reassemblers_ and next_frame_id_: media 0,
// camera 1, audio 2, and -1 for anything else. Callers index those arrays with the result
// directly, and they reach this only with one of the three unreliable channels.
int unreliable_index(std::uint8_t channel) {
  switch (channel) {
    case CH_MEDIA:
      return 0;
    case CH_CAMERA:
      return 1;
    case CH_AUDIO:
      return 2;
    default:
      return -1;
  }
}

// Concatenates the fragments in index order, sizing the result first so it is allocated once;
// fragments "ab" and "c" give "abc". A fragment that never arrived is an empty string and adds
// nothing.
std::string join(std::vector<std::string>& fragments) {
  std::size_t total = 0;
  for (const auto& f : fragments) total += f.size();
  std::string whole;
  whole.reserve(total);
  for (const auto& f : fragments) whole += f;
  return whole;
}

// Rebuilds frame in place, so one buffer serves every fragment of a message: one channel byte, the
// 32-bit ID, the 16-bit index, the 16-bit count, then the payload. Index and count are narrowed to
// 16 bits, which is why both senders refuse more than MAX_FRAGS_PER_FRAME fragments before calling
// this.
void append_fragment_frame(std::string& frame, std::uint8_t channel, std::uint32_t id,
                           std::size_t index, std::size_t count, std::string_view payload) {
  frame.clear();
  frame.push_back(static_cast<char>(channel));
  put_u32(frame, id);
  put_u16(frame, static_cast<std::uint16_t>(index));
  put_u16(frame, static_cast<std::uint16_t>(count));
  frame.append(payload);
}

// A sender cuts every fragment but the last to the full payload size, so
// nothing else is taken: a larger one would let a message of 4096 fragments
// hold gigabytes, a short one in the middle has no honest sender.
bool fragment_size_fits(std::uint16_t index, std::uint16_t count, std::size_t size) {
  // With count 3, indices 0 and 1 must be exactly FULL bytes and index 2 may be 0..FULL. Count 0
  // or index 3 is refused outright.
  constexpr auto FULL = static_cast<std::size_t>(FRAG_PAYLOAD);
  if (count == 0 || count > MAX_FRAGS_PER_FRAME || index >= count) return false;
  return index + 1 == count ? size <= FULL : size == FULL;
}

}  // namespace

// Signed distance from reference to id on the 32-bit wrap-around circle, in [-2^31, 2^31-1]. With
// id 1 and reference 0xffffffff, diff is 2, so the result is +2. Swapping them gives diff
// 0xfffffffe, above the midpoint, so the result is -2. A diff of exactly 0x80000000 counts as
// behind.
std::int64_t id_distance(std::uint32_t id, std::uint32_t reference) {
  const std::uint32_t diff = id - reference;
  return diff > 0x7fffffffu ? static_cast<std::int64_t>(diff) - (std::int64_t{1} << 32)
                            : static_cast<std::int64_t>(diff);
}

// True when id lies behind reference in wrap-around order, the same test as id_distance(id,
// reference) < 0. Equal IDs are not behind. With id 5 and reference 10, the difference wraps to
// 2^32-5, so the result is true.
bool id_behind(std::uint32_t id, std::uint32_t reference) {
  return static_cast<std::uint32_t>(id - reference) > 0x7fffffffu;
}

// --- unreliable reassembly ---------------------------------------------------

std::vector<std::uint32_t> UnreliableReassembler::incomplete_ids() const {
  // Every ID still held. A completed frame is erased together with everything at or behind it, so
  // all of these are frames still missing fragments.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  return ids;
}

// Reassembles one unreliable channel and hands over a frame at most once, only when it is complete
// and newer than the last one handed over. Partial frames compete for space under a byte cap and a
// frame cap, and completing a frame abandons every older partial one.
std::optional<UnreliableReassembler::Frame> UnreliableReassembler::feed(std::uint32_t id,
                                                                        std::uint16_t index,
                                                                        std::uint16_t count,
                                                                        std::string_view data) {
  // A frame at or behind the newest completed one is too late; at, because
  // a frame once handed over must never be handed over again.
  if (newest_ && (id == *newest_ || id_behind(id, *newest_))) return std::nullopt;
  // The size check runs before count is used to size any vectors, so a bogus count cannot make a
  // large allocation.
  if (!fragment_size_fits(index, count, data.size())) return std::nullopt;
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    Entry entry;
    entry.fragments.resize(count);
    entry.have.resize(count);
    it = entries_.emplace(id, std::move(entry)).first;
  } else if (it->second.fragments.size() != count) {
    return std::nullopt;
  }
  Entry& entry = it->second;
  // A duplicate fragment is ignored, so received and bytes_ never count it twice.
  if (!entry.have[index]) {
    entry.have[index] = true;
    ++entry.received;
    entry.fragments[index].assign(data);
    bytes_ += data.size();
  }
  // bytes_ is the total across all partial frames of this channel. Past the cap, every partial
  // frame is discarded, including the current one. newest_ is left as it was, so frames still
  // arriving can complete later.
  if (bytes_ > MAX_UNRELIABLE_BYTES) {
    logger.warning("media reassembly exceeded %zu bytes - dropping everything buffered",
                   MAX_UNRELIABLE_BYTES);
    entries_.clear();
    bytes_ = 0;
    return std::nullopt;
  }
  if (entry.received < count) {
    // Over the frame cap, IDs are sorted by distance from the newest completed frame, oldest
    // first, and all but the last UNRELIABLE_EVICT_KEEP are erased. With no frame completed yet,
    // the reference is 0xffffffff, so ID 0 sits at +1. With 10 IDs and a keep of 4, i runs 0..5,
    // so six are erased and the four newest stay.
    if (entries_.size() > MAX_UNRELIABLE_FRAMES) {
      const std::uint32_t reference = newest_ ? *newest_ : 0xffffffffu;
      std::vector<std::uint32_t> ids = incomplete_ids();
      std::sort(ids.begin(), ids.end(), [reference](std::uint32_t a, std::uint32_t b) {
        return id_distance(a, reference) < id_distance(b, reference);
      });
      for (std::size_t i = 0; i + UNRELIABLE_EVICT_KEEP < ids.size(); ++i) {
        auto old = entries_.find(ids[i]);
        for (const auto& f : old->second.fragments) bytes_ -= f.size();
        entries_.erase(old);
      }
    }
    return std::nullopt;
  }
  // The frame is complete. newest_ moves to its ID, so this frame and any later copy of its
  // fragments are rejected by the first test.
  Frame frame{id, join(entry.fragments)};
  newest_ = id;
  // Erases this entry and every partial frame at or behind it. None of them could be handed over
  // any more, because feed refuses IDs at or behind newest_.
  for (auto e = entries_.begin(); e != entries_.end();) {
    if (id_distance(e->first, id) <= 0) {
      for (const auto& f : e->second.fragments) bytes_ -= f.size();
      e = entries_.erase(e);
    } else {
      ++e;
    }
  }
  return frame;
}

// --- reliable reassembly -----------------------------------------------------

ReliableReceiver::Result ReliableReceiver::feed(std::uint32_t id, std::uint16_t index,
                                                std::uint16_t count, std::string_view data) {
  // A default Result means "no ACK, nothing ready". Every refusal below returns it, and the sender
  // keeps retransmitting the fragment.
  Result result;
  // Only IDs behind cursor_ take this path. cursor_ itself is the next message still owed to the
  // session.
  if (id_behind(id, cursor_)) {
    result.ack = true;  // delivered already; the sender missed our ACK
    return result;
  }
  if (!fragment_size_fits(index, count, data.size())) return result;
  auto it = pending_.find(id);
  // A fragment whose count disagrees with what is already stored for its ID is dropped without an
  // ACK.
  if (it != pending_.end() && it->second.fragments.size() != count) return result;
  // Beyond either limit a fragment is refused unacknowledged, so the sender
  // repeats it once there is room; nothing acknowledged is ever thrown away.
  // The message at the cursor is always taken: without it nothing pending
  // could ever be delivered.
  if (id != cursor_) {
    // The message cap applies only to IDs not already pending, so a message already started can
    // always be finished. refusing_ keeps the warning to once per stretch of refusals.
    if (it == pending_.end() && pending_.size() >= MAX_PENDING_MESSAGES) {
      if (!refusing_) {
        logger.warning("dropping message %u: %zu half-assembled messages already pending", id,
                       pending_.size());
      }
      refusing_ = true;
      return result;
    }
    // A repeated fragment replaces its stored copy, so its old size is taken out of the
    // projection. With bytes_ 1000, a 100-byte fragment stored before and 100 bytes arriving, the
    // test sees 1000, not 1100.
    const std::size_t replaced =
        it != pending_.end() && it->second.have[index] ? it->second.fragments[index].size() : 0;
    if (bytes_ - replaced + data.size() > MAX_PENDING_BYTES) {
      if (!refusing_) {
        logger.warning("deferring message %u: %zu bytes of reliable reassembly already pending", id,
                       bytes_);
      }
      refusing_ = true;
      return result;
    }
  }
  if (it == pending_.end()) {
    Pending p;
    p.fragments.resize(count);
    p.have.resize(count);
    it = pending_.emplace(id, std::move(p)).first;
  }
  Pending& p = it->second;
  // For a repeat, the old bytes leave bytes_ before the new ones are added, and received stays
  // unchanged.
  if (p.have[index]) {
    bytes_ -= p.fragments[index].size();
  } else {
    p.have[index] = true;
    ++p.received;
  }
  p.fragments[index].assign(data);
  bytes_ += data.size();
  // Even a repeated fragment is acknowledged, because its repetition means our earlier ACK was
  // probably lost.
  result.ack = true;
  // Delivers strictly in ID order, starting at cursor_. A later message that completes first waits
  // in pending_. With cursor_ 7 and message 8 already whole, completing 7 releases 7 and then 8,
  // leaving cursor_ at 9.
  for (;;) {
    auto ready = pending_.find(cursor_);
    if (ready == pending_.end() || ready->second.received < ready->second.fragments.size()) break;
    std::string whole = join(ready->second.fragments);
    // The joined length equals the sum of the fragment sizes that bytes_ counted for this message.
    bytes_ -= whole.size();
    pending_.erase(ready);
    result.ready.push_back(std::move(whole));
    ++cursor_;
    // Something was delivered, so room was freed, and the next refusal warns again.
    refusing_ = false;
  }
  return result;
}

// --- records -----------------------------------------------------------------

void Link::on_record(std::string_view record, double now) {
  // A record that fails to open, or opens to an empty frame, is dropped silently. The first byte
  // of the plaintext selects the channel.
  std::optional<std::string> frame = record_->open(record);
  if (!frame || frame->empty()) return;
  const auto channel = static_cast<std::uint8_t>((*frame)[0]);
  switch (channel) {
    case CH_DATA:
      // Reliable data and ACKs are only queued here. flush_batch handles the whole receive batch
      // under one hold of mutex_.
      data_in_.push_back(std::move(*frame));
      break;
    case CH_ACK:
      if (auto ack = parse_ack_frame(*frame)) acks_in_.push_back(*ack);
      break;
    case CH_MEDIA:
    case CH_CAMERA:
    case CH_AUDIO:
      if (auto f = parse_fragment_frame(*frame)) on_unreliable(*f);
      break;
    case CH_PING:
      // The reply echoes the first PING_FRAME_LEN bytes with only the channel byte changed, so the
      // peer's send time comes back unchanged for its own RTT.
      if (frame->size() >= PING_FRAME_LEN) {
        std::string pong = frame->substr(0, PING_FRAME_LEN);
        pong[0] = static_cast<char>(CH_PONG);
        send_control_frame(pong);
      }
      break;
    case CH_PONG:
      // The echoed time comes from monotonic_now, the same clock as now, so the difference is an
      // RTT in seconds. It is clamped at zero against a bogus time.
      if (auto sent = parse_pong_time(*frame)) rtt_ = std::max(0.0, now - *sent);
      break;
    default:
      break;
  }
}

// Sealing happens under mutex_ because it uses the shared record state; the send happens after the
// lock is released. Without keys, or once closed, the frame is silently not sent.
void Link::send_control_frame(std::string_view frame) {
  std::string datagram;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !record_) return;
    datagram = seal_datagram_locked(frame);
  }
  send_datagrams({std::move(datagram)});
}

// --- reliable channel --------------------------------------------------------

bool Link::send_message(std::string payload) {
  return queue_message(std::move(payload)).has_value();
}

std::optional<std::uint32_t> Link::queue_message(std::string payload) {
  // The fragment count is checked before taking the lock, so an oversized message is refused even
  // while the link is healthy.
  const std::size_t fragments = fragment_count(payload.size());
  if (fragments > MAX_FRAGS_PER_FRAME) {
    // The receiver would never acknowledge it and it would block the window.
    logger.warning("message too large (%zu bytes in %zu fragments) - not sent", payload.size(),
                   fragments);
    return std::nullopt;
  }
  std::uint32_t id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    // queued_bytes_ covers messages both queued and in flight, and drops only when a message is
    // fully acknowledged in flush_batch. queue_full_ limits the warning to one per stretch of
    // refusals.
    if (queued_bytes_ + payload.size() > MAX_QUEUED_BYTES) {
      if (!queue_full_)
        logger.warning("the peer leaves %zu bytes unacknowledged - refusing more", queued_bytes_);
      queue_full_ = true;
      return std::nullopt;
    }
    queue_full_ = false;
    // With nothing outstanding, the stall clock restarts now, so timer_loop does not count idle
    // time as a peer failing to acknowledge.
    if (send_queue_.empty() && outgoing_.empty()) last_ack_progress_ = monotonic_now();
    // Messages are numbered in the order they leave the queue.
    id = next_message_id_ + static_cast<std::uint32_t>(send_queue_.size());
    queued_bytes_ += payload.size();
    send_queue_.push_back(std::move(payload));
  }
  // Before the handshake completes, pump returns at once and the message waits until
  // mark_established pumps.
  pump();
  return id;
}

bool Link::is_pending(std::uint32_t message) const {
  std::lock_guard lock(mutex_);
  // True for any ID at or ahead of next_message_id_, which covers messages still in send_queue_,
  // and for those sent but not yet fully acknowledged.
  return !id_behind(message, next_message_id_) || outgoing_.count(message) > 0;
}

std::size_t Link::backlog() const {
  std::lock_guard lock(mutex_);
  // Counts whole messages, both queued and in flight.
  return send_queue_.size() + outgoing_.size();
}

// Runs in two phases. Under one hold of the lock, it moves messages from the queue into outgoing_
// and numbers them. It then seals and sends their fragments in chunks of SEAL_CHUNK, taking the
// lock again for each chunk.
void Link::pump() {
  std::vector<std::pair<std::uint32_t, std::size_t>> admitted;  // ID, fragment count
  {
    std::lock_guard lock(mutex_);
    if (!record_ || !established_ || closed_) return;
    const double now = monotonic_now();
    // The wait for acknowledgements starts when something goes out.
    if (outgoing_.empty() && !send_queue_.empty()) last_ack_progress_ = now;
    // The window is checked before each admission, so one large message can overshoot it. With a
    // limit of 100 and 90 in flight, a 50-fragment message is still admitted, leaving 140.
    while (!send_queue_.empty() && inflight_frags_ < MAX_INFLIGHT_FRAGS) {
      OutMessage m;
      m.payload = std::move(send_queue_.front());
      send_queue_.pop_front();
      const std::size_t count = fragment_count(m.payload.size());
      m.count = static_cast<std::uint16_t>(count);
      m.unacked.assign(count, true);
      // Starting sent_at at admission means retransmit waits one rto from here before resending.
      m.sent_at.assign(count, now);
      m.remaining = count;
      const std::uint32_t id = next_message_id_++;
      outgoing_.emplace(id, std::move(m));
      inflight_frags_ += count;
      admitted.emplace_back(id, count);
    }
  }
  std::string frame;
  std::vector<std::string> datagrams;
  for (const auto& [id, count] : admitted) {
    // For 150 fragments, the chunks are 0-63, 64-127 and 128-149.
    for (std::size_t start = 0; start < count; start += SEAL_CHUNK) {
      datagrams.clear();
      {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        auto it = outgoing_.find(id);
        // Between chunks, flush_batch may have acknowledged and erased the whole message, so it is
        // looked up again each time.
        if (it == outgoing_.end()) break;
        const std::size_t end = std::min(count, start + SEAL_CHUNK);
        for (std::size_t i = start; i < end; ++i) {
          append_fragment_frame(frame, CH_DATA, id, i, count,
                                fragment_payload(it->second.payload, i));
          datagrams.push_back(seal_datagram_locked(frame));
        }
      }
      send_datagrams(datagrams);
    }
  }
}

// Called by receive_loop after each batch. It applies incoming ACKs and data under one lock, then
// sends ACKs and delivers messages after releasing it, so session callbacks run without mutex_
// held.
void Link::flush_batch() {
  // Everything reliable from one receive batch is handled under one hold of
  // the lock; at full speed that is dozens of fragments or ACKs at a time.
  bool acked = false;
  std::vector<std::string> acks_out;
  std::vector<std::string> ready;
  if (!acks_in_.empty() || !data_in_.empty()) {
    std::lock_guard lock(mutex_);
    for (const AckFrame& ack : acks_in_) {
      auto it = outgoing_.find(ack.id);
      if (it == outgoing_.end()) continue;
      OutMessage& m = it->second;
      // An ACK for an unknown message, an out-of-range index or a fragment already acknowledged
      // changes nothing, so duplicate ACKs cannot shrink the window twice.
      if (ack.index >= m.count || !m.unacked[ack.index]) continue;
      m.unacked[ack.index] = false;
      if (inflight_frags_ > 0) --inflight_frags_;
      // The last fragment acknowledged releases the message's bytes from the queue limit.
      if (--m.remaining == 0) {
        queued_bytes_ -= m.payload.size();
        outgoing_.erase(it);
      }
      acked = true;
    }
    for (const std::string& plain : data_in_) {
      const auto f = parse_fragment_frame(plain);
      if (!f) continue;
      ReliableReceiver::Result result = receiver_.feed(f->id, f->index, f->count, f->payload);
      if (result.ack) acks_out.push_back(seal_datagram_locked(make_ack_frame(f->id, f->index)));
      for (auto& m : result.ready) ready.push_back(std::move(m));
    }
  }
  // Any new acknowledgement restarts the stall clock that timer_loop checks.
  if (acked) {
    std::lock_guard lock(mutex_);
    last_ack_progress_ = monotonic_now();
  }
  // Both lists are filled by on_record and emptied here on the receive thread, which is why they
  // are cleared outside mutex_.
  acks_in_.clear();
  data_in_.clear();
  send_datagrams(acks_out);
  for (auto& message : ready) deliver_message(std::move(message));
  // ACKs freed window space, so queued messages may now be admitted.
  if (acked) pump();
}

void Link::retransmit(double now) {
  std::vector<std::string> datagrams;
  {
    std::lock_guard lock(mutex_);
    if (!record_ || closed_) return;
    std::string frame;
    for (auto& [id, m] : outgoing_) {
      bool resent = false;
      for (std::size_t i = 0; i < m.count; ++i) {
        // Each unacknowledged fragment is resent once its last send is at least m.rto old. Running
        // once per timer tick, a resend can come up to one tick after that point.
        if (!m.unacked[i] || now - m.sent_at[i] < m.rto) continue;
        append_fragment_frame(frame, CH_DATA, id, i, m.count, fragment_payload(m.payload, i));
        datagrams.push_back(seal_datagram_locked(frame));
        m.sent_at[i] = now;
        resent = true;
      }
      // The timeout grows once per pass for a message that resent anything, not once per fragment,
      // and is capped at RTO_MAX.
      if (resent) m.rto = std::min(m.rto * RTO_BACKOFF, RTO_MAX);
    }
  }
  // Counts datagrams built for resending, whether or not the socket then accepts them.
  retransmissions_ += datagrams.size();
  send_datagrams(datagrams);
}

// --- handing messages to the session -----------------------------------------

void Link::deliver_message(std::string message) {
  MessageFn callback;
  bool overflow = false;
  {
    std::lock_guard lock(mutex_);
    // While no callback is active, or held messages are still being drained, new messages join
    // held_, so live delivery can never overtake them.
    if (!message_active_ || draining_) {
      if (held_.size() >= MAX_PRE_CALLBACK_MESSAGES ||
          held_bytes_ + message.size() > MAX_PRE_CALLBACK_BYTES) {
        overflow = true;
      } else {
        held_bytes_ += message.size();
        held_.push_back(std::move(message));
        return;
      }
    } else {
      callback = on_message_;
    }
  }
  // close runs after the lock is released; close takes mutex_ itself.
  if (overflow) {
    // The message was acknowledged; losing it silently would leave the
    // session with a gap it cannot see.
    logger.warning("dropping pre-session message: startup queue is full");
    close(REASON_PRE_SESSION_OVERFLOW);
    return;
  }
  try {
    if (callback) callback(message);
  } catch (...) {
    logger.exception(Level::error, std::current_exception(), "on_message callback failed");
  }
}

// Runs on whichever thread started the drain; draining_ keeps a second drain from starting.
void Link::drain_held() {
  // One held message at a time, so messages that arrive meanwhile queue
  // behind them; live delivery resumes only once the queue is empty.
  for (;;) {
    std::string message;
    MessageFn callback;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty() || !on_message_) {
        draining_ = false;
        // Delivery goes live only if a callback is still set. If the callback was cleared,
        // messages keep being held.
        message_active_ = static_cast<bool>(on_message_);
        return;
      }
      message = std::move(held_.front());
      held_.pop_front();
      held_bytes_ -= message.size();
      // on_message_ is read again for each message, so a callback replaced during the drain takes
      // over from the next message.
      callback = on_message_;
    }
    try {
      callback(message);
    } catch (...) {
      logger.exception(Level::error, std::current_exception(), "on_message callback failed");
    }
  }
}

// Clearing the callback switches off live delivery, so later messages are held again. Setting one
// drains held_ on the calling thread before live delivery resumes.
void Link::set_on_message(std::function<void(const std::string&)> callback) {
  {
    std::lock_guard lock(mutex_);
    on_message_ = std::move(callback);
    if (!on_message_) {
      message_active_ = false;
      return;
    }
    if (draining_) return;  // the running drain picks the new callback up
    draining_ = true;
  }
  drain_held();
}

// Covers a callback stored but not yet active, such as one attached with activate_messages false.
void Link::activate_message_callback() {
  {
    std::lock_guard lock(mutex_);
    if (!on_message_ || message_active_ || draining_) return;
    draining_ = true;
  }
  drain_held();
}

// Only non-empty callbacks replace existing ones. Installing on_state hands back, and empties, the
// state events queued while there was none, for the caller to deliver. The same lock in
// mark_established ensures "connected" ends up either here or delivered there, never both.
std::vector<StateEvent> Link::attach_callbacks(LinkCallbacks callbacks, bool activate_messages) {
  std::vector<StateEvent> events;
  bool drain = false;
  {
    std::lock_guard lock(mutex_);
    if (callbacks.on_media) on_frame_[0] = std::move(callbacks.on_media);
    if (callbacks.on_camera) on_frame_[1] = std::move(callbacks.on_camera);
    if (callbacks.on_audio) on_frame_[2] = std::move(callbacks.on_audio);
    if (callbacks.on_state) {
      on_state_ = std::move(callbacks.on_state);
      events.swap(undelivered_states_);
    }
    if (callbacks.on_message) {
      on_message_ = std::move(callbacks.on_message);
      if (activate_messages && !message_active_ && !draining_) {
        draining_ = true;
        drain = true;
      }
    }
  }
  if (drain) drain_held();
  return events;
}

// --- unreliable channels -----------------------------------------------------

std::int64_t Link::send_media(std::string_view payload) { return send_frame(CH_MEDIA, payload); }
std::int64_t Link::send_camera(std::string_view payload) { return send_frame(CH_CAMERA, payload); }
std::int64_t Link::send_audio(std::string_view payload) { return send_frame(CH_AUDIO, payload); }

// Returns the frame's ID, or -1 when nothing was sent. Each channel numbers its frames separately.
std::int64_t Link::send_frame(std::uint8_t channel, std::string_view payload) {
  const std::size_t count = fragment_count(payload.size());
  if (count > MAX_FRAGS_PER_FRAME) {
    // Beyond what the receiver reassembles, it could only waste the path.
    logger.warning("frame too large (%zu fragments) on channel %d - dropped", count, channel);
    return -1;
  }
  const int index = unreliable_index(channel);
  std::uint32_t id;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !record_ || !established_) return -1;
    id = next_frame_id_[index]++;
  }
  const bool paced = count > PACE_THRESHOLD;
  std::string frame;
  std::vector<std::string> datagrams;
  // For frames above PACE_THRESHOLD fragments, the caller's thread sleeps PACE_SLEEP between
  // groups of PACE_EVERY, but not after the last group. With 10 fragments and a group size of 4,
  // groups 0-3, 4-7 and 8-9 are sent with two sleeps.
  for (std::size_t start = 0; start < count; start += PACE_EVERY) {
    datagrams.clear();
    {
      std::lock_guard lock(mutex_);
      // If the link closes mid-frame, the ID is still returned, even though only part of the frame
      // went out.
      if (closed_) return id;
      const std::size_t end = std::min(count, start + PACE_EVERY);
      for (std::size_t i = start; i < end; ++i) {
        append_fragment_frame(frame, channel, id, i, count, fragment_payload(payload, i));
        datagrams.push_back(seal_datagram_locked(frame));
      }
    }
    send_datagrams(datagrams);
    if (paced && start + PACE_EVERY < count) {
      std::this_thread::sleep_for(std::chrono::duration<double>(PACE_SLEEP));
    }
  }
  return id;
}

// Reassembly runs under mutex_, and the callback runs after the lock is released. A frame
// completed while no callback is set is discarded, yet still counts as the newest.
void Link::on_unreliable(const FragmentFrame& f) {
  const int index = unreliable_index(f.channel);
  std::optional<UnreliableReassembler::Frame> done;
  FrameFn callback;
  {
    std::lock_guard lock(mutex_);
    done = reassemblers_[index].feed(f.id, f.index, f.count, f.payload);
    if (done) callback = on_frame_[index];
  }
  if (!done || !callback) return;
  try {
    callback(done->id, done->data);
  } catch (...) {
    logger.exception(Level::error, std::current_exception(), "unreliable-channel callback failed");
  }
}

}  // namespace qvr
