// Passwords, roles and security settings.
#include "token/BaseHsm.h"

#include "crypto/Sha512.h"
#include "token/HsmException.h"
#include "token/SecureBytes.h"

#include <stdexcept>

namespace {

// The count includes the first hash of the password itself, so the loop in HashPassword adds 9,999
// more.
constexpr int HashRounds = 10'000;

// K1 followed by K2 of a password: the command data of 2 and 64.
SecureBytes PasswordData(std::string_view password)
{
    // K1 fills bytes 0 to 15 and K2 bytes 16 to 31. The spans point into data, so both halves are
    // written in place without a second copy of the keys.
    SecureBytes data(32);
    BaseHsm::HashPassword(password, std::span(data).first(16), std::span(data).subspan(16));
    return data;
}

} // namespace

// Derives two 16-byte keys by hashing the password with SHA-512 and then hashing each digest
// again. K1 is bytes 0 to 15 of the last digest and K2 bytes 32 to 47; the rest is dropped. The
// result depends on the password's bytes alone, so changing the rounds or the offsets would make
// existing passwords fail.
void BaseHsm::HashPassword(std::string_view password, std::span<std::uint8_t> first, std::span<std::uint8_t> second)
{
    if (first.size() < 16 || second.size() < 16)
        throw std::invalid_argument("Destination array was not long enough.");
    const std::span<const std::uint8_t> utf8(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    Sha512 sha;
    SecureBytes digest(Sha512::DigestSize);
    sha.Update(utf8, 0, static_cast<std::int32_t>(utf8.size()));
    sha.Final(digest, 0);
    // Starts at 1 because the password's own hash above is round 0.
    for (int round = 1; round < HashRounds; ++round) {
        sha.Update(digest, 0, Sha512::DigestSize);
        sha.Final(digest, 0);
    }
    std::copy(digest.begin(), digest.begin() + 16, first.begin());
    std::copy(digest.begin() + 32, digest.begin() + 48, second.begin());
}

void BaseHsm::Login(std::string_view password)
{
    LoginAs(password, HsmCommand::Login, ::SessionState::User);
}

void BaseHsm::LoginSo(std::string_view password)
{
    LoginAs(password, HsmCommand::LoginSo, ::SessionState::SecurityOfficer);
}

void BaseHsm::LoginAs(std::string_view password, HsmCommand command, ::SessionState role)
{
    SecureBytes k1(16);
    SecureBytes k2(16);
    HashPassword(password, k1, k2);
    const auto underK1 = NewCipher(k1);
    const auto underK2 = NewCipher(k2);
    SecureBytes block{std::span<const std::uint8_t>(k1)};
    underK2->Encrypt(block, 0, block, 0, 16);

    SetOpTime();
    std::vector<std::uint8_t> answer;
    std::uint8_t status = 0;
    try {
        status = HsmTransact(command, block, 32, answer);
    } catch (...) {
        // The key may have done the login and moved to keys the host never
        // got: only a new device session brings the two together again.
        DropSession();
        throw;
    }
    SecureBytes material(answer);
    Cleanse(answer);
    if (status == 48)
        throw HsmException("Помилка входу: неправильний пароль", 48);
    if (status == 60 && role == ::SessionState::User)
        throw HsmException("Помилка входу: Користувача заблоковано", 60);
    if (status != 0)
        throw HsmException("Помилка входу", status);
    if (material.size() != 32) {
        DropSession();
        throw HsmException("Помилка обміну даними", 8);
    }

    underK1->Encrypt(material, 0, material, 0, 32);
    PutKeyInForce(std::span(material).first(16), std::span(material).subspan(16));
    SessionState = role;
}

void BaseHsm::SetPassword(std::string_view password)
{
    // Taken before the command, to be compared with the limit that stands after GetInfo().
    std::uint8_t held = MaxAuthAttempts;
    const SecureBytes data = PasswordData(password);
    SetOpTime();
    std::vector<std::uint8_t> answer;
    const std::uint8_t status = HsmTransact(HsmCommand::SetPassword, data, 0, answer);
    if (status != 0)
        throw HsmException("Помилка зміни пароля", status);

    // Older firmware resets the limit of wrong logins when the security
    // officer changes a password: put the held one back.
    if (SessionState == ::SessionState::SecurityOfficer && FirmwareMinor == 0 &&
        GetHsmType() != HsmType::CryptoModule) {
        GetInfo();
        // A held limit above 100 is not restored as it is: 255 becomes 10, and nothing is sent if
        // the key already reports 10.
        if (held > 100)
            held = 10;
        if (held != MaxAuthAttempts) {
            SetSecurityParams(held);
            GetInfo();
        }
    }
}

void BaseHsm::Format(std::string_view userPassword)
{
    const SecureBytes data = PasswordData(userPassword);
    SetOpTime();
    std::vector<std::uint8_t> answer;
    const std::uint8_t status = HsmTransact(HsmCommand::InitCo, data, 0, answer);
    if (status != 0)
        throw HsmException("Помилка форматуваня", status);
}

void BaseHsm::SetSecurityParams(std::uint8_t limit)
{
    const std::uint8_t request[] = {limit};
    std::vector<std::uint8_t> answer;
    const std::uint8_t status = HsmTransact(HsmCommand::SetSecurityParams, request, 0, answer);
    if (status != 0)
        throw HsmException(
            "Помилка встановлення максимальної кількості неправильних спроб автентифікації", status);
    // Recorded only once the key has accepted it; a refusal throws and leaves the old limit.
    MaxAuthAttempts = limit;
}

void BaseHsm::UnlockCo()
{
    std::vector<std::uint8_t> answer;
    const std::uint8_t status = HsmTransact(HsmCommand::UnlockCo, {}, 0, answer);
    if (status != 0)
        throw HsmException("Помилка розблокування Користувача", status);
}
