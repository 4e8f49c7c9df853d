/*
 * Answers the `w:m` query on a simulated chat server, pointing the client at the media host's
 * first listener with the token that its uploads must carry.
 */
#include "testing/fakeservice/media_conn.h"

#include <string>

#include "client/binary/attr_utility.h"

namespace rw::fakeservice {

using client::binary::Node;
using client::binary::Nodes;

void AnswerMediaConn(ChatServer& server, const MediaHost& host,
                     std::shared_ptr<std::atomic<int>> queries) {
  // The host name and token are copied here, at installation; the handler reads only these copies.
  server.AddStanzaHandler([queries = std::move(queries), named = host.host(0),
                           auth = host.auth()](std::shared_ptr<ChatConnection> conn,
                                               const Node& node) -> awaitable<bool> {
    // Only the tag and namespace are checked, not the type or child.
    if (node.tag != "iq" || node.AttrGetter().OptionalString("xmlns") != "w:m") co_return false;
    if (queries) ++*queries;
    Nodes hosts{Node{"host", {{"hostname", named}}, {}}};
    Nodes answer{Node{"media_conn",
                      {{"auth", auth}, {"ttl", "300"}, {"auth_ttl", "21600"}, {"max_buckets", "12"}},
                      std::move(hosts)}};
    co_await conn->ReplyAsync(node, std::move(answer));
    co_return true;
  });
}

}  // namespace rw::fakeservice
