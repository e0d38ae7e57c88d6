// The connection protocol's reader: takes the client's messages in order,
// queues channel messages, makes the handler calls one at a time (reading
// ahead while one waits) and ends every channel when the connection ends.
#include "ssh/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "ssh/connection_core.hpp"
#include "ssh/messages.hpp"

namespace asio = boost::asio;

namespace tovira::ssh {

namespace {

constexpr std::string_view kLog = "tovira_ssh";

using detail::carries_window;
using detail::ChannelState;
using detail::ConnectionCore;

// The answer to an open of a type that is not handed to the handler.
OpenAnswer refusal_for_type(std::string_view type) {
  if (type == "x11" || type == "forwarded-tcpip" || type == "direct-streamlocal@openssh.com")
    return OpenAnswer::refuse(OpenFailure::administratively_prohibited);
  if (type == "forwarded-streamlocal@openssh.com" || type == "auth-agent@openssh.com")
    return OpenAnswer::refuse(OpenFailure::administratively_prohibited, "Unsupported channel type");
  return OpenAnswer::refuse(OpenFailure::unknown_channel_type);
}

wire::Bytes open_failure_message(uint32_t recipient, const OpenAnswer& answer) {
  wire::Writer w;
  w.u8(msg::kChannelOpenFailure).u32(recipient).u32(static_cast<uint32_t>(answer.code));
  w.string(answer.description).string("en");
  return std::move(w).take();
}

// Data joined onto the last queued entry makes it at most this long; the
// entry grows in steps of kJoinStep, so joining leaves little unused room.
constexpr size_t kMaxJoinedData = 64 * 1024;
constexpr size_t kJoinStep = 4096;

// What became of a message handed to a channel's queue.
enum class Queued {
  kept,
  dropped,   // the handle is gone or the queue is closed; its window is given back
  overflow,  // the queue is full: nothing was queued, the channel must be closed
};

// Appends to the channel's queue without waiting: the connection's reader
// never stops for a channel whose owner does not read (a parked channel is
// never read). Data and extended data of one type join the last entry when it
// is of the same kind, so queued data is bounded by the channel window, not
// by its packet count; the entry limit then counts everything else.
Queued enqueue(ChannelState& st, ChannelMessage&& m, std::optional<wire::ByteView> data = std::nullopt) {
  const size_t n = data ? data->size() : m.data.size();
  Queued result = Queued::kept;
  {
    std::lock_guard lock(st.mutex);
    auto& q = st.queue;
    if (!st.has_handle || st.queue_closed) {
      result = Queued::dropped;
    } else if (data && !q.empty() && q.back().kind == m.kind && q.back().data_type == m.data_type &&
               q.back().data.size() + n <= kMaxJoinedData) {
      wire::Bytes& last = q.back().data;
      if (last.size() + n > last.capacity())
        last.reserve(std::min(kMaxJoinedData, (last.size() + n + kJoinStep - 1) / kJoinStep * kJoinStep));
      last.insert(last.end(), data->begin(), data->end());
    } else if (q.size() < st.queue_limit) {
      if (data) m.data.assign(data->begin(), data->end());
      q.push_back(std::move(m));
    } else {
      result = Queued::overflow;
    }
  }
  if (result == Queued::kept) st.readable.set();
  if (result == Queued::dropped && carries_window(m)) st.consumed(static_cast<uint32_t>(n));
  return result;
}

// Closes a channel whose queue overflowed: what it queued is dropped, its
// owner sees it gone, and the client gets SSH_MSG_CHANNEL_CLOSE; the client's
// later messages for it are dropped until its own close comes.
asio::awaitable<Status> close_overflowed(std::shared_ptr<ConnectionCore> core, std::shared_ptr<ChannelState> st) {
  TV_DEBUG(kLog, "closing channel {}: more than {} messages queued", st->local_id, st->queue_limit);
  {
    std::lock_guard lock(st->mutex);
    st->queue.clear();
    st->queue_closed = true;
  }
  st->readable.set();
  if (st->close_sent) co_return ok_status();
  st->close_sent = true;
  st->window_changed.wake_all();
  wire::Writer w;
  w.u8(msg::kChannelClose).u32(st->remote_id);
  co_return co_await core->write(w.bytes());
}

// Queues a message that a handler call or the handle's owner acts on; an
// overflow closes the channel. True when the message was queued.
asio::awaitable<Result<bool>> queue_or_close(std::shared_ptr<ConnectionCore> core, std::shared_ptr<ChannelState> st,
                                             ChannelMessage m) {
  Queued q = enqueue(*st, std::move(m));
  if (q != Queued::overflow) co_return q == Queued::kept;
  TV_CO_CHECK(co_await close_overflowed(core, st));
  co_return false;
}

asio::awaitable<void> wait_handler_idle(ConnectionCore& core) {
  while (core.handler_busy) co_await core.handler_idle.wait();
}

constexpr size_t kMaxReadAheadPackets = 1024;
constexpr size_t kMaxReadAheadBytes = 2 * 1024 * 1024;

// A window adjust read ahead: applied at once when it is well-formed and
// names an open channel, since a handler call may be waiting for exactly
// that window. False when it must wait its turn (malformed, overflowing or
// for no open channel), to be handled in order.
bool apply_window_adjust_early(ConnectionCore& core, wire::ByteView packet) {
  if (packet.empty() || packet[0] != msg::kChannelWindowAdjust) return false;
  auto adjust = parse_window_adjust(packet);
  if (!adjust.ok()) return false;
  auto st = core.find(adjust->recipient);
  if (!st || !st->open || st->remote_window + adjust->bytes > UINT32_MAX) return false;
  st->remote_window += adjust->bytes;
  st->window_changed.wake_all();
  return true;
}

// Reads on while the reader waits for a handler call, keeping what comes
// without handling it: the transport completes a key exchange only as it
// reads (a call's writes may wait for one), and a call may wait for window
// that a later window adjust gives. The client's channel data is bounded by
// the windows it has; the bounds cover everything else. Stops after the first
// read that ends once the handler is idle, or after an error.
asio::awaitable<void> read_ahead_loop(std::shared_ptr<ConnectionCore> core, std::shared_ptr<PacketChannel> link) {
  auto& ahead = core->ahead;
  for (;;) {
    auto packet = co_await link->read_packet();
    bool failed = !packet.ok();
    if (failed || !apply_window_adjust_early(*core, *packet)) {
      if (!failed) ahead.bytes += packet->size();
      ahead.packets.push_back(std::move(packet));
      ahead.changed.wake_all();
    }
    if (failed || core->ended || !core->handler_busy || ahead.packets.size() >= kMaxReadAheadPackets ||
        ahead.bytes >= kMaxReadAheadBytes)
      break;
  }
  ahead.reading = false;
  ahead.changed.wake_all();
}

// The reader's wait for the handler call under way. Reading goes on meanwhile
// (read_ahead_loop), so the packet being handled must not be looked at after
// this returns: its bytes may be gone. Callers copy what they need first.
asio::awaitable<void> wait_for_handler(std::shared_ptr<ConnectionCore> core) {
  if (!core->handler_busy) co_return;
  auto& ahead = core->ahead;
  bool link_failed = !ahead.packets.empty() && !ahead.packets.back().ok();
  if (!ahead.reading && !link_failed && core->link && ahead.packets.size() < kMaxReadAheadPackets &&
      ahead.bytes < kMaxReadAheadBytes) {
    ahead.reading = true;
    asio::co_spawn(core->strand, read_ahead_loop(core, core->link), asio::detached);
  }
  co_await wait_handler_idle(*core);
}

// Runs one handler call beside the reader; the reader waits for it before it
// makes the next one, so calls stay one at a time and in message order.
void start_handler_call(const std::shared_ptr<ConnectionCore>& core, asio::awaitable<Status> call) {
  if (core->ended || core->link_error) return;  // nobody is left to answer
  core->handler_busy = true;
  asio::co_spawn(core->strand, std::move(call),
                 asio::bind_cancellation_slot(core->handler_cancel.slot(), [core](std::exception_ptr e, Status&& s) {
                   core->handler_busy = false;
                   core->handler_idle.wake_all();
                   // A call stopped because the connection ended is no failure of its own.
                   if (core->ended || core->link_error || core->handler_error) return;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       core->handler_error = Error(fmt::format("handler failed: {}", x.what()));
                     } catch (...) {
                       core->handler_error = Error("handler failed");
                     }
                   } else if (!s.ok()) {
                     core->handler_error = std::move(s).error();
                   }
                   if (core->handler_error && core->link) {
                     auto link = core->link;
                     asio::co_spawn(
                         core->strand,
                         [link]() -> asio::awaitable<void> {
                           co_await link->disconnect(DisconnectReason::by_application, "internal error");
                         },
                         asio::detached);
                   }
                 }));
}

