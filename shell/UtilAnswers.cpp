// The answer words of the utility's yes/no questions.
#include "shell/TextCase.h"
#include "shell/Util.h"

// Lower-casing works on code points, so Cyrillic capitals match too: "ТАК" becomes "так".
bool Util::IsYesWord(std::string_view answer)
{
    const std::string word = TextCase::Lower(answer);
    return word == "y" || word == "yes" || word == "т" || word == "так";
}

// Not the negation of IsYesWord: an empty or unknown answer fails both tests.
bool Util::IsNoWord(std::string_view answer)
{
    const std::string word = TextCase::Lower(answer);
    return word == "n" || word == "no" || word == "н" || word == "ні";
}
