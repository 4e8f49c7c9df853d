#ifndef RW_TESTING_FAKESERVICE_MEDIA_CONN_H_
#define RW_TESTING_FAKESERVICE_MEDIA_CONN_H_

// The media connection query of the simulated chat service:
//   <iq xmlns="w:m" type="set"><media_conn/></iq>
// is answered with the media host's listener 0 and its upload token (ttl 300,
// auth_ttl 21600, max_buckets 12).

#include <atomic>
#include <memory>

#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/media_host.h"

namespace rw::fakeservice {

// Installs the answer on `server`; `queries`, when given, counts the queries
// answered. `host` must outlive the server's handling of stanzas.
void AnswerMediaConn(ChatServer& server, const MediaHost& host,
                     std::shared_ptr<std::atomic<int>> queries = nullptr);

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_MEDIA_CONN_H_