// Ends the hold on the connection's sends that a direct-tcpip open puts up,
// however the open ends (answered, or cancelled with the connection).
struct OpenHold {
  ConnectionCore& core;
  bool active;
  ~OpenHold() {
    if (!active) return;
    core.open_pending = false;
    core.open_answered.wake_all();
  }
};

asio::awaitable<Status> call_open(std::shared_ptr<ConnectionCore> core, std::shared_ptr<ChannelState> st,
                                  std::optional<ForwardRequest> forward) {
  OpenHold hold{*core, forward.has_value()};
  Session session(*core);
  OpenAnswer answer;
  if (forward) {
    Channel handle(st);
    answer = co_await core->handler->open_forward_channel(session, std::move(handle), std::move(*forward));
  } else {
    Channel handle(st);
    answer = co_await core->handler->park_session_channel(session, std::move(handle));
  }
  if (core->ended || st->gone) co_return ok_status();
  if (answer.accepted) {
    // Messages from the client are taken from now on; our own sends wait
    // until the confirmation is out, so it comes before any channel data.
    st->open = true;
    wire::Writer w;
    w.u8(msg::kChannelOpenConfirmation).u32(st->remote_id).u32(st->local_id);
    w.u32(core->config->channel_window).u32(core->config->channel_max_packet);
    Status written = co_await core->write(w.bytes(), true);
    st->confirmed = true;
    st->window_changed.wake_all();
    co_return written;
  }
  core->drop_channel(st);
  const wire::Bytes refusal = open_failure_message(st->remote_id, answer);
  co_return co_await core->write(refusal, true);
}

