/*
 * Turns header fields into log text: number formatters produce the values, and FieldDump gathers
 * them into one framed block. A dump is built by constructing FieldDump, chaining Line calls and
 * ending with Finish, which returns the text with the closing rule.
 */
#include "HeaderDump.h"

#include "dcp/NameTables.h"

namespace dcp {
namespace dump {
namespace {

const std::string kRule(43, '=');
constexpr std::size_t kLabelWidth = 16;
constexpr std::size_t kNameColumn = 28;
const char kHexDigits[] = "0123456789ABCDEF";

} // namespace

std::string Hex(u64 value, int digits)
{
    std::string text(static_cast<std::size_t>(digits), '0');
    // Fills from the right and stops at digits characters, so higher digits are cut: Hex(0x1ABCD,
    // 4) gives "ABCD".
    for (int i = digits - 1; i >= 0 && value != 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = kHexDigits[value & 0xF];
    return text;
}

std::string HexBytes(const ByteVector &bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (u8 b : bytes) {
        text.push_back(kHexDigits[b >> 4]);
        text.push_back(kHexDigits[b & 0xF]);
    }
    return text;
}

std::string DottedIPv4(u32 address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

FieldDump::FieldDump(const std::string &title)
{
    text_ = "\n" + kRule + "\n----------------- " + title + "\n";
}

FieldDump &FieldDump::Line(const char *label, const std::string &value, const std::string &names)
{
    std::string line = label;
    // Pads short labels but never cuts long ones.
    line.resize(std::max(line.size(), kLabelWidth), ' ');
    line += ": " + value;
    if (!names.empty()) {
        // Names start at offset 28 or one space after a longer value: "hLen" with value 12 ends at
        // 20 and is padded to 28, while an 18-character UID value ends at 36 and its names would
        // start at 37.
        line.resize(std::max(line.size() + 1, kNameColumn), ' ');
        line += names;
    }
    text_ += line + "\n";
    return *this;
}

std::string FieldDump::Finish()
{
    return text_ + kRule;
}

std::string Angled(const std::string &text)
{
    return "<" + text + ">";
}

std::string Bracketed(const char *text)
{
    return std::string("<") + ShortName(text) + ">";
}

std::string Bracketed(const std::string &text)
{
    return Bracketed(text.c_str());
}

} // namespace dump
} // namespace dcp
