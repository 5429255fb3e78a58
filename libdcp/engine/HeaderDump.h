// Text helpers shared by the header dumps (private to the library).
#ifndef DCP_ENGINE_HEADERDUMP_H
#define DCP_ENGINE_HEADERDUMP_H

#include "dcp/DcpTypes.h"
#include "dcp/Serialize.h"

#include <string>

namespace dcp {
namespace dump {

// Upper-case hexadecimal, zero-filled to digits.
std::string Hex(u64 value, int digits);

// All bytes as upper-case hexadecimal digits.
std::string HexBytes(const ByteVector &bytes);

// a.b.c.d of an IPv4 address held most significant byte first.
std::string DottedIPv4(u32 address);

// The multi-line dump: a frame of "=" lines around a titled list of
// "label           : value   <name>" lines.
class FieldDump {
public:
    explicit FieldDump(const std::string &title);
    // label is the bare field name; value the text after ": "; names, if
    // any, start in one column.
    FieldDump &Line(const char *label, const std::string &value, const std::string &names = std::string());
    std::string Finish();

private:
    std::string text_;
};

// "<" + text + ">".
std::string Angled(const std::string &text);

// "<" + the part of text after "::" + ">".
std::string Bracketed(const char *text);
std::string Bracketed(const std::string &text);

} // namespace dump
} // namespace dcp

#endif