asio::awaitable<Status> call_shell(std::shared_ptr<ConnectionCore> core, uint32_t id) {
  Session session(*core);
  co_return co_await core->handler->shell_request(session, id);
}

asio::awaitable<Status> call_exec(std::shared_ptr<ConnectionCore> core, uint32_t id, wire::Bytes command) {
  Session session(*core);
  co_return co_await core->handler->exec_request(session, id, std::move(command));
}

asio::awaitable<Status> call_subsystem(std::shared_ptr<ConnectionCore> core, uint32_t id, std::string name) {
  Session session(*core);
  co_return co_await core->handler->subsystem_request(session, id, std::move(name));
}

asio::awaitable<Status> call_eof(std::shared_ptr<ConnectionCore> core, uint32_t id) {
  Session session(*core);
  co_return co_await core->handler->channel_eof(session, id);
}

asio::awaitable<Status> on_channel_open(std::shared_ptr<ConnectionCore> core, wire::ByteView packet) {
  TV_CO_TRY(ChannelOpen open, parse_channel_open(packet));
  const uint32_t sender = open.sender;
  std::optional<ForwardRequest> forward;
  if (open.direct_tcpip) {
    const auto& f = *open.direct_tcpip;
    forward = ForwardRequest{std::string(f.host), f.port, std::string(f.originator_address), f.originator_port};
  } else if (open.type != "session") {
    const wire::Bytes refusal = open_failure_message(sender, refusal_for_type(open.type));
    co_return co_await core->write(refusal);
  }
  const uint32_t window = open.window, max_packet = open.max_packet;

  co_await wait_for_handler(core);
  const auto& cfg = *core->config;
  if (core->channels.size() >= cfg.max_channels) {
    const wire::Bytes refusal = open_failure_message(sender, OpenAnswer::refuse(OpenFailure::resource_shortage));
    co_return co_await core->write(refusal);
  }
  auto st = std::make_shared<ChannelState>(core->strand, core->weak_from_this(), cfg.channel_queue_limit);
  st->local_id = core->next_id++;
  st->remote_id = sender;
  st->remote_window = window;
  st->remote_max_packet = max_packet;
  st->local_window = cfg.channel_window;
  st->acknowledge_threshold = std::max<uint32_t>(1, cfg.channel_window / 4);
  core->channels[st->local_id] = st;
  if (forward) {
    // A direct-tcpip open (which may wait for a dial) holds the whole
    // connection: its next messages are not read, and what its other
    // channels send waits, until the open has been answered.
    core->open_pending = true;
    start_handler_call(core, call_open(core, st, std::move(forward)));
  } else {
    start_handler_call(core, call_open(core, st, std::move(forward)));
  }
  co_return ok_status();
}

// Channel requests that are answered here and never queued: nothing acts on
// them. A terminal ("pty-req") is granted, since the banner and enrollment
// paths work with or without one; environment variables and X11 forwarding
// are refused; "window-change" and "signal" take no answer.
bool answered_without_queue(std::string_view name) {
  return name == "pty-req" || name == "x11-req" || name == "env" || name == "window-change" || name == "signal";
}

