// The QR channel: QR codes one after another with their time limits, and the
// one item that ends the pairing attempt.
//
// Every ending (an ending event, the emitter running out of codes or giving
// up, the caller's context) goes through MarkClosed, so exactly one of them
// sends its item, closes the queue and fires the stop signal; items that come
// after it are dropped.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client/pairing/qr_channel.h"

#include "client/core/errors.h"
#include "client/store/device.h"

namespace rw::client {

using namespace asio::experimental::awaitable_operators;

namespace {
QRChannelItem Item(std::string_view event, Error error = {}) {
  QRChannelItem item;
  item.event = std::string(event);
  item.error = std::move(error);
  return item;
}
}  // namespace

// Fired once, when the channel closes; every emitter waiting on it stops.
struct QRChannel::StopSignal {
  explicit StopSignal(asio::any_io_executor ex) : waiters(std::move(ex)) {}
  bool fired = false;
  WaitList waiters;
  void Fire() {
    if (fired) return;
    fired = true;
    waiters.WakeAll();
  }
  awaitable<bool> Wait(Ctx ctx) {
    if (fired) co_return true;
    co_return co_await waiters.Wait(std::move(ctx));
  }
};

Result<std::shared_ptr<QRChannel>> OpenQRChannel(Core& core, Ctx ctx) {
  if (core.IsConnected()) return Unexpected(kErrQRChannelAfterConnect);
  if (core.device().id) return Unexpected(kErrQRChannelWithUserID);
  std::shared_ptr<QRChannel> channel(new QRChannel(core, std::move(ctx)));
  std::weak_ptr<QRChannel> weak = channel;
  channel->handler_id_ = core.AddEventHandler([weak](const events::Event& e) -> awaitable<bool> {
    auto self = weak.lock();
    co_return self ? self->HandleEvent(e) : true;
  });
  return channel;
}

QRChannel::QRChannel(Core& core, Ctx ctx)
    : core_(core.Shared()),
      log_(core.logger()->Sub("QRChannel")),
      ctx_(std::move(ctx)),
      output_(core.executor(), kCapacity),
      stop_(std::make_shared<StopSignal>(core.executor())) {}

awaitable<std::optional<QRChannelItem>> QRChannel::Next(Ctx ctx) {
  Result<QRChannelItem> item = co_await output_.Pop(std::move(ctx));
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

bool QRChannel::MarkClosed() {
  if (closed_) return false;
  closed_ = true;
  stop_->Fire();
  return true;
}

void QRChannel::RemoveHandlerLater(Core& core) {
  // Posted: the handler may be running inside the client's dispatch right now.
  asio::post(core.executor(), [weak = core_, id = handler_id_] {
    if (auto c = weak.lock()) c->RemoveEventHandler(id);
  });
}

void QRChannel::GiveUp(Core& core) {
  output_.Close();
  RemoveHandlerLater(core);
  core.Disconnect();
}

bool QRChannel::HandleEvent(const events::Event& e) {
  std::shared_ptr<Core> core = core_.lock();
  if (!core) return true;
  if (closed_) {
    log_->Debugf("Dropping event of type {}, channel is closed", e.TypeName());
    return true;
  }
  std::optional<QRChannelItem> ending;
  std::optional<QRChannelItem> item;
  if (const auto* qr = events::As<events::QR>(e)) {
    core->Go("QR emitter", Emitter(shared_from_this(), core, qr->codes));
  } else if (events::As<events::PairSuccess>(e)) {
    ending = Item(kQREventSuccess);
  } else if (const auto* err = events::As<events::PairError>(e)) {
    ending = Item(kQREventError, err->error);
  } else if (events::As<events::Disconnected>(e)) {
    ending = Item(kQREventTimeout);
  } else if (events::As<events::Connected>(e) || events::As<events::ConnectFailure>(e) ||
             events::As<events::LoggedOut>(e) || events::As<events::TemporaryBan>(e)) {
    ending = Item(kQREventUnexpectedState);
  } else if (events::As<events::ClientOutdated>(e)) {
    ending = Item(kQREventClientOutdated);
  } else if (events::As<events::QRScannedWithoutMultidevice>(e)) {
    item = Item(kQREventScannedWithoutMultidevice);
  } else if (const auto* req = events::As<events::PairPasskeyRequest>(e)) {
    item = Item(kQREventPasskeyRequest);
    item->passkey_request = std::make_shared<events::PairPasskeyRequest>(*req);
  } else if (const auto* perr = events::As<events::PairPasskeyError>(e)) {
    item = Item(kQREventError, perr->error);
  }
  if (ending) {
    // Only the first ending wins; it fires the stop signal once, and a later
    // ending finds the channel closed above.
    if (MarkClosed()) {
      core->Go("QR channel end", EndTask(shared_from_this(), std::move(*ending)));
    }
    RemoveHandlerLater(*core);
  } else if (item) {
    core->Go("QR channel item", PushTask(shared_from_this(), std::move(*item)));
  }
  return true;
}

awaitable<void> QRChannel::EndTask(std::shared_ptr<QRChannel> self, QRChannelItem item) {
  // A waiting send: the host gets the ending item even when it is behind. It
  // runs in the client's task group, so the client's Stop ends the wait.
  Ctx ctx = self->TaskCtx();
  (void)co_await self->output_.Push(ctx, std::move(item));
  self->output_.Close();
}

awaitable<void> QRChannel::PushTask(std::shared_ptr<QRChannel> self, QRChannelItem item) {
  // Dropped when the channel ended while this item was on its way.
  if (self->closed_) co_return;
  Ctx ctx = self->TaskCtx();
  (void)co_await self->output_.Push(ctx, std::move(item));
}

Ctx QRChannel::TaskCtx() const {
  std::shared_ptr<Core> core = core_.lock();
  return core ? core->background_ctx() : Ctx::Background().WithTimeout(std::chrono::seconds(0));
}

awaitable<void> QRChannel::Emitter(std::shared_ptr<QRChannel> self, std::shared_ptr<Core> core,
                                   std::vector<std::string> codes) {
  const ClientTimings timings = core->timings();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (self->closed_) {
      self->log_->Debugf("QR code channel is closed, exiting QR emitter");
      co_return;
    }
    const auto timeout = codes.size() - i == 6 ? timings.qr_first_code : timings.qr_code;
    QRChannelItem item = Item(kQREventCode);
    item.code = codes[i];
    item.timeout = timeout;
    if (!self->output_.TryPush(item)) {
      self->log_->Warnf("QR code channel is full, giving up");
      if (!self->MarkClosed()) co_return;
      self->GiveUp(*core);
      co_return;
    }
    Ctx wait = self->ctx_.WithTimeout(timeout);
    // The client's own tasks end with it (Stop): the emitter must not hold
    // Stop up for the rest of a code's time.
    auto woken = co_await (self->stop_->Wait(wait) || core->WaitExpectedDisconnect(wait) ||
                           Done(core->background_ctx()));
    if (woken.index() == 2) {
      if (self->MarkClosed()) self->output_.Close();
      co_return;
    }
    const bool stopped = woken.index() == 0 ? std::get<0>(woken) : std::get<1>(woken);
    if (stopped) co_return;  // the channel ended, or pairing went on
    if (self->ctx_.Err()) {
      if (self->MarkClosed()) self->GiveUp(*core);
      co_return;
    }
  }
  if (!self->MarkClosed()) co_return;
  QRChannelItem timeout_item = Item(kQREventTimeout);
  Ctx push_ctx = self->TaskCtx();
  (void)co_await self->output_.Push(push_ctx, std::move(timeout_item));
  self->GiveUp(*core);
}

}  // namespace rw::client
