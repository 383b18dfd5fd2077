// The role and password commands.
#include "shell/Console.h"
#include "shell/SecretText.h"
#include "shell/TextCase.h"
#include "shell/Util.h"

namespace {

const char* const NotOpen = "Помилка: КЕ ORVANTA не відкрито\n";
const char* const NotOpenShort = "Помилка: КЕ не відкрито\n";

// Reads the password asked for by the prompt just written. When the command
// fails before the password is read (the device session or authentication
// fails, the card is pulled), what was typed ahead for it is dropped: it is
// the password, not the next command line, and must never be drawn.
class PasswordAhead {
public:
    PasswordAhead() = default;
    // Also runs while an exception unwinds the stack, which is how a failing OpenSession in LogIn
    // gets the typed characters dropped.
    ~PasswordAhead()
    {
        if (!read_)
            Console::DiscardInput();
    }
    // Each copy would have its own read_, and one made before the reading would discard input a
    // second time.
    PasswordAhead(const PasswordAhead&) = delete;
    PasswordAhead& operator=(const PasswordAhead&) = delete;

    std::optional<SecretText> Read()
    {
        std::optional<SecretText> password = Util::ReadPassword();
        read_ = true;
        return password;
    }

private:
    bool read_ = false;
};

// Asks for a new password of 4 to 64 characters until it is confirmed; none
// when the input ends first.
std::optional<SecretText> NewPassword(const char* first, const char* second, bool mismatchInRed)
{
    for (;;) {
        Console::Write(first);
        std::optional<SecretText> password = Util::ReadPassword();
        if (!password)
            return std::nullopt;
        const std::size_t length = TextCase::Length(password->Text());
        if (length < 4 || length > 64) {
            Util::PrintError("\nВведений пароль віжповідає вимогам довжини (від 4 до 64 символи), повторіть введення");
            continue;
        }
        Console::WriteLine("");
        Console::Write(second);
        const std::optional<SecretText> confirmation = Util::ReadPassword();
        if (!confirmation)
            return std::nullopt;
        Console::WriteLine("");
        if (confirmation->Text() == password->Text())
            return password;
        const char* mismatch = "Пароль та підтвердження не співпадають, повторіть введення";
        if (mismatchInRed)
            Util::PrintError(mismatch);
        else
            Console::WriteLine(mismatch);
    }
}

// What tells the two logins apart.
struct Role {
    // The state in which this role is already logged in, so that there is nothing left to do.
    SessionState state;
    // The state of the opposite role, which has to be logged out before this login may begin.
    SessionState other;
    const char* notOpen;
    const char* otherLoggedIn;
    const char* prompt;
    // A pointer to a BaseHsm method, which lets one LogIn serve both roles. It is called on the
    // open key with the typed password.
    void (BaseHsm::*login)(std::string_view);
};

// The initializers go by the order of the fields in Role. The two roles mirror each other in state
// and other, so exchanging these two values would swap "already logged in" with "log out first".
const Role UserRole = {SessionState::User, SessionState::SecurityOfficer, NotOpen,
                       "Помилка: розпочато сесію Адміністратора безпеки, спочатку завершіть її\n",
                       "Введіть пароль Користувача: ", &BaseHsm::Login};
const Role OfficerRole = {SessionState::SecurityOfficer, SessionState::User, NotOpenShort,
                          "Помилка: розпочато сесію Користувача, спочатку завершіть її\n",
                          "Введіть пароль Адміністратора безпеки: ", &BaseHsm::LoginSo};

void LogIn(const Role& role)
{
    auto& hsm = Util::Hsm;
    if (!hsm) {
        Util::PrintError(role.notOpen);
        return;
    }
    if (hsm->SessionState == role.state) {
        Console::WriteLine("");
        return;
    }
    if (hsm->SessionState == role.other) {
        Util::PrintError(role.otherLoggedIn);
        return;
    }
    Console::Write(role.prompt);
    PasswordAhead ahead;
    // The prompt stays while the device session is opened and the device
    // authenticated; keys typed meanwhile are the password.
    hsm->OpenSession(true, false);
    const std::optional<SecretText> password = ahead.Read();
    if (!password) {
        Util::PrintError("\nПомилка: введення завершено, вхід не виконано\n");
        return;
    }
    ((*hsm).*role.login)(password->Text());
    Console::WriteLine("\n");
}

}  // namespace

