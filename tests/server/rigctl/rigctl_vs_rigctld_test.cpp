// Our answers against the real rigctld 4.5.4, byte for byte.
//
// Each row is a request in its plain form and in an extended form. Both go
// to a real rigctld (Hamlib's dummy transceiver, started afresh for each
// row: rigctld keeps some of a request's form for the next one, even across
// connections), one after the other on one connection. The plain answer
// gives the values; from those values FormatAnswer must write exactly what
// rigctld wrote, in both forms, and AnswerEnd must find where each answer
// ends: the plain one is read by it, and the extended one is sent with a
// "q" behind it and read until rigctld closes, so that an answer longer or
// shorter than its shape says shows.
//
// And the session's reading of lines against rigctld's: the same bytes, with
// lines ended by "\r" alone or mixed, sent to both over one connection, must
// bring the same bytes back up to the close after q.
#include "server/rigctl/Rigctl.h"
#include "server/rigctl/RigctlAnswerEnd.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/server/rigctl/rigctl_server_fixture.h"
#include "tests/server/support/line_socket.h"
#include "tests/server/support/rigctld_process.h"
#include "tests/support/case_name.h"

namespace {

using namespace server::rigctl;
using servertest::LineSocket;
using servertest::RigctldProcess;

struct VersusCase {
    const char* situation;
    std::string plain;
    std::string extended;
    // Sent first, its answer passed over: rigctld writes the end of
    // \dump_state (from vfo_ops= to done) only once a client has sent
    // \chk_vfo, as every client of today does.
    std::string before{};
};
TESTSUPPORT_PRINTS_SITUATION(VersusCase)

constexpr const char* kQuitAnswer = "RPRT 0\n";

bool IsQuit(const std::string& line)
{
    return ParseRequest(line).name == "quit";
}

// The answer to the line, read by its shape.
std::optional<std::string> Answered(LineSocket& client, const std::string& line)
{
    if (!client.Send(line + "\n"))
        return std::nullopt;
    return client.ReadAnswer(ParseRequest(line));
}

// The answer to the line, and whatever comes after it up to the close
// after a q; none when rigctld did not close.
std::optional<std::string> AnsweredToTheEnd(LineSocket& client, const std::string& line)
{
    if (!client.Send(IsQuit(line) ? line + "\n" : line + "\nq\n"))
        return std::nullopt;
    std::optional<std::string> wire = client.ReadUntilClosed();
    if (!wire || IsQuit(line))
        return wire;
    if (!wire->ends_with(kQuitAnswer))
        return std::nullopt;
    wire->resize(wire->size() - std::string(kQuitAnswer).size());
    return wire;
}

// The answer as the station would give it: the plain form's lines as
// values, or its error.
Answer AnswerFrom(const std::string& plain)
{
    Answer answer;
    if (plain.starts_with("RPRT ") && plain.find('\n') + 1 == plain.size()) {
        answer.rprt = std::stoi(plain.substr(5));
        return answer;
    }
    for (std::size_t at = 0; at < plain.size();) {
        const std::size_t end = plain.find('\n', at);
        answer.values.push_back({"", plain.substr(at, end - at)});
        at = end + 1;
    }
    return answer;
}

class RigctlVersusRigctld : public testing::TestWithParam<VersusCase> {};

TEST_P(RigctlVersusRigctld, AnswersAsRigctldDoes)
{
    const VersusCase& c = GetParam();
    RigctldProcess rigctld("0");
    ASSERT_EQ(rigctld.Start(), "");
    std::optional<LineSocket> client = LineSocket::Connect(rigctld.Endpoint());
    ASSERT_TRUE(client);
    if (!c.before.empty()) {
        ASSERT_TRUE(Answered(*client, c.before)) << "no answer to " << c.before;
    }

    // A quit ends the connection; its extended form goes to a rigctld of its own.
    const std::optional<std::string> plainWire =
        IsQuit(c.plain) ? AnsweredToTheEnd(*client, c.plain) : Answered(*client, c.plain);
    ASSERT_TRUE(plainWire) << "no answer to " << c.plain;
    const Request plain = ParseRequest(c.plain);
    const Answer answer = AnswerFrom(*plainWire);
    EXPECT_EQ(FormatAnswer(plain, answer), *plainWire);
    EXPECT_EQ(AnswerEnd(plain, *plainWire), std::optional<std::size_t>(plainWire->size())) << *plainWire;

    std::optional<RigctldProcess> another;
    if (IsQuit(c.plain)) {
        another.emplace("0");
        ASSERT_EQ(another->Start(), "");
        client = LineSocket::Connect(another->Endpoint());
        ASSERT_TRUE(client);
    }
    const std::optional<std::string> extendedWire = AnsweredToTheEnd(*client, c.extended);
    ASSERT_TRUE(extendedWire) << "no answer to " << c.extended;
    const Request extended = ParseRequest(c.extended);
    EXPECT_EQ(FormatAnswer(extended, answer), *extendedWire);
    EXPECT_EQ(AnswerEnd(extended, *extendedWire), std::optional<std::size_t>(extendedWire->size()))
        << *extendedWire;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RigctlVersusRigctld,
    testing::Values(
        // What the clients' open sequences and polls send.
        VersusCase{"chk vfo", "\\chk_vfo", "+\\chk_vfo"},
        VersusCase{"dump state", "\\dump_state", "+\\dump_state", "\\chk_vfo"},
        VersusCase{"dump state with semicolon", "\\dump_state", ";\\dump_state", "\\chk_vfo"},
        VersusCase{"get vfo", "v", "+v"},
        VersusCase{"get vfo with bar", "v", "|v"},
        VersusCase{"set vfo", "V VFOA", "+V VFOA"},
        VersusCase{"get frequency", "f", "+f"},
        VersusCase{"get frequency with bar", "f", "|f"},
        VersusCase{"set frequency", "F 14074000", "+F 14074000"},
        VersusCase{"set fractional frequency", "F 145000055.000000", ";F 145000055.000000"},
        VersusCase{"set frequency refused", "F abc", ";F abc"},
        VersusCase{"get mode", "m", "+m"},
        VersusCase{"get mode with comma", "m", ",m"},
        VersusCase{"set mode", "M USB 2400", ";M USB 2400"},
        VersusCase{"get split", "s", "+s"},
        VersusCase{"get split with semicolon", "s", ";s"},
        VersusCase{"set split", "S 0 VFOA", "+S 0 VFOA"},
        VersusCase{"get power status", "\\get_powerstat", "+\\get_powerstat"},
        VersusCase{"get power status with semicolon", "\\get_powerstat", ";\\get_powerstat"},
        VersusCase{"set power status", "\\set_powerstat 1", "+\\set_powerstat 1"},
        VersusCase{"vfo info", "\\get_vfo_info VFOA", "+\\get_vfo_info VFOA"},
        VersusCase{"vfo info with semicolon", "\\get_vfo_info VFOA", ";\\get_vfo_info VFOA"},
        // Keying.
        VersusCase{"get ptt", "t", "+t"},
        VersusCase{"get ptt with semicolon", "t", ";t"},
        VersusCase{"get ptt with comma", "t", ",t"},
        VersusCase{"get ptt long", "\\get_ptt", "|\\get_ptt"},
        VersusCase{"key", "T 1", "+T 1"},
        VersusCase{"key for data", "T 3", ";T 3"},
        VersusCase{"unkey", "T 0", "|T 0"},
        VersusCase{"unkey long", "\\set_ptt 0", "+\\set_ptt 0"},
        VersusCase{"key value refused", "T 7", "+T 7"},
        // Passed upstream.
        VersusCase{"get level", "l RFPOWER", "+l RFPOWER"},
        VersusCase{"get level with semicolon", "l RFPOWER", ";l RFPOWER"},
        VersusCase{"get level refused", "l NOSUCHLEVEL", "+l NOSUCHLEVEL"},
        VersusCase{"set level", "L RFPOWER 0.5", "+L RFPOWER 0.5"},
        VersusCase{"get func", "u NB", "+u NB"},
        VersusCase{"get func with bar", "u NB", "|u NB"},
        VersusCase{"set func", "U NB 1", ";U NB 1"},
        VersusCase{"get parm with semicolon", "p BACKLIGHT", ";p BACKLIGHT"},
        VersusCase{"get split frequency", "i", "+i"},
        VersusCase{"set split frequency", "I 14075000", "+I 14075000"},
        VersusCase{"get split mode", "x", ";x"},
        VersusCase{"set split mode", "X USB 2400", "+X USB 2400"},
        VersusCase{"get split frequency and mode", "k", "+k"},
        VersusCase{"set split frequency and mode", "K 14075000 USB 2400", ";K 14075000 USB 2400"},
        VersusCase{"get rit", "j", "+j"},
        VersusCase{"set rit", "J 10", "+J 10"},
        VersusCase{"get xit", "z", ";z"},
        VersusCase{"set xit", "Z 0", "+Z 0"},
        VersusCase{"get tuning step", "n", "+n"},
        VersusCase{"set tuning step", "N 100", "+N 100"},
        VersusCase{"get info", "_", "+_"},
        VersusCase{"get info long", "\\get_info", ";\\get_info"},
        VersusCase{"power to milliwatts", "\\power2mW 0.5 14000000 USB", "+\\power2mW 0.5 14000000 USB"},
        VersusCase{"milliwatts to power", "4 50000 14000000 USB", ";4 50000 14000000 USB"},
        // And leaving.
        VersusCase{"quit", "q", "+q"},
        VersusCase{"quit capital", "Q", ";Q"}),
    testsupport::SituationName{});

struct LineEndCase {
    const char* situation;
    std::string sent; // ends with a q, so that both close
};
TESTSUPPORT_PRINTS_SITUATION(LineEndCase)

class RigctlLineEndsVersusRigctld : public testing::TestWithParam<LineEndCase> {};

TEST_P(RigctlLineEndsVersusRigctld, AnswerAsRigctldDoes)
{
    const LineEndCase& c = GetParam();
    RigctldProcess rigctld("0");
    ASSERT_EQ(rigctld.Start(), "");
    std::optional<LineSocket> reference = LineSocket::Connect(rigctld.Endpoint());
    ASSERT_TRUE(reference);
    ASSERT_TRUE(reference->Send(c.sent));
    const std::optional<std::string> expected = reference->ReadUntilClosed();
    ASSERT_TRUE(expected) << "rigctld did not close";
    ASSERT_FALSE(expected->empty()) << "rigctld answered nothing";

    servertest::RunningServer server; // its station answers as the dummy transceiver
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    std::optional<LineSocket> client = LineSocket::Connect(server.Endpoint());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send(c.sent));
    EXPECT_EQ(client->ReadUntilClosed(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RigctlLineEndsVersusRigctld,
    testing::Values(LineEndCase{"one get", "f\rq\r"},
                    LineEndCase{"set then get", "F 14074000\rf\rq\r"},
                    LineEndCase{"keying", "T 1\rt\rT 0\rt\rq\r"},
                    LineEndCase{"extended forms", "+f\r;m\r|\\get_ptt\rq\r"},
                    LineEndCase{"long names", "\\chk_vfo\r\\get_powerstat\r\\get_vfo_info VFOA\rq\r"},
                    LineEndCase{"empty lines between", "\r\rf\r\r\rm\rq\r"},
                    LineEndCase{"mixed line ends", "f\r\nm\nt\r\r\nv\rq\n"},
                    LineEndCase{"nothing after q", "f\rq\rT 1\r"}),
    testsupport::SituationName{});

} // namespace
