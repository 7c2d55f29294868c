#include "server/rigctl/RigctlCommands.h"

#include "server/station/VirtualRig.h"

namespace server::rigctl {

namespace {

using Labels = std::array<std::string_view, kMaxValues>;
using Rig = VirtualRig;

constexpr Command Set(char letter, std::string_view name, int arguments, RigHandler rig = nullptr)
{
    return Command{letter, name, true, arguments, 0, Labels{}, false, Layout::Common, Route::Rig, rig};
}

constexpr Command Get(char letter, std::string_view name, int arguments, int values, Labels labels,
                      RigHandler rig = nullptr, bool valuesEndLines = false)
{
    return Command{letter, name, false, arguments, values, labels, valuesEndLines, Layout::Common, Route::Rig, rig};
}

constexpr Command Quit(char letter)
{
    return Command{letter, "quit", true, 0, 0, Labels{}, false, Layout::Quit, Route::Session, nullptr};
}

// What the clients' open sequences, polls and keying use, answered here;
// then the other common commands, whose answers come from the transceiver's
// own rigctld when there is one. Commands with a long name only have no
// letter: rigctld gives them bytes above 0x7f, which no client sends.
const Command kCommands[] = {
    // Ours also with an upstream: rigctld answers an extended \chk_vfo and
    // then keeps that form for the next request on the connection, which
    // may be another client's.
    {0, "chk_vfo", false, 0, 1, Labels{"ChkVFO"}, false, Layout::CheckVfo, Route::OwnRig, &Rig::CheckVfo},
    {0, "dump_state", false, 0, 1, Labels{}, true, Layout::Block, Route::Rig, &Rig::DumpState},
    {'T', "set_ptt", true, 1, 0, Labels{}, false, Layout::Common, Route::Ptt, nullptr},
    {'t', "get_ptt", false, 0, 1, Labels{"PTT"}, false, Layout::Common, Route::Ptt, nullptr},
    Set('F', "set_freq", 1, &Rig::SetFrequency),
    Get('f', "get_freq", 0, 1, {"Frequency"}, &Rig::GetFrequency),
    Set('M', "set_mode", 2, &Rig::SetMode),
    Get('m', "get_mode", 0, 2, {"Mode", "Passband"}, &Rig::GetMode),
    Set('V', "set_vfo", 1, &Rig::SetVfo),
    Get('v', "get_vfo", 0, 1, {"VFO"}, &Rig::GetVfo),
    Set('S', "set_split_vfo", 2, &Rig::SetSplitVfo),
    Get('s', "get_split_vfo", 0, 2, {"Split", "TX VFO"}, &Rig::GetSplitVfo),
    Set(0, "set_powerstat", 1, &Rig::SetPowerStat),
    Get(0, "get_powerstat", 0, 1, {"Power Status"}, &Rig::GetPowerStat, true),
    Get(0, "get_vfo_info", 1, 5, {"Freq", "Mode", "Width", "Split", "SatMode"}, &Rig::GetVfoInfo),
    // Hamlib asks it before every M and skips the M when it is refused.
    {0, "get_lock_mode", false, 0, 1, Labels{"Locked"}, true, Layout::ValueThenRprt, Route::Rig, &Rig::GetLockMode},
    Set(0, "set_lock_mode", 1),
    Quit('q'),
    Quit('Q'),

    Set('I', "set_split_freq", 1),
    Get('i', "get_split_freq", 0, 1, {"TX Frequency"}),
    Set('X', "set_split_mode", 2),
    Get('x', "get_split_mode", 0, 2, {"TX Mode", "TX Passband"}),
    Set('K', "set_split_freq_mode", 3),
    Get('k', "get_split_freq_mode", 0, 3, {"TX Frequency", "TX Mode", "TX Passband"}),
    Set('L', "set_level", 2),
    Get('l', "get_level", 1, 1, {}),
    Set('U', "set_func", 2),
    Get('u', "get_func", 1, 1, {}, nullptr, true),
    Set('P', "set_parm", 2),
    Get('p', "get_parm", 1, 1, {}, nullptr, true),
    Set('J', "set_rit", 1),
    Get('j', "get_rit", 0, 1, {"RIT"}),
    Set('Z', "set_xit", 1),
    Get('z', "get_xit", 0, 1, {"XIT"}),
    Set('N', "set_ts", 1),
    Get('n', "get_ts", 0, 1, {"Tuning Step"}),
    Get('_', "get_info", 0, 1, {"Info"}),
    Get(0, "get_dcd", 0, 1, {"DCD"}),
    Get('2', "power2mW", 3, 1, {"Power mW"}),
    Get('4', "mW2power", 3, 1, {"Power [0.0..1.0]"}),
};

} // namespace

std::span<const Command> Commands()
{
    return kCommands;
}

const Command* FindCommand(std::string_view word)
{
    if (word.size() == 1) {
        for (const Command& command : kCommands)
            if (command.letter != 0 && command.letter == word[0])
                return &command;
        return nullptr;
    }
    if (word.size() < 2 || word[0] != '\\')
        return nullptr;
    const std::string_view name = word.substr(1);
    for (const Command& command : kCommands)
        if (command.layout != Layout::Quit && command.name == name)
            return &command;
    return nullptr;
}

const Command* CommandNamed(std::string_view name)
{
    for (const Command& command : kCommands)
        if (command.name == name)
            return &command;
    return nullptr;
}

bool ArgumentsFit(const Request& request)
{
    const Command* command = request.known ? CommandNamed(request.name) : nullptr;
    if (!command)
        return false;
    return command->layout == Layout::Quit || request.args.size() == static_cast<std::size_t>(command->arguments);
}

} // namespace server::rigctl
