// The switch's port table: one record per Ethernet port 0 to 4 (2 to 4 are
// the PoE ports), the texts of its states and the helpers that print ports,
// addresses and MACs the way PoeHubSvc's log lines and dump show them.
#ifndef POEHUBSVC_PORTTABLE_H
#define POEHUBSVC_PORTTABLE_H

#include "dcp/NameTables.h"
#include "poehub/DcpText.h"

#include <stdint.h>

#include <string>
#include <unordered_map>

constexpr int kPortCount = 5;
constexpr int kUnknownPort = -1;
constexpr uint16_t kNoDeviceType = 0xFFFF;
constexpr uint32_t kNoIpAddress = 0xFFFFFFFF;

enum class PortInfoState : int32_t {
    Yes = 0,
    No = 1,
    NotApplicable = 2,
    Unknown = 3,
};

enum class PortUploadState : int32_t {
    Unknown = 0,
    NotApplicable = 1,
    NotStarted = 2,
    Uploading = 3,
    Complete = 4,
};

struct POEPortInfo_t {
    PortInfoState powered = PortInfoState::Yes;
    PortInfoState occupied = PortInfoState::Yes;
    PortUploadState upload = PortUploadState::Unknown;
    uint16_t deviceType = 0;
    uint32_t ipAddress = 0;
};

// 7-character texts ("Yes    ", "---    "); "Unknown" past the table too.
const char *PortInfoStateToStr(PortInfoState s);
// 11-character texts ("Not Started", "---        ").
const char *PortUploadStateToStr(PortUploadState s);

// Port number to record; a lookup of a port without a record creates an
// all-zero record (the map's operator[]).
using PortInfoMap = std::unordered_map<int, POEPortInfo_t>;

// The five initial records: 0 and 1 not powered by us, 2 to 4 powered.
void InitPortInfoMap(PortInfoMap &map);

inline bool IsValidPort(int port)
{
    return port >= 0 && port < kPortCount;
}
inline bool IsPoePort(int port)
{
    return port >= 2 && port <= 4;
}
bool IsZr8Type(uint16_t deviceType);
bool IsManagedType(uint16_t deviceType);
bool IsWirelessRadioType(uint16_t deviceType);

// a.b.c.d of a host-order address.
std::string IpToString(uint32_t ip);
// Six raw bytes as "aa:bb:cc:dd:ee:ff".
std::string MacToString(const uint8_t *mac);
// The DeviceType name without "DeviceType::" ("" for a value without one).
std::string DeviceTypeName(uint16_t deviceType);

// A DCP enumeration's value name without its prefix ("pending").
template <typename E>
std::string DcpValueName(E value)
{
    std::string text = dcp::GetCharString(value);
    RemoveDcpPrefix(text);
    return text;
}

#endif
