// The local stream sockets of unix: endpoints, accepted as PrivateSocket.h
// accepts TCP ones (Linux only).
#ifndef ZKUTIL_SRC_PRIVATE_SOCKET_LINUX_H_
#define ZKUTIL_SRC_PRIVATE_SOCKET_LINUX_H_

#include "PrivateSocket.h"

namespace ZKIPC::Net {

std::unique_ptr<Accepting> AcceptPrivately(
    asio::local::stream_protocol::acceptor& acceptor,
    const asio::local::stream_protocol& protocol, ContextFor contextFor,
    OnAccepted<asio::local::stream_protocol> onAccepted);

}  // namespace ZKIPC::Net

#endif  // ZKUTIL_SRC_PRIVATE_SOCKET_LINUX_H_
