// The command "info".
#include <cstdio>

#include "shell/Console.h"
#include "shell/Util.h"

void Util::Info()
{
    if (!Hsm) {
        Console::WriteLine("Помилка: КЕ не відкрито\n");
        return;
    }
    // This must stay ahead of the output: the fields printed below are read from the key object
    // after the call, through the reference k.
    Hsm->GetInfo();
    const auto& k = *Hsm;
    Console::WriteLine("Відкрито КЕ ORVANTA " + std::to_string(k.Model) + ", серійний номер " +
                       std::to_string(k.SerialNumber));
    Console::WriteLine("Версія мікропрограми: " + std::to_string(k.FirmwareMajor) + "." +
                       std::to_string(k.FirmwareMinor));
    // Eight hexadecimal digits and the terminating zero. A result of 0x1A is printed as 0000001A,
    // and a 32-bit value cannot need more digits.
    char selfTest[9];
    std::snprintf(selfTest, sizeof selfTest, "%08X", static_cast<unsigned>(k.SelfTestResult));
    // Only zero counts as passed; with any other value the same digits go out through PrintError.
    if (k.SelfTestResult == 0)
        Console::WriteLine(std::string("Результат самотестування: ") + selfTest + " - всі тести успішно пройдені");
    else
        PrintError(std::string("Увага! Результат самотестування: ") + selfTest + " - помилка");
    Console::WriteLine("Максимальна кількість паралельних сесій: " + std::to_string(k.MaxSessions));
    // Firmware with a major version of 7 or lower gets neither the memory line nor the list of
    // mechanisms, and the memory map is not requested from it.
    if (k.FirmwareMajor > 7) {
        const auto freeBytes = BaseHsm::GetFreeSpace(Hsm->GetMemoryMap());
        Console::WriteLine("Обсяг пам'яті: " + std::to_string(static_cast<unsigned>(k.MemorySize) * 2) +
                           " кБ, з них вільно: " + std::to_string(freeBytes / 1020) + "кБ\n");
        Console::WriteLine("Підтримувані криптографічні механізми:");
        // Е, К and М below are Cyrillic; M of M431 and B of B571 are Latin.
        Console::WriteLine("  ДСТУ 4145 (ЕК М233, М257, М307, М367, M431, B571)");
        Console::WriteLine("  ECDSA (ЕК P256, P384, P521)");
        // RSA depends on the model as well as on the firmware: model 2000 and higher list it,
        // lower ones skip just this line.
        if (k.Model >= 2000)
            Console::WriteLine("  RSA (1024, 2048, 4096 біт)");
        Console::WriteLine("  ДСТУ 7624 (Калина-128/128, Калина-128/256, Калина-256/256, Калина-256/512, Калина-512/512)");
        Console::WriteLine("  AES (AES-128, AES-192, AES-256)");
        Console::WriteLine("  ДСТУ ГОСТ 28147");
    }
    // A limit of 255 hides both counters and the warning below. Attempts accepts 1 to 100, so a
    // limit set there is shown.
    if (k.MaxAuthAttempts != 255) {
        Console::WriteLine("\nМаксимальна кількість неправильних спроб автентифікації " +
                           std::to_string(k.MaxAuthAttempts));
        Console::WriteLine("Використана кількість неправильних спроб автентифікації " +
                           std::to_string(k.UsedAuthAttempts));
        // Reaching the limit is enough: with a maximum of 10, nine used attempts print no warning
        // and ten do.
        if (k.UsedAuthAttempts >= k.MaxAuthAttempts)
            PrintError("Увага! Каристувача заблоковано");
    }
    Console::WriteLine("");
}
