// One client connection of the flrig front end: HTTP/1.1 requests read one
// at a time, each XML-RPC body answered through FlrigMethods, the
// connection kept for the next request unless the client asks to close.
//
// Closed to web pages: a request with an Origin field, with a body type
// other than text/xml (or none), or, on a connection that arrived on a
// loopback address, with a Host that names neither a loopback address nor
// "localhost", is answered 403 and the connection ends (one log line, as
// the gate's refusals); nothing of it is executed. A request without Host
// is taken: browsers always send one. "Expect: 100-continue" is answered
// 100 Continue once the fields show the request will be served; otherwise
// the answer comes at once and the body is not read.
//
// Any path is taken (flrig's server looks at none; clients send /RPC2);
// a method other than POST answers 405. A body that is no methodCall
// answers a fault and the connection stays, as its framing is intact; a
// header block over kHeaderLimit, a body over kBodyLimit, broken framing,
// or a request begun and not complete within the stall time ends it (one
// log line each). So does a response the client does not take in that
// time. Waiting between requests has no limit: clients hold one
// connection for their whole session.
//
// How it ends, as Station::ClientGone hears it. flrig has no quit command,
// and fldigi and Hamlib's FLRig backend keep one connection for their whole
// run, so a client that crashed while it transmitted closes between
// requests as one that ended well does. Orderly therefore only for a
// connection of at most one request that the client closed after its
// answer or asked to close ("Connection: close", HTTP/1.0): a script that
// keys and goes. Abrupt after more than one request, however it ends, so
// that the key of the last keyer is undone; and abrupt on a reset, a close
// in the middle of a request, a limit, a stall, a refused request, or when
// the server closes.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "server/station/Station.h"

namespace server {

class FlrigConnection {
public:
    static constexpr std::size_t kHeaderLimit = 8 * 1024;
    static constexpr std::size_t kBodyLimit = 64 * 1024;

    // A connection on this socket, not yet started. `token` is the gate's,
    // held until the connection ends.
    static std::shared_ptr<FlrigConnection> Make(boost::asio::ip::tcp::socket socket, Station& station,
                                                 Client client, std::shared_ptr<void> token,
                                                 std::chrono::milliseconds stallTimeout);

    virtual ~FlrigConnection() = default;

    virtual void Start() = 0;
    // Ends the connection now; the station hears of it at once, as abrupt.
    virtual void Stop() = 0;
    virtual bool Ended() const = 0;
    // When the last request served came whole (the connect, before the
    // first); a refused one does not count.
    virtual std::chrono::steady_clock::time_point LastRequest() const = 0;
};

} // namespace server
