// The station both front ends talk to: it sends each request where its
// row of the command table (RigctlCommands) routes it. PTT goes to the
// sequencer, the PTT state is answered from it; without an upstream the
// virtual transceiver answers the rest, with one the rest goes to the
// transceiver's own rigctld unchanged and its answer comes back unchanged
// (but for \chk_vfo, which is always ours: 0, no VFO arguments).
// Commands we do not know are answered RPRT -11 at once, also with an upstream: rigctld answers nothing to a command it
// does not know, which would leave the client waiting.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/station/Station.h"

namespace server {

class PttSequencer;
class UpstreamRig;
class VirtualRig;

class StationRouter : public Station {
public:
    // upstream null: answer as the virtual transceiver. All must outlive
    // the router.
    StationRouter(boost::asio::io_context& io, PttSequencer& ptt, VirtualRig& rig, UpstreamRig* upstream,
                  std::chrono::milliseconds answerWithin = std::chrono::milliseconds(150));

    // Told the transceiver's frequency whenever its rigctld answers a
    // client's get_freq (f) that passes through.
    void OnFrequency(std::function<void(std::int64_t hertz)> frequency) { m_frequency = std::move(frequency); }

    void Handle(const rigctl::Request& request, const Client& client, Done done) override;
    void ClientGone(const Client& client, bool orderly) override;

private:
    void SetPtt(const rigctl::Request& request, const Client& client, Done done);
    rigctl::Answer PttState() const;
    void AskUpstream(const rigctl::Request& request, Done done);

    boost::asio::io_context& m_io;
    PttSequencer& m_ptt;
    VirtualRig& m_rig;
    UpstreamRig* m_upstream;
    std::chrono::milliseconds m_answerWithin;
    std::function<void(std::int64_t)> m_frequency;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

public:
    ~StationRouter() override { *m_alive = false; }
};

} // namespace server
