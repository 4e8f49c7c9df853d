#include "client/socket/frame_reassembler.h"

#include <algorithm>

namespace rw::client::socket {

FrameReassembler::Output FrameReassembler::Feed(ByteView data) {
  Output out;
  Bytes joined;
  if (!partial_header_.empty()) {
    joined = std::move(partial_header_);
    partial_header_.clear();
    joined.insert(joined.end(), data.begin(), data.end());
    data = joined;
  }
  while (!data.empty()) {
    if (in_frame_) {
      std::size_t missing = incoming_length_ - incoming_.size();
      std::size_t take = std::min(missing, data.size());
      incoming_.insert(incoming_.end(), data.begin(), data.begin() + take);
      data = data.subspan(take);
      if (incoming_.size() < incoming_length_) break;
      out.frames.push_back(std::move(incoming_));
      incoming_ = Bytes();
      in_frame_ = false;
      incoming_length_ = 0;
      continue;
    }
    if (data.size() < kFrameLengthSize) {
      partial_header_.assign(data.begin(), data.end());
      out.partial_header = true;
      break;
    }
    std::size_t length = (std::size_t{data[0]} << 16) | (std::size_t{data[1]} << 8) | data[2];
    data = data.subspan(kFrameLengthSize);
    if (data.size() >= length) {
      out.frames.emplace_back(data.begin(), data.begin() + length);
      data = data.subspan(length);
      continue;
    }
    in_frame_ = true;
    incoming_length_ = length;
    incoming_.assign(data.begin(), data.end());
    break;
  }
  return out;
}

}  // namespace rw::client::socket
