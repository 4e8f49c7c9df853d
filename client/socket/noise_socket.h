#ifndef RW_CLIENT_SOCKET_NOISE_SOCKET_H_
#define RW_CLIENT_SOCKET_NOISE_SOCKET_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "client/socket/frame_socket.h"
#include "client/socket/noise_handshake.h"
#include "client/util/gcmutil.h"
#include "common/async.h"
#include "common/bytes.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client::socket {

// The encrypted transport over a FrameSocket after the handshake: every frame
// is AES-256-GCM sealed with the direction's key and a nonce from the
// direction's counter, without additional data.
//
// Runs on the frame socket's executor. A reader task opens received frames in
// order and hands them to the frame handler; a frame that fails to open is
// logged and dropped (the read counter still advances, so the two sides stay
// in step) and the connection stays up.
class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  // Takes over `fs` (its disconnect callback now reaches `on_disconnect`) and
  // starts the reader task under `ctx`. Errors: bad key sizes.
  static Result<std::shared_ptr<NoiseSocket>> New(Ctx ctx, std::shared_ptr<FrameSocket> fs,
                                                  ByteView write_key, ByteView read_key,
                                                  FrameHandler on_frame,
                                                  DisconnectHandler on_disconnect);
  ~NoiseSocket();

  // Seals `plaintext` with the next write nonce and writes it as one frame.
  // Sends are serialised, so nonces reach the wire in order. The counter
  // advances even when the write fails. Errors: ctx.Err() (before sealing, or
  // when ctx ends during the write, which still completes), the frame socket's
  // errors.
  awaitable<Error> SendFrame(Ctx ctx, Bytes plaintext);

  // Runs once: stops the reader; unless keep_handler, detaches the disconnect
  // handler; if close_socket, closes the frame socket with code 1000.
  void Stop(bool close_socket, bool keep_handler);

  bool IsConnected() const { return fs_->IsConnected(); }
  const std::shared_ptr<FrameSocket>& frame_socket() const { return fs_; }

 private:
  struct State;
  NoiseSocket(std::shared_ptr<FrameSocket> fs, gcmutil::AESGCM write_key, gcmutil::AESGCM read_key,
              FrameHandler on_frame, Ctx stop_ctx);
  // Static, with everything by value: it may start after its creator is gone.
  static awaitable<void> ReadLoop(std::weak_ptr<NoiseSocket> weak, std::shared_ptr<FrameSocket> fs,
                                  Ctx stop, Ctx ctx);

  std::shared_ptr<FrameSocket> fs_;
  FrameHandler on_frame_;
  std::unique_ptr<State> state_;
  std::atomic<bool> destroyed_{false};
  Ctx stop_ctx_;  // cancelled by Stop: ends the reader task
};

}  // namespace rw::client::socket

#endif  // RW_CLIENT_SOCKET_NOISE_SOCKET_H_
