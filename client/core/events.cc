#include "client/core/events.h"

#include <fmt/format.h>

namespace rw::client::events {

namespace {

std::string_view FailureDescription(int code) {
  switch (code) {
    case 401: return "logged out from another device";
    case 402: return "account temporarily banned";
    case 403: return "primary device was logged out";
    case 405: return "client is out of date";
    case 406: return "logged out for unknown reason";
    case 409: return "client user agent was rejected";
    case 413: return "messenger crypto auth token has expired";
    case 414: return "messenger crypto auth token is invalid";
    default: return "unknown error";
  }
}

std::string_view BanDescription(int code) {
  switch (code) {
    case 101: return "you sent too many messages to people who don't have you in their address books";
    case 102: return "too many people blocked you";
    case 103:
      return "you created too many groups with people who don't have you in their address books";
    case 104: return "you sent the same message to too many people";
    case 106: return "you sent too many messages to a broadcast list";
    default: return "you may have violated the terms of service (unknown error)";
  }
}

}  // namespace

std::string ConnectFailureReason::String() const {
  return fmt::format("{}: {}", code, FailureDescription(code));
}

std::string TempBanReason::String() const {
  return fmt::format("{}: {}", code, BanDescription(code));
}

std::string FormatDuration(std::chrono::seconds d) {
  auto total = d.count();
  std::string sign = total < 0 ? "-" : "";
  if (total < 0) total = -total;
  auto h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

std::string TemporaryBan::String() const {
  if (expire.count() == 0) return fmt::format("You've been temporarily banned: {}", code.String());
  return fmt::format("You've been temporarily banned: {}. The ban expires in {}", code.String(),
                     FormatDuration(expire));
}

}  // namespace rw::client::events
