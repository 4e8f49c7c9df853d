/*
 * Checks framing and request decoding through scripted input, JSON tables and real pipes. On the
 * read side, ReadAll feeds a byte string to a FrameReader until it fails, so a case is judged by
 * the ids collected and the last error. The decoding tests pin how null, missing, out-of-range and
 * mistyped values come out. The write test runs a FrameWriter on an io_context, reads the raw
 * bytes back from one pipe and captures standard error through another.
 */
#include "sidecar/ipc_frame.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "sidecar/records.h"

namespace rw::sidecar {
namespace {

// Input that hands out its bytes in fixed-size pieces, then EOF.
class ChunkedInput final : public InputStream {
 public:
  ChunkedInput(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  // A closed input reports kErrInputClosed even if bytes remain, as that test comes first. A call
  // then copies the smallest of the piece size, the caller's buffer and the rest: 10 bytes in
  // pieces of 4 give 4, 4, 2 and then kErrEOF. The piece size must be above zero, or the position
  // would never advance.
  awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    if (closed_) co_return Unexpected(kErrInputClosed);
    if (pos_ == data_.size()) co_return Unexpected(kErrEOF);
    std::size_t n = std::min({piece_, buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

// Drives one awaitable to its end on a private io_context and hands back its value. The task must
// be able to finish with that context alone, because `out` is dereferenced as soon as run() has no
// work left.
template <class T>
T RunSync(awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // Rethrown inside the handler, the exception leaves through run(), so the empty `out` is not
    // reached.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

// Reads every frame until the reader fails; returns the ids and the final error.
std::pair<std::vector<std::string>, Error> ReadAll(std::string bytes, std::size_t piece) {
  ChunkedInput in(std::move(bytes), piece);
  // One reader serves the whole stream, since it may already hold bytes of the next frame when it
  // returns one.
  FrameReader reader(in);
  std::vector<std::string> ids;
  for (;;) {
    auto frame = RunSync(reader.ReadFrame());
    if (!frame) return {ids, frame.error()};
    ids.push_back(frame->id);
  }
}

// The id is pasted in without escaping, so it must not contain quotes, backslashes or control
// characters.
std::string Req(std::string_view id) {
  return EncodeFrame(R"({"kind":"request","id":")" + std::string(id) + R"(","method":"health"})");
}

// Pieces of 1 and 3 bytes cut through the four-byte length prefix itself, while 1 << 20 exceeds
// the whole stream, so several frames can arrive in one read. The stream stops on a frame
// boundary, which is why the last error is kErrEOF and not an unexpected end.
TEST(FrameReaderTest, FramesSurviveAnySplitAndEndCleanly) {
  std::string big_id(100000, 'x');  // larger than the read buffer
  std::string stream = Req("a") + Req(big_id) + Req("c");
  for (std::size_t piece : {1u, 3u, 4096u, 1u << 20}) {
    auto [ids, err] = ReadAll(stream, piece);
    ASSERT_EQ(ids.size(), 3u) << piece;
    EXPECT_EQ(ids[1], big_id);
    EXPECT_TRUE(err.Is(kErrEOF)) << err.Text();
  }
}

// The size is four bytes, most significant first: 10 00 00 01 is 2^28 + 1 = 268435457, one above
// the limit. Ending before any header byte is a plain EOF; ending inside a header or payload is
// unexpected. In the third case the header announces 5 bytes and only 4 follow.
TEST(FrameReaderTest, EndsAndSizeErrors) {
  struct Case {
    // Rows with zero bytes pass an explicit length, because a plain C string would end at the
    // first zero.
    std::string bytes;
    std::string error;  // exact text
    bool stream_closed;
  } cases[] = {
      {"", "EOF", true},
      {std::string("\0\0\0", 3), "unexpected EOF", true},
      {std::string("\0\0\0\5{\"ki", 8), "unexpected EOF", true},
      {std::string("\0\0\0\0", 4), "invalid frame size 0", false},
      {std::string("\x10\0\0\x01", 4), "invalid frame size 268435457", false},
      {std::string("\xff\xff\xff\xff", 4), "invalid frame size 4294967295", false},
  };
  for (const Case& c : cases) {
    auto [ids, err] = ReadAll(c.bytes, 4096);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(IsStreamClosed(err), c.stream_closed) << c.error;
  }
  // 2^28 itself is a valid size: the reader waits for the payload.
  auto [ids, err] = ReadAll(std::string("\x10\0\0\0", 4) + "{}", 4096);
  // Only 2 of the announced bytes arrive, so the error comes from the short payload and not from
  // the size check.
  EXPECT_EQ(err.Text(), "unexpected EOF");
}

// A missing or null botId gives 0, and 2^63 - 1 is the largest accepted. Params given as null
// still count as present, unlike absent params. A bare null payload decodes to an empty frame,
// while an array, a cut-off object or text after the value fails.
TEST(DecodeRequestFrameTest, Table) {
  struct Case {
    std::string payload;
    bool ok;
    std::int64_t bot_id;
    bool has_params;
  } cases[] = {
      {R"({"kind":"request","id":"1","method":"m","botId":7,"params":{"a":1},"extra":[1]})", true, 7, true},
      {R"({"kind":"request","id":"1","method":"m","params":null})", true, 0, true},
      {"null", true, 0, false},
      {R"({"botId":null})", true, 0, false},
      {R"({"botId":9223372036854775807})", true, INT64_MAX, false},
      {R"({"botId":9223372036854775808})", false, 0, false},
      {R"({"botId":1.5})", false, 0, false},
      {R"({"botId":"1"})", false, 0, false},
      {R"({"id":5})", false, 0, false},
      {"[]", false, 0, false},
      {"{", false, 0, false},
      {R"({"a":1} x)", false, 0, false},
  };
  // The same parser serves each row in turn, so nothing of one payload may leak into the next.
  json::parser parser;
  for (const Case& c : cases) {
    auto frame = DecodeRequestFrame(c.payload, parser);
    ASSERT_EQ(frame.has_value(), c.ok) << c.payload;
    if (!frame) {
      EXPECT_TRUE(frame.error().Text().starts_with("decode frame: ")) << frame.error().Text();
      continue;
    }
    EXPECT_EQ(frame->bot_id, c.bot_id);
    EXPECT_EQ(frame->params.has_value(), c.has_params) << c.payload;
  }
}

TEST(DecodeParamsTest, ZeroRecordAndPartialDecode) {
  SendParams p;
  // The stale value shows that decoding resets the record first, even when there are no params at
  // all.
  p.target.kind = "stale";
  EXPECT_FALSE(DecodeParams(std::nullopt, p));
  EXPECT_EQ(p.target.kind, "");
  EXPECT_FALSE(DecodeParams(json::value(nullptr), p));

  // The number in `value` is the wrong type, yet `kind` before it and `options` after it must
  // still be decoded.
  auto raw = json::parse(R"({"target":{"kind":"phone","value":5},"options":{"ephemeralExpiration":60}})");
  Error err = DecodeParams(std::optional<json::value>(raw), p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("invalid request parameters: ")) << err.Text();
  // Whatever decoded is kept beside the error.
  EXPECT_EQ(p.target.kind, "phone");
  EXPECT_EQ(p.options.ephemeral_expiration, 60);

  StartParams s;
  // 4294967295 is 2^32 - 1, the largest uint32; -3 and 4294967296 below fall outside the range.
  EXPECT_FALSE(DecodeParams(std::optional<json::value>(json::parse(R"({"proxy":null,"version":[2,3000,4294967295]})")), s));
  EXPECT_FALSE(s.proxy.has_value());
  EXPECT_EQ(s.version[2], 4294967295u);
  EXPECT_TRUE(DecodeParams(std::optional<json::value>(json::parse(R"({"version":[1,2,-3]})")), s));
  EXPECT_TRUE(DecodeParams(std::optional<json::value>(json::parse(R"({"version":[1,2,4294967296]})")), s));
  EXPECT_TRUE(DecodeParams(std::optional<json::value>(json::parse(R"("text")")), s));

  StartParams e;
  EXPECT_FALSE(DecodeParams(
      std::optional<json::value>(json::parse(R"({"events":["message_receipt","chat_presence"]})")), e));
  EXPECT_EQ(e.events, (std::vector<std::string>{"message_receipt", "chat_presence"}));
  for (const char* bad : {R"({"events":[""]})", R"({"events":["receipts"]})", R"({"events":"chat_presence"})",
                          R"({"events":[1]})"}) {
    StartParams b;
    Error err = DecodeParams(std::optional<json::value>(json::parse(bad)), b);
    EXPECT_TRUE(err.Text().starts_with("invalid request parameters: ")) << bad << ": " << err.Text();
  }
  StartParams unknown;
  // The exact text is compared, so adding a known event kind or changing the quoting means
  // changing this string too.
  EXPECT_EQ(DecodeParams(std::optional<json::value>(json::parse(R"({"events":["typing"]})")), unknown).Text(),
            "invalid request parameters: unknown event kind \"typing\" in events (known: "
            "\"message_receipt\", \"chat_presence\")");
}

// Reads what is available on `fd` within a short wait.
std::string ReadAvailable(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // A quiet 200 ms ends the loop, which is the normal way out while the write end is still open.
    // With that end closed, poll reports a hangup and read returns 0.
    if (::poll(&pfd, 1, 200) != 1) return out;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(FrameWriterTest, QueuedFramesLeaveWholeAndInOrderAndAFailedWriteIsReportedOnce) {
  ::signal(SIGPIPE, SIG_IGN);  // as the sidecar's main does
  int out[2], err_pipe[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err_pipe), 0);
  asio::io_context io;
  FrameWriter writer(io.get_executor(), OpenOutput(io.get_executor(), out[1]));
  asio::co_spawn(io, writer.Run(), [](std::exception_ptr) {});
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // Queued together, written together: one gathered write.
        for (int i = 0; i < 3; ++i) {
          json::value frame = json::object{{"id", i}};
          Error err = co_await writer.Write(frame, FrameKind::kResponse);
          EXPECT_FALSE(err);
        }
      },
      [](std::exception_ptr) {});
  // The run is bounded because the writer's Run coroutine keeps waiting for frames until Close.
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ReadAvailable(out[0]),
            EncodeFrame(R"({"id":0})") + EncodeFrame(R"({"id":1})") + EncodeFrame(R"({"id":2})"));

  // A closed reader makes the write fail before any header byte: one line on
  // standard error names the frame's kind and the step.
  ::close(out[0]);
  // Descriptor 2 itself is swapped for the pipe during the run and put back before the captured
  // text is checked.
  int saved_stderr = ::dup(2);
  ::dup2(err_pipe[1], 2);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // No error here only means the frame was queued; the broken pipe shows up later, on
        // standard error. The write after Close is refused to the caller instead and adds no
        // second line.
        Error queued = co_await writer.Write(json::value(1), FrameKind::kEvent);
        EXPECT_FALSE(queued);
        writer.Close();
        Error refused = co_await writer.Write(json::value(2), FrameKind::kEvent);
        EXPECT_TRUE(refused.Is(kErrOutputClosed));
      },
      [](std::exception_ptr) {});
  // Had the context run out of work earlier, run_for would return at once without this restart.
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  EXPECT_EQ(ReadAvailable(err_pipe[0]),
            "failed to write event frame: write frame header: write /dev/stdout: broken pipe\n");
  // A context that merely hit the time limit would not be stopped; this holds only when no work is
  // left.
  EXPECT_TRUE(io.stopped());  // Run ended after Close
  ::close(out[1]);
  ::close(err_pipe[0]);
  ::close(err_pipe[1]);
}

}  // namespace
}  // namespace rw::sidecar