asio::awaitable<Status> on_channel_request(std::shared_ptr<ConnectionCore> core, wire::ByteView packet) {
  TV_CO_TRY(ChannelRequest request, parse_channel_request(packet));
  const uint32_t id = request.recipient;
  const bool want_reply = request.want_reply;
  std::string name(request.name);
  wire::Bytes fields(request.fields.begin(), request.fields.end());
  if (!core->find_open(id)) co_return ok_status();
  TV_CO_TRY(wire::ByteView argument_view, parse_session_request_argument(name, fields));
  wire::Bytes argument(argument_view.begin(), argument_view.end());

  co_await wait_for_handler(core);
  auto st = core->find_open(id);
  if (!st) co_return ok_status();
  st->want_reply = want_reply;
  if (answered_without_queue(name)) {
    if (name == "pty-req") co_return co_await core->answer_request(st, true);
    if (name == "env" || name == "x11-req") co_return co_await core->answer_request(st, false);
    co_return ok_status();
  }
  const bool starts_session = name == "shell" || name == "exec" || name == "subsystem";
  // A channel this side has closed takes no further session requests.
  if (starts_session && st->close_sent) co_return ok_status();

  // (Coroutine arguments are built as named values first: g++ 12 mishandles
  // class temporaries in a co_await's argument list.)
  ChannelMessage queued;
  queued.kind = ChannelMessage::Kind::Request;
  queued.data = std::move(fields);
  queued.request = name;
  queued.want_reply = want_reply;
  TV_CO_TRY(bool kept, co_await queue_or_close(core, st, std::move(queued)));

  if (name == "auth-agent-req@openssh.com") {
    st->want_reply = false;
    const uint8_t failure[] = {msg::kRequestFailure};
    co_return co_await core->write(failure);
  }
  if (!starts_session) co_return co_await core->answer_request(st, false);
  if (!kept) co_return ok_status();
  if (name == "shell") {
    start_handler_call(core, call_shell(core, id));
  } else if (name == "exec") {
    start_handler_call(core, call_exec(core, id, std::move(argument)));
  } else {
    std::string subsystem(wire::as_text(argument));
    start_handler_call(core, call_subsystem(core, id, std::move(subsystem)));
  }
  co_return ok_status();
}

asio::awaitable<Status> dispatch(std::shared_ptr<ConnectionCore> core, wire::ByteView packet) {
  if (packet.empty()) co_return protocol_error("empty message");
  switch (packet[0]) {
    case msg::kGlobalRequest: {
      TV_CO_CHECK(parse_global_request(packet));
      const uint8_t failure[] = {msg::kRequestFailure};
      co_return co_await core->write(failure);
    }
    case msg::kChannelOpen:
      co_return co_await on_channel_open(core, packet);
    case msg::kChannelRequest:
      co_return co_await on_channel_request(core, packet);
    case msg::kChannelWindowAdjust: {
      TV_CO_TRY(WindowAdjust adjust, parse_window_adjust(packet));
      auto st = core->find(adjust.recipient);
      if (!st || !st->open) co_return ok_status();
      if (st->remote_window + adjust.bytes > UINT32_MAX) co_return protocol_error("window adjust overflows the window");
      st->remote_window += adjust.bytes;
      st->window_changed.wake_all();
      co_return ok_status();
    }
    case msg::kChannelData:
    case msg::kChannelExtendedData: {
      TV_CO_TRY(ChannelData data, parse_channel_data(packet));
      auto st = core->find_open(data.recipient);
      if (!st) co_return ok_status();
      if (data.data.size() > st->local_window) co_return protocol_error("channel data beyond the window");
      st->local_window -= static_cast<uint32_t>(data.data.size());
      ChannelMessage m;
      m.kind = data.extended ? ChannelMessage::Kind::ExtendedData : ChannelMessage::Kind::Data;
      m.data_type = data.data_type;
      if (enqueue(*st, std::move(m), data.data) == Queued::overflow) co_return co_await close_overflowed(core, st);
      co_return ok_status();
    }
    case msg::kChannelEof: {
      TV_CO_TRY(uint32_t id, parse_channel_eof(packet));
      if (!core->find_open(id)) co_return ok_status();
      co_await wait_for_handler(core);
      auto st = core->find_open(id);
      if (!st || st->close_sent) co_return ok_status();
      ChannelMessage eof;
      eof.kind = ChannelMessage::Kind::Eof;
      TV_CO_TRY(bool kept, co_await queue_or_close(core, st, std::move(eof)));
      if (kept) start_handler_call(core, call_eof(core, id));
      co_return ok_status();
    }
    case msg::kChannelClose: {
      TV_CO_TRY(uint32_t id, parse_channel_close(packet));
      auto st = core->find_open(id);
      if (!st) co_return ok_status();
      st->close_received = true;
      ChannelMessage close;
      close.kind = ChannelMessage::Kind::Close;
      (void)enqueue(*st, std::move(close));  // with a full queue, the owner sees the channel gone instead
      Status answered = ok_status();
      if (!st->close_sent) {
        st->close_sent = true;
        wire::Writer w;
        w.u8(msg::kChannelClose).u32(st->remote_id);
        answered = co_await core->write(w.bytes());
      }
      core->drop_channel(st);
      co_return answered;
    }
    case msg::kUserauthRequest:  // a further authentication request: ignored once authenticated
      co_return ok_status();
    case msg::kUserauthFailure:
    case msg::kUserauthSuccess:
    case msg::kUserauthBanner:
    case msg::kUserauthPkOk:
      co_return protocol_error("client sent a server-only authentication message");
    default:
      co_return co_await core->link->send_unimplemented(core->link->last_read_sequence());
  }
}

}  // namespace

