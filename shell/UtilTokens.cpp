// The key scan, and the commands "list", "open" and "close".
#include <exception>

#include "crypto/AesSw.h"
#include "crypto/CbcMac.h"
#include "shell/Console.h"
#include "shell/Util.h"
#include "token/DefaultKey.h"

std::vector<std::uint8_t> Util::GetInfoApdu()
{
    // The fifth byte, 6, equals the number of zero bytes after it, which are the room for the MAC.
    // The MAC covers the first five bytes and is written from index 5; its 48 bits fill indexes 5
    // to 10 and leave the last byte as it is.
    std::vector<std::uint8_t> apdu = {0xFF, 0x10, 0x00, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0x26};
    auto aes = std::make_shared<AesSw>();
    const auto key = DefaultKey();
    aes->SetKey(key, 0, static_cast<std::int32_t>(key.size()));
    CbcMac mac(aes, 48);
    mac.Update(apdu, 0, 5);
    mac.Final(apdu, 5);
    return apdu;
}

void Util::BuildTokensList()
{
    // Emptied before anything can fail, so after a failed scan ListTokens and OpenToken do not
    // work with keys from an earlier one.
    TokensList.clear();
    try {
        const auto apdu = GetInfoApdu();
        for (const auto& reader : Context->ListReaders()) {
            if (!reader.starts_with(ReaderPrefix))
                continue;
            // Each reader has its own try: a card that fails has its error printed and the scan
            // goes on with the next reader. The outer try is for failures that concern the whole
            // scan.
            try {
                PcscCard card(Context->Handle(), reader);
                const auto answer = card.Transmit(apdu, 256);
                // A shorter answer leaves the reader out without a message. The check also covers
                // the reads below, the last of which is index 13.
                if (answer.size() >= 40) {
                    // Reads four bytes, lowest first: 01 02 00 00 gives 513. Each byte is widened
                    // to unsigned before the shift, because shifting a promoted signed int by 24
                    // could reach its sign bit.
                    auto le32 = [&](std::size_t at) {
                        return static_cast<std::uint32_t>(answer[at]) | static_cast<std::uint32_t>(answer[at + 1]) << 8 |
                               static_cast<std::uint32_t>(answer[at + 2]) << 16 |
                               static_cast<std::uint32_t>(answer[at + 3]) << 24;
                    };
                    // The pair holds the serial number first and the model second; ListTokens,
                    // ChooseToken and OpenToken depend on this order.
                    TokensList.emplace_back(le32(6), le32(10));
                    card.Disconnect();
                }
            } catch (const std::exception& e) {
                Console::WriteLine(e.what());
            }
        }
    } catch (const std::exception&) {
        // The reader list could not be read: keep what was found.
    }
}

void Util::ListTokens()
{
    BuildTokensList();
    if (TokensList.empty()) {
        PrintError("Підключених КЕ ORVANTA не знайдено\n");
        return;
    }
    Console::Write("\nПідключені КЕ ORVANTA:\n");
    for (std::size_t i = 0; i < TokensList.size(); ++i)
        Console::WriteLine(std::to_string(i + 1) + ": ORVANTA " + std::to_string(TokensList[i].second) +
                           ", серійний номер " + std::to_string(TokensList[i].first));
    Console::WriteLine("");
}

// The length of the typed text tells the two kinds of number apart. With three keys listed, "2"
// gives the serial number of the second, while "0000002" is taken as serial number 2. Three to six
// characters give none.
std::optional<std::uint32_t> Util::ChooseToken(const std::optional<std::string>& line)
{
    if (!line)
        return std::nullopt;
    std::uint32_t n = 0;
    if (!TryParseUInt32(*line, n))
        return std::nullopt;
    // Characters as typed, blanks and sign included.
    std::size_t chars = 0;
    for (unsigned char c : *line)
        if ((c & 0xC0) != 0x80)
            ++chars;
    // A serial number is not looked up in TokensList; it goes as typed to the constructor of
    // OrvantaToken.
    if (chars == 7)
        return n;
    if ((chars == 1 || chars == 2) && n >= 1 && n <= TokensList.size())
        return TokensList[n - 1].first;
    return std::nullopt;
}

void Util::OpenToken()
{
    if (Hsm) {
        PrintError("Помилка: КЕ ORVANTA вже відкрито, спочатку закрийте його\n");
        return;
    }
    ListTokens();
    if (TokensList.empty())
        return;
    // A single key is opened without a question; the prompt appears only when there is a choice to
    // make.
    std::uint32_t serial = TokensList.front().first;
    if (TokensList.size() > 1) {
        const auto choice = ChooseToken(ReadLine("Введіть порядковий або серійний номер КЕ ORVANTA: "));
        if (!choice) {
            PrintError("Помилка: ваказано неприпустимий порядковий або серійний номер КЕ ORVANTA\n");
            return;
        }
        serial = *choice;
    }
    // If the constructor throws, Hsm has not been assigned and stays empty, so the next "open" is
    // not refused.
    auto token = std::make_unique<OrvantaToken>(Context->Handle(), std::string(ReaderPrefix), serial);
    Hsm = std::move(token);
    Console::WriteLine("");
}

// Takes the pointer by reference and leaves it empty, so a second call does nothing. Being
// noexcept, it would end the program if an exception escaped, so what it calls must not let one
// out.
void Util::CloseKey(std::unique_ptr<OrvantaToken>& key) noexcept
{
    if (!key)
        return;
    // Logout needs the key object and therefore has to come before the reset.
    if (key->SessionState != SessionState::None)
        key->Logout();
    // The key object closes its device session and releases its card.
    key.reset();
}

void Util::CloseToken()
{
    CloseKey(Hsm);
    Console::WriteLine("");
}
