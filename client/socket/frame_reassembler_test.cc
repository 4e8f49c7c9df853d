#include "client/socket/frame_reassembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rw::client::socket {
namespace {

Bytes Framed(std::string_view payload) {
  Bytes out{static_cast<std::uint8_t>(payload.size() >> 16),
            static_cast<std::uint8_t>(payload.size() >> 8),
            static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + from, b.begin() + to);
}

std::vector<std::string> Texts(const std::vector<Bytes>& frames) {
  std::vector<std::string> out;
  for (const Bytes& f : frames) out.emplace_back(AsString(f));
  return out;
}

struct Case {
  const char* name;
  std::vector<Bytes> messages;
  std::vector<std::string> frames;  // all frames posted, in order
  int partial_header_warnings;
};

TEST(FrameReassembler, Table) {
  const Bytes hello = Framed("hello");
  const Bytes split = Framed("a frame split over three messages");
  const Case cases[] = {
      {"one frame", {hello}, {"hello"}, 0},
      {"two frames in one message", {Cat({Framed("one"), Framed("two")})}, {"one", "two"}, 0},
      {"empty frame", {Framed("")}, {""}, 0},
      {"empty frame between two", {Cat({Framed("a"), Framed(""), Framed("b")})}, {"a", "", "b"}, 0},
      {"empty message", {Bytes()}, {}, 0},
      // Length split 1 + 2 across the first two messages, body over three.
      {"split header and body",
       {Slice(split, 0, 1), Slice(split, 1, 10), Slice(split, 10, split.size())},
       {"a frame split over three messages"},
       1},
      {"frame end and next frame start share a message",
       {Slice(hello, 0, 4), Cat({Slice(hello, 4, hello.size()), Framed("next")})},
       {"hello", "next"},
       0},
      {"header only, body later", {Slice(hello, 0, 3), Slice(hello, 3, hello.size())}, {"hello"}, 0},
      {"byte by byte", {}, {"hello"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> messages = c.messages;
    if (std::string_view(c.name) == "byte by byte") {
      for (std::uint8_t b : hello) messages.push_back(Bytes{b});
    }
    FrameReassembler r;
    std::vector<Bytes> frames;
    int warnings = 0;
    for (const Bytes& m : messages) {
      FrameReassembler::Output out = r.Feed(m);
      warnings += out.partial_header;
      for (Bytes& f : out.frames) frames.push_back(std::move(f));
    }
    EXPECT_EQ(Texts(frames), c.frames);
    EXPECT_EQ(warnings, c.partial_header_warnings);
    EXPECT_FALSE(r.Pending());
  }
}

TEST(FrameReassembler, LargestLengthWaitsForItsBytes) {
  FrameReassembler r;
  FrameReassembler::Output out = r.Feed(Bytes{0xff, 0xff, 0xff, 1, 2, 3});
  EXPECT_TRUE(out.frames.empty());
  EXPECT_TRUE(r.Pending());
  Bytes rest((std::size_t{1} << 24) - 1 - 3, 9);
  out = r.Feed(rest);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0].size(), (std::size_t{1} << 24) - 1);
  EXPECT_FALSE(r.Pending());
}

// Any split of a stream of frames into messages yields the same frames.
TEST(FrameReassembler, EverySplitPointGivesTheSameFrames) {
  const Bytes stream = Cat({Framed("first"), Framed(""), Framed("third frame"), Framed("x")});
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); ++b) {
      FrameReassembler r;
      std::vector<Bytes> frames;
      for (const Bytes& m : {Slice(stream, 0, a), Slice(stream, a, b), Slice(stream, b, stream.size())}) {
        for (Bytes& f : r.Feed(m).frames) frames.push_back(std::move(f));
      }
      ASSERT_EQ(Texts(frames), (std::vector<std::string>{"first", "", "third frame", "x"}))
          << "split at " << a << ", " << b;
    }
  }
}

}  // namespace
}  // namespace rw::client::socket