asio::awaitable<Status> run_connection(std::shared_ptr<PacketChannel> link, std::shared_ptr<const ServerConfig> config,
                                       Handler& handler) {
  auto strand = co_await asio::this_coro::executor;
  auto core = std::make_shared<ConnectionCore>(strand, link, std::move(config), handler);
  // The link's end reaches the connection whatever its reader waits for: a
  // handler call under way is stopped, and the reader then finds the end.
  link->on_end([weak = std::weak_ptr<ConnectionCore>(core)](const Error& e) {
    auto c = weak.lock();
    if (!c || c->ended || c->link_error) return;
    c->link_error = e;
    if (c->handler_busy) c->handler_cancel.emit(asio::cancellation_type::terminal);
    c->ahead.changed.wake_all();
  });

  Status result = ok_status();
  // Packets are views into the link's receive buffer, valid until the next
  // read. Packets read ahead while the reader waited for a handler call come
  // first, in order; while that read-ahead loop still runs, only it reads.
  auto& ahead = core->ahead;
  wire::Bytes kept;
  for (;;) {
    while (ahead.packets.empty() && ahead.reading && !core->link_error) co_await ahead.changed.wait();
    if (core->link_error) break;
    Result<wire::ByteView> packet = Error("no packet");
    if (!ahead.packets.empty()) {
      Result<wire::Bytes> next = std::move(ahead.packets.front());
      ahead.packets.pop_front();
      if (next.ok()) {
        ahead.bytes -= next->size();
        kept = std::move(*next);
        packet = wire::ByteView(kept);
      } else {
        packet = std::move(next).error();
      }
    } else {
      packet = co_await link->read_packet_view();
    }
    if (core->handler_error) break;
    if (!packet.ok()) {
      if (!is_clean_disconnect(packet.error())) result = std::move(packet).error();
      break;
    }
    if (core->link_error) break;
    Status handled = co_await dispatch(core, *packet);
    if (core->handler_error || core->link_error) break;
    if (!handled.ok()) {
      TV_DEBUG(kLog, "ending connection: {:#}", handled.error());
      if (is_transport_error(handled.error(), TransportErrc::protocol_error)) {
        const std::string reason = handled.error().text();
        co_await link->disconnect(DisconnectReason::protocol_error, reason);
      }
      result = std::move(handled).error();
      break;
    }
    // The next message waits until a direct-tcpip open has been answered.
    if (core->open_pending) co_await wait_for_handler(core);
  }
  if (core->handler_error) {
    result = std::move(*core->handler_error);
  } else if (core->link_error && result.ok() && !is_clean_disconnect(*core->link_error)) {
    result = *core->link_error;
  }

  // Stop a handler call still under way (an open waiting for its answer),
  // then end every channel; the handler is not used after this.
  if (core->handler_busy) {
    core->handler_cancel.emit(asio::cancellation_type::terminal);
    co_await wait_handler_idle(*core);
  }
  core->ended = true;
  std::vector<std::shared_ptr<ChannelState>> open;
  for (auto& [id, st] : core->channels) open.push_back(st);
  for (auto& st : open) core->drop_channel(st);
  core->handler = nullptr;
  core->link.reset();
  co_return result;
}

}  // namespace tovira::ssh
