// The utility: its process-wide state, the command loop and the handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/Console.h"
#include "token/OrvantaToken.h"
#include "token/Pcsc.h"

class Util {
public:
    using Handler = void (*)();

    // The one PC/SC context of the process; none until the first command runs.
    static std::unique_ptr<PcscContext> Context;
    // Serial number and model of each key found by the last scan, in reader order.
    static std::vector<std::pair<std::uint32_t, std::uint32_t>> TokensList;
    // The open key, or none.
    static std::unique_ptr<OrvantaToken> Hsm;

    static const std::vector<std::pair<std::string_view, Handler>> CommandTable;

    // What the prompt and the offered commands depend on.
    enum class State { NoKey, NoRole, User, SecurityOfficer };
    static State CurrentState();

    static int Main(int argc, char** argv);
    static void PrintHint();

    static std::vector<std::string> GetAllowedCommands();
    static std::vector<std::string> AllowedCommandsFor(State state);
    static void Help();
    static std::vector<std::string> HelpLinesFor(State state);

    static void PrintSuccess(std::string_view text);
    static void PrintError(std::string_view text);
    static std::string ReadPassword();
    static std::string GetCommandWithCompletion(const std::vector<std::string>& offered);
    // A whole line typed by the operator, or none at the end of input.
    static std::optional<std::string> ReadLine();
    // An unsigned 32-bit decimal number with optional white space around it and
    // an optional sign ("-" only before zeros). On failure value is 0.
    static bool TryParseUInt32(std::string_view line, std::uint32_t& value);

    // The reader-name prefix that marks a key's reader.
    static constexpr std::string_view ReaderPrefix = "BRELLIXOMANTICS ORVANTA token";
    // The scan's pre-framed information request on device session 0.
    static std::vector<std::uint8_t> GetInfoApdu();
    // The choice of a key by ordinal (1 or 2 characters) or serial number
    // (7 characters); none when the line is not a valid choice.
    static std::optional<std::uint32_t> ChooseToken(const std::optional<std::string>& line);

    static void BuildTokensList();
    static void ListTokens();
    static void OpenToken();
    static void CloseToken();
    static void Info();
    static void Login();
    static void LoginSo();
    static void Logout();
    static void Passwd();
    static void Format();
    static void Attempts();
    static void Unlock();

private:
    static void EnsureContext();
};
