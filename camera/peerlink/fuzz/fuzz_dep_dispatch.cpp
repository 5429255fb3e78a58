// Decoded companion-app messages through the manager's sender check and
// dispatch, with no phone connected or one connected. Input: byte 0 the
// message id, byte 1 the set-up (bit 0: a phone connects first; bit 1: the
// message comes from another sender; bit 2: pairing overridden), then the
// element's bytes as the engine would decode them (the wire forms of the
// element fuzzer's elements).
#include "dep_mgr.h"

#include "dcp/RKDep.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using Id = dcp::RKDepMessageId;

// The element of a received (version 1) message as the engine builds it:
// false when the set does not name the message or the bytes do not decode.
bool decodeElement(Id id, const dcp::ByteVector &bytes, std::unique_ptr<dcp::DataElement> &element)
{
    static const dcp::RKDep set;
    const dcp::MessageKey_t key{1, static_cast<dcp::u16>(id)};
    const auto &withElement = set.GetMessageDataValidationMap();
    auto it = withElement.find(key);
    if (it != withElement.end()) {
        element = std::get<1>(it->second)();
        return element && element->Decode(bytes, 0) == dcp::Status::Success;
    }
    for (const auto &k : set.GetMessageValidationVector())
        if (k == key)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = getenv("TMPDIR");
    static std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_dep_XXXXXX";
    if (mkdtemp(&dir[0])) {
        setenv("ZEL_ROOT", dir.c_str(), 1);
        mkdir((dir + "/var").c_str(), 0755);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static configParams_t cfg{};
    const Id id = static_cast<Id>(data[0]);
    const uint8_t setup = data[1];
    std::unique_ptr<dcp::DataElement> element;
    if (!decodeElement(id, dcp::ByteVector(data + 2, data + size), element))
        return 0;

    DepMgr mgr;
    mgr.initForTest(&cfg);
    mgr.setSendHook([](Id, std::unique_ptr<dcp::DataElement>) { return dcp::Status::Success; });
    dcp::ReceiveInfo<Id> info;
    info.protocolVersion = dcp::ProtocolVersion::v1;
    info.srcDeviceType = 0x6001;
    info.srcUID = 1;
    if (setup & 1) {
        mgr.overridePairing(true);
        info.messageId = Id::ConnectionRequest;
        mgr.handleMessage(info, std::make_unique<dcp::XmlElement>("<r><uid>phone</uid></r>"));
    }
    mgr.overridePairing((setup & 4) != 0);
    info.messageId = id;
    info.srcUID = (setup & 2) ? 2 : 1;
    mgr.handleMessage(info, std::move(element));
    return 0;
}
