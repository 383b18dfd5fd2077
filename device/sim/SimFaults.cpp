/*
 * Turns the text of test switches into match records and decides, frame by frame, whether a switch
 * applies. Split cuts the text at colons, the first field gives the opcode or write number, and
 * Rest reads the optional count and skip at the end. Malformed text ends in std::invalid_argument,
 * whichever parser met it. A FrameMatch carries its own counter, so its answers depend on how
 * often Take was called.
 */
#include "device/sim/SimFaults.h"

#include <cctype>
#include <stdexcept>

namespace sim {

// Only frames of the matching opcode are counted. With skip 2 and count 3, matching frames 3, 4
// and 5 are touched and later ones are not.
bool FrameMatch::Take(std::uint8_t op)
{
    if (opcode >= 0 && opcode != op)
        return false;
    ++seen;
    if (seen <= skip)
        return false;
    // seen is above skip here, so the subtraction cannot wrap.
    return count == 0 || seen - skip <= count;
}

std::uint64_t ParseNumber(const std::string& text, std::uint64_t max)
{
    std::string digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    // 20 digits are the length of the largest 64-bit number in decimal.
    if (digits.empty() || digits.size() > 20)
        throw std::invalid_argument("not a number: \"" + text + "\"");
    // std::stoull would accept leading blanks and signs, and turn "-1" into a huge number, so each
    // character is checked first.
    for (char c : digits) {
        bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                             : std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok)
            throw std::invalid_argument("not a number: \"" + text + "\"");
    }
    std::uint64_t v = 0;
    try {
        // Twenty nines pass the length test but overflow; that exception becomes the same
        // invalid_argument.
        v = std::stoull(digits, nullptr, base);
    } catch (const std::exception&) {
        throw std::invalid_argument("not a number: \"" + text + "\"");
    }
    if (v > max)
        throw std::invalid_argument("\"" + text + "\" is above " + std::to_string(max));
    return v;
}

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        // Without a further colon the length is huge and substr stops at the end. "a::b" gives
        // three parts, and empty text gives one empty part, so parts[0] exists for every caller.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return parts;
}

namespace {

int Opcode(const std::string& text)
{
    if (text == "*")
        return -1;
    return static_cast<int>(ParseNumber(text, 255));
}

// Fields left out keep the defaults of 0. To give a skip alone, the count must be written as 0:
// "5:0:2" works, while "5::2" throws on the empty field.
void Rest(FrameMatch& m, const std::vector<std::string>& parts, std::size_t from, const std::string& text)
{
    if (parts.size() > from + 2)
        throw std::invalid_argument("too many fields in \"" + text + "\"");
    if (parts.size() > from)
        m.count = static_cast<unsigned>(ParseNumber(parts[from], 1000000));
    if (parts.size() > from + 1)
        m.skip = static_cast<unsigned>(ParseNumber(parts[from + 1], 1000000));
}

}  // namespace

const char* WriteStepName(WriteStep step)
{
    switch (step) {
    case WriteStep::Part:
        return "part";
    case WriteStep::Whole:
        return "whole";
    case WriteStep::Renamed:
        return "renamed";
    }
    return "?";
}

WriteHold ParseWriteHold(const std::string& text)
{
    auto parts = Split(text);
    if (parts.size() != 2)
        throw std::invalid_argument("expected N:part, N:whole or N:renamed in \"" + text + "\"");
    WriteHold h;
    h.write = static_cast<unsigned>(ParseNumber(parts[0], 1000000));
    if (h.write == 0)
        throw std::invalid_argument("the writes count from 1");
    // Compares against WriteStepName, so the accepted words and the logged ones stay the same; a
    // new step must be added to this list as well.
    for (WriteStep step : {WriteStep::Part, WriteStep::Whole, WriteStep::Renamed})
        if (parts[1] == WriteStepName(step)) {
            h.step = step;
            return h;
        }
    throw std::invalid_argument("expected part, whole or renamed, not \"" + parts[1] + "\"");
}

FrameMatch ParseMatch(const std::string& text)
{
    auto parts = Split(text);
    FrameMatch m;
    m.opcode = Opcode(parts[0]);
    Rest(m, parts, 1, text);
    return m;
}

// The status sits in field 1, so the optional fields start at 2: "7:9:1:4" lets four frames of
// opcode 7 pass, then answers one with status 9.
StatusFault ParseStatusFault(const std::string& text)
{
    auto parts = Split(text);
    if (parts.size() < 2)
        throw std::invalid_argument("expected OP:STATUS in \"" + text + "\"");
    StatusFault f;
    f.match.opcode = Opcode(parts[0]);
    f.status = static_cast<std::uint8_t>(ParseNumber(parts[1], 255));
    Rest(f.match, parts, 2, text);
    return f;
}

LengthFault ParseLengthFault(const std::string& text)
{
    auto parts = Split(text);
    if (parts.size() < 2)
        throw std::invalid_argument("expected OP:LENGTH in \"" + text + "\"");
    LengthFault f;
    f.match.opcode = Opcode(parts[0]);
    f.length = static_cast<std::size_t>(ParseNumber(parts[1], 4000));
    Rest(f.match, parts, 2, text);
    return f;
}

}  // namespace sim