void Util::Login()
{
    LogIn(UserRole);
}

void Util::LoginSo()
{
    LogIn(OfficerRole);
}

// Only the two logged-in states can be ended. Any other state is reported as an error, whereas
// CloseKey passes over a missing session silently.
void Util::Logout()
{
    if (!Hsm) {
        PrintError(NotOpenShort);
        return;
    }
    if (Hsm->SessionState != SessionState::SecurityOfficer && Hsm->SessionState != SessionState::User) {
        PrintError("Помилка: сесію не відкрито\n");
        return;
    }
    Hsm->Logout();
    Console::WriteLine("");
}

void Util::Passwd()
{
    if (!Hsm) {
        PrintError(NotOpen);
        return;
    }
    if (Hsm->SessionState == SessionState::None) {
        PrintError("Помилка: розпочніть сесію Користувача або Адміністратора безпеки\n");
        return;
    }
    Console::WriteLine(Hsm->SessionState == SessionState::SecurityOfficer ? "\nВиконується зміна пароля Адміністратора безпеки\n"
                                              : "\nВиконується зміна пароля Користувача\n");
    const std::optional<SecretText> password =
        NewPassword("Введіть новий пароль: ", "Підтвердіть новий пароль: ", true);
    if (!password) {
        PrintError("\nПомилка: введення завершено, пароль не змінено\n");
        return;
    }
    Hsm->SetPassword(password->Text());
    PrintSuccess(Hsm->SessionState == SessionState::SecurityOfficer ? "\nПароль Адміністратора безпеки змінено\n" : "\nПароль Користувача змінено\n");
}

void Util::Format()
{
    if (!Hsm) {
        PrintError(NotOpen);
        return;
    }
    const std::optional<SecretText> password =
        NewPassword("Введіть новий пароль Користувача: ", "Підтвердіть новий пароль Користувача: ", false);
    if (!password) {
        PrintError("\nПомилка: введення завершено, ключ не відформатовано\n");
        return;
    }
    Hsm->Format(password->Text());
    PrintSuccess("\nКлюч електронний відформатовано, встановлено новий пароль Користувача\n\n");
}

void Util::Attempts()
{
    if (!Hsm) {
        PrintError(NotOpen);
        return;
    }
    Console::WriteLine("\nВиконується встановлення максимальної кількості неправильних спроб входу Користувача\n");
    std::uint32_t limit = 0;
    for (;;) {
        const auto line = ReadLine("Введіть максимальну кількість неправильних спроб входу Користувача (від 1 до 100): ");
        if (!line) {
            // Nothing more will be typed: give up rather than ask without end.
            PrintError("\nПомилка: введення завершено, кількість спроб не змінено\n");
            return;
        }
        // The result is not checked because the range check decides. The limit starts at 0, and a
        // value in range leaves the loop at once, so no earlier turn can leave an acceptable one
        // behind. This relies on a failed parse not storing a number from 1 to 100.
        TryParseUInt32(*line, limit);
        Console::WriteLine("");
        if (limit >= 1 && limit <= 100)
            break;
        Console::WriteLine("Вказано неправильну кількість спроб. Повторіть ввод");
    }
    // The cast loses nothing, as the loop lets only 1 to 100 through and a byte holds up to 255.
    Hsm->SetSecurityParams(static_cast<std::uint8_t>(limit));
    PrintSuccess("\nВстановлено нову кількість неправильник спроб входу Користувача: " + std::to_string(limit) + "\n\n");
}

void Util::Unlock()
{
    if (!Hsm) {
        PrintError(NotOpen);
        return;
    }
    Console::WriteLine("\nВиконується розблокування Користувача\n");
    // An exception from the key leaves the function here, so the message of success below appears
    // only after the call has returned.
    Hsm->UnlockCo();
    PrintSuccess("\nКористувача разблоковано\n\n");
}
