// The version of the web client, read from its main page.

#include "client/core/latest_version.h"

#include "client/socket/http_client.h"
#include "client/types/number.h"

namespace rw::client {

// Keeps scanning past keys whose value does not fit, so `"client_revision":null` followed by
// `"client_revision":1234,` gives {2, 3000, 1234}.
Result<std::array<std::uint32_t, 3>> ParseLatestVersion(std::string_view page) {
  // The first "client_revision": followed by digits and a comma.
  constexpr std::string_view kKey = "\"client_revision\":";
  std::string digits;
  for (std::size_t at = page.find(kKey); at != std::string_view::npos; at = page.find(kKey, at + 1)) {
    std::size_t begin = at + kKey.size(), end = begin;
    while (end < page.size() && page[end] >= '0' && page[end] <= '9') ++end;
    // The comma proves the number is complete: digits that run to the end of the page, or stop at
    // another character, are passed over.
    if (end > begin && end < page.size() && page[end] == ',') {
      digits = page.substr(begin, end - begin);
      break;
    }
  }
  if (digits.empty()) return Unexpected(Error::New("version number not found"));
  Result<std::uint64_t> revision = ParseUint64(digits);
  // A number that parses can still be too wide for the 32-bit result: 4294967295 passes,
  // 4294967296 is a range error. The cast below therefore loses nothing.
  if (!revision || *revision > UINT32_MAX) {
    Error cause = revision ? Errorf("parsing \"{}\": {}", digits, kErrNumberRange) : revision.error();
    return Unexpected(Errorf("failed to parse version number: {}", cause));
  }
  return std::array<std::uint32_t, 3>{2, 3000, static_cast<std::uint32_t>(*revision)};
}

// `http` is held by reference across the wait, so it must outlive this coroutine; `page_url` is
// the coroutine's own.
awaitable<Result<std::array<std::uint32_t, 3>>> GetLatestVersion(Ctx ctx, std::string page_url,
                                                                 socket::HTTPTransport& http) {
  socket::HTTPRequest request;
  request.url = std::move(page_url);
  request.headers = {
      {"User-Agent",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/148.0.0.0 Safari/537.36"},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
       "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
      {"Accept-Language", "en-US,en;q=0.9"},
  };
  // The page is a few hundred kilobytes; anything far larger is not it.
  request.max_response_body = 16 * 1024 * 1024;
  Result<socket::HTTPResponse> response = co_await http.Do(ctx, std::move(request));
  if (!response) {
    const Error& err = response.error();
    // The size error is tested first, so it counts as a read failure even when `ctx` has ended
    // too. What is neither a size, network or protocol error nor an ended context falls through to
    // "failed to prepare request".
    if (err.Is(socket::kErrHTTPBodyTooLarge)) co_return Unexpected(Errorf("failed to read response: {}", err));
    if (err.Is(socket::kErrHTTPNetwork) || err.Is(socket::kErrHTTPProtocol) || ctx.Err()) {
      co_return Unexpected(Errorf("failed to send request: {}", err));
    }
    co_return Unexpected(Errorf("failed to prepare request: {}", err));
  }
  // A view into `response`, which lives until the coroutine ends; the parsed version holds only
  // numbers, so it does not depend on the body.
  std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  if (response->status != 200) {
    co_return Unexpected(Errorf("unexpected response with status {}: {}", response->status, body));
  }
  co_return ParseLatestVersion(body);
}

}  // namespace rw::client
