// flrig's XML-RPC methods on the station: each call that reads or sets the
// transceiver or the PTT becomes one rigctld request to Station::Handle,
// and its answer becomes the methodResponse flrig would send; the methods
// about flrig itself (version, transceiver name, VFO in use, the tables of
// modes and bandwidths, meters) are answered here.
//
// What flrig's clients rely on (Hamlib's FLRig backend, fldigi, WSJT-X):
// - Whenever the station did not do what was asked, the call answers a
//   fault whose text contains "unknown" ("...; transmit state not set,
//   treat it as unknown", "...; frequency unknown"). Hamlib's backend
//   ignores what a set answers and reads any fault to a get as a value,
//   looking only for that word to report an error: without it a PTT that
//   failed would be reported as done, and a PTT state that could not be
//   read as receive. (At open, Hamlib then takes rig.get_modeA or
//   rig.get_bwA for missing and uses rig.get_mode and rig.get_bw, which
//   answer the same.)
// - An unknown method faults with "<name>: unknown method name", as flrig.
// - Mode names are flrig's own for the data and reverse modes (USB-D,
//   LSB-D, CW-R, RTTY-R), the names Hamlib's backend maps to PKTUSB,
//   PKTLSB, CWR and RTTYR; the station's rigctld names are taken as well.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/station/Station.h"
#include "server/flrig/XmlRpc.h"

namespace server {

class FlrigMethods {
public:
    using Reply = std::function<void(std::string body)>;

    explicit FlrigMethods(Station& station);

    // Answers the call: `reply` gets the methodResponse body exactly once,
    // from inside Call for a method answered here or refused, else when the
    // station has answered. Nothing of this object is used after Call
    // returns, so it may go while the station still works on a request.
    void Call(const XmlRpcCall& call, const Client& client, Reply reply) const;
    // Reads an HTTP request's body as a call and answers it as Call does;
    // a body that is no call answers a fault at once.
    void CallBody(std::string_view body, const Client& client, Reply reply) const;

    // The methods answered, in the order system.listMethods lists them.
    static std::vector<std::string> Names();

private:
    Station& m_station;
};

} // namespace server
