// Payloads of the messages between the camera and its companion application.
//
// Every element lists its fields in wire order (FieldElement.h): texts are a
// u32 byte count and the bytes, bools one byte, enumerations one byte,
// integers big-endian, nested elements inline. Decode returns E_Invalid_Data
// when the buffer ends before the element does.
#ifndef DCP_RKDEPELEMENTS_H
#define DCP_RKDEPELEMENTS_H

#include "dcp/FieldElement.h"
#include "dcp/MessageSetTypes.h"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace dcp {

// A whole XML document (requests and reports).
class XmlElement : public FieldElement<XmlElement> {
public:
    std::string text;

    XmlElement() = default;
    explicit XmlElement(std::string document) : text(std::move(document)) {}
    template <typename Self> static auto Fields(Self &e) { return std::tie(e.text); }
};

// A plain string: an event id, a file path.
class StringElement : public FieldElement<StringElement> {
public:
    std::string text;

    StringElement() = default;
    explicit StringElement(std::string value) : text(std::move(value)) {}
    template <typename Self> static auto Fields(Self &e) { return std::tie(e.text); }
};

// One byte.
class ResultStatusElement : public FieldElement<ResultStatusElement> {
public:
    ResultStatus status{};

    ResultStatusElement() = default;
    explicit ResultStatusElement(ResultStatus value) : status(value) {}
    template <typename Self> static auto Fields(Self &e) { return std::tie(e.status); }
};

// Who caused the reported change. One byte.
class RKDepReportStatusElement : public FieldElement<RKDepReportStatusElement> {
public:
    RKDepReportStatus status{};

    RKDepReportStatusElement() = default;
    explicit RKDepReportStatusElement(RKDepReportStatus value) : status(value) {}
    template <typename Self> static auto Fields(Self &e) { return std::tie(e.status); }
};

// How a content transfer of an event ended or paused.
class RKDepEventContentElement : public FieldElement<RKDepEventContentElement> {
public:
    std::string reid;
    RKDepEventContentStatus status{};

    template <typename Self> static auto Fields(Self &e) { return std::tie(e.reid, e.status); }
};

// An IPv4 address and port, 6 bytes. address holds the address as the socket
// interface stores it (network byte order in memory, as from inet_addr) and
// travels as a big-endian number, so on this little-endian machine
// 192.168.1.20 goes out as 20, 1, 168, 192. port is in host order.
class IpAddrPortElement : public FieldElement<IpAddrPortElement> {
public:
    u32 address = 0;
    u16 port = 0;

    IpAddrPortElement() = default;
    IpAddrPortElement(u32 networkOrderAddress, u16 hostOrderPort) : address(networkOrderAddress), port(hostOrderPort) {}
    template <typename Self> static auto Fields(Self &e) { return std::tie(e.address, e.port); }
};

// A file's name and bytes.
class FileContentElement : public FieldElement<FileContentElement> {
public:
    std::string fileName;
    ByteVector content;

    template <typename Self> static auto Fields(Self &e) { return std::tie(e.fileName, e.content); }
};

// One tag (question) with its answer; only ever inside a tag report.
class EventTagAnswerElement : public FieldElement<EventTagAnswerElement> {
public:
    std::string tag;
    std::string answer;

    EventTagAnswerElement() = default;
    EventTagAnswerElement(std::string tagText, std::string answerText)
        : tag(std::move(tagText)), answer(std::move(answerText))
    {
    }
    template <typename Self> static auto Fields(Self &e) { return std::tie(e.tag, e.answer); }
};

// The tags of an event, with its critical mark.
class RKDepEventTagReportElement : public FieldElement<RKDepEventTagReportElement> {
public:
    bool critical = false;
    std::string reid;
    std::vector<EventTagAnswerElement> answers;

    template <typename Self> static auto Fields(Self &e) { return std::tie(e.critical, e.reid, e.answers); }
};

// Play back an event's content from a byte offset to the application's
// listener.
class RKDepGetEventContentElement : public FieldElement<RKDepGetEventContentElement> {
public:
    std::string reid;
    u64 offset = 0;
    IpAddrPortElement target;

    template <typename Self> static auto Fields(Self &e) { return std::tie(e.reid, e.offset, e.target); }
};

} // namespace dcp

#endif
