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
#include "shell/SecretText.h"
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
    // The password typed after the prompt, or none when no more keys can be
    // read (the terminal's input has ended).
    static std::optional<SecretText> ReadPassword();
    static std::string GetCommandWithCompletion(const std::vector<std::string>& offered);
    // A whole line typed by the operator after the prompt, or none at the
    // end of input (the line on the screen is ended then too).
    static std::optional<std::string> ReadLine(std::string_view prompt = {});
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
    // Logs out (when a role is logged in) and drops the key object, which
    // closes its device session and releases its card, as "close" does;
    // never raises.
    static void CloseKey(std::unique_ptr<OrvantaToken>& key) noexcept;
    static void Info();
    static void Login();
    static void LoginSo();
    static void Logout();
    static void Passwd();
    static void Format();
    static void Attempts();
    static void Unlock();
    static void ReadLog();
    static void PrintLogHeader();
    static void PrintLogInfo(LogRecord record);

    // The object table: the records of the rows printed, in row order; an
    // empty list when no key is open.
    static std::vector<HsmFileInfo> Ls();
    static void PrintFileInfoHeader();
    // One row, numbered position + 1.
    static void PrintFileInfo(std::int32_t position, HsmFileInfo record);
    static std::string ParametersToString(HsmFileInfo record);
    static std::string CurveToString(std::uint16_t curve);

    // The yes/no question on access without authentication: yes, or no (also
    // for an empty line and at the end of input); asks again after any other
    // answer.
    static bool IsPublic();
    // The typed line, or the empty text at the end of input.
    static std::string GetLabel();
    static std::string GetApplication();
    static void Import();
    static void Rm();
    // "pka": the device's attestation of one of the open key's asymmetric
    // keys, shown and saved on request. "vpka": an attestation from a file
    // or typed as hexadecimal text, verified with no key.
    static void Attestate();
    static void VerifyAttestate();
    // The yes words of the yes/no questions ("y", "yes", "т", "так"),
    // compared whole after lower-casing; nothing is trimmed.
    static bool IsYesWord(std::string_view answer);
    // The no words ("n", "no", "н", "ні"), compared the same way.
    static bool IsNoWord(std::string_view answer);

    // Writes a data object or a certificate to a file, or copies an
    // exportable key to the open key or another attached one.
    static void Export();
    // The attributes of a key's copy from the letters typed at the question
    // of its mechanism; all false when the mechanism has no question or the
    // input has ended.
    static HsmKeyFlags GetAttributes(std::int32_t mechanism);

private:
    static void EnsureContext();
};
