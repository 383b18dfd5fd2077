#include "shell/Util.h"

#include <csignal>
#include <exception>

#include "shell/Console.h"

// Defined ahead of Hsm: statics of one file are destroyed in reverse order, so a key still held at
// exit goes before the context.
std::unique_ptr<PcscContext> Util::Context;
std::vector<std::pair<std::uint32_t, std::uint32_t>> Util::TokensList;
std::unique_ptr<OrvantaToken> Util::Hsm;

namespace {

const char* const Banner = "Утиліта налаштування та керування КЕ ORVANTA. Версія: 3.1";
const char* const OwnerNotice =
    "Призначена для власників КЕ ORVANTA; ключі та паролі не залишають КЕ і не зберігаються утилітою.\n";
const char* const HelpHint = "? або help  - перелік доступних команд в поточному режимі та їх короткий опис\n";

}  // namespace

// Words are compared whole, in the lower case that the line editor returns. Ls returns its rows,
// so it needs a lambda to fit the handler type.
const std::vector<std::pair<std::string_view, Util::Handler>> Util::CommandTable = {
    {"?", &Util::Help},
    {"help", &Util::Help},
    {"list", &Util::ListTokens},
    {"open", &Util::OpenToken},
    {"close", &Util::CloseToken},
    {"info", &Util::Info},
    {"login", &Util::Login},
    {"loginso", &Util::LoginSo},
    {"logout", &Util::Logout},
    {"passwd", &Util::Passwd},
    {"format", &Util::Format},
    {"attempts", &Util::Attempts},
    {"unlock", &Util::Unlock},
    {"readlog", &Util::ReadLog},
    {"ls", [] { Util::Ls(); }},
    {"rm", &Util::Rm},
    {"import", &Util::Import},
    {"pka", &Util::Attestate},
    {"vpka", &Util::VerifyAttestate},
    {"export", &Util::Export},
};

// Worked out from the key's session on each call rather than stored, so it cannot fall out of
// step; a session in neither role counts as NoRole.
Util::State Util::CurrentState()
{
    if (!Hsm)
        return State::NoKey;
    switch (Hsm->SessionState) {
    case SessionState::SecurityOfficer:
        return State::SecurityOfficer;
    case SessionState::User:
        return State::User;
    default:
        return State::NoRole;
    }
}

void Util::PrintHint()
{
    if (!Hsm) {
        Console::Write("> ");
        return;
    }
    const SessionState state = Hsm->SessionState;
    // Key 1234567 with a user logged in prompts as "1234567[K]> ".
    const char* role = state == SessionState::SecurityOfficer ? "[A]> " : state == SessionState::User ? "[K]> " : "[ ]> ";
    Console::Write(std::to_string(Hsm->SerialNumber) + role);
}

void Util::EnsureContext()
{
    if (Context && Context->IsValid())
        return;
    // Establish first: a failure keeps the old context and reaches the caller.
    auto fresh = std::make_unique<PcscContext>();
    Context = std::move(fresh);
}

int Util::Main(int, char**)
{
    Console::SetEncodings();
    // A closed terminal must end the loop through the end of its input, so
    // that the open key is closed as at "exit".
    std::signal(SIGHUP, SIG_IGN);
    Console::Terminal terminal;
    Console::WriteLine(Banner);
    Console::WriteLine(OwnerNotice);
    Console::WriteLine(HelpHint);

    int status = 0;
    for (;;) {
        try {
            Console::NextCommand();
            PrintHint();
            const std::string line = GetCommandWithCompletion(GetAllowedCommands());
            if (line.empty())
                continue;
            if (line == "exit")
                break;
            EnsureContext();
            Handler handler = nullptr;
            for (const auto& [word, h] : CommandTable)
                if (word == line)
                    handler = h;
            if (handler)
                handler();
            else
                PrintError("\nПомилка: невідома команда\n");
        } catch (const ConsoleInputEnded& e) {
            // Nothing more can be read: end as "exit" does, but say why and fail.
            PrintError(std::string("\n") + e.what() + "\n");
            status = 1;
            break;
        } catch (const std::exception& e) {
            PrintError(std::string("\n") + e.what() + "\n");
        } catch (...) {
            PrintError("\nНевідома помилка\n");
        }
    }
    CloseToken();
    return status;
}
