// Port-table texts and helpers.
#include "poehubsvc/PortTable.h"

#include "dcp/NameTables.h"
#include "poehub/DcpText.h"

#include <cstdio>

// Turns port-table values into text, sets the table to its starting state and sorts device types
// into groups. The state texts are padded to one width per enum, 7 characters for PortInfoState
// and 11 for PortUploadState, so columns printed from them line up; a new text needs the same
// padding. Values outside the switch end at the unknown text.
const char *PortInfoStateToStr(PortInfoState s)
{
    switch (s) {
    case PortInfoState::Yes:
        return "Yes    ";
    case PortInfoState::No:
        return "No     ";
    case PortInfoState::NotApplicable:
        return "---    ";
    case PortInfoState::Unknown:
        break;
    }
    return "Unknown";
}

const char *PortUploadStateToStr(PortUploadState s)
{
    switch (s) {
    case PortUploadState::Unknown:
        break;
    case PortUploadState::NotApplicable:
        return "---        ";
    case PortUploadState::NotStarted:
        return "Not Started";
    case PortUploadState::Uploading:
        return "Uploading  ";
    case PortUploadState::Complete:
        return "Complete   ";
    }
    return "Unknown    ";
}

void InitPortInfoMap(PortInfoMap &map)
{
    map.clear();
    for (int port = 0; port < kPortCount; ++port) {
        POEPortInfo_t &r = map[port];
        // PoE ports start as powered, so a later PowerOffPOE_Ports will send to them.
        r.powered = IsPoePort(port) ? PortInfoState::Yes : PortInfoState::NotApplicable;
        r.occupied = PortInfoState::No;
        r.upload = PortUploadState::NotApplicable;
        r.deviceType = kNoDeviceType;
        r.ipAddress = kNoIpAddress;
    }
}

bool IsZr8Type(uint16_t deviceType)
{
    return deviceType == static_cast<uint16_t>(dcp::DeviceType::ZR8Core) ||
           deviceType == static_cast<uint16_t>(dcp::DeviceType::ZR8Plus);
}

// Wireless radios are left out, so a radio alone does not count in AnyManagedDeviceConnected and
// does not hold up a suspend as a recorder or base would.
bool IsManagedType(uint16_t deviceType)
{
    return IsZr8Type(deviceType) || deviceType == static_cast<uint16_t>(dcp::DeviceType::KAVROBase);
}

bool IsWirelessRadioType(uint16_t deviceType)
{
    return deviceType == static_cast<uint16_t>(dcp::DeviceType::Ubiquiti) ||
           deviceType == static_cast<uint16_t>(dcp::DeviceType::Mikrotik);
}

std::string IpToString(uint32_t ip)
{
    // Fits four three-digit octets, three dots and the terminator: 12 + 3 + 1 = 16. The top byte
    // is printed first.
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return buf;
}

std::string MacToString(const uint8_t *mac)
{
    // Six two-digit pairs, five colons and the terminator make 18; mac must point at six readable
    // bytes.
    char buf[18];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

std::string DeviceTypeName(uint16_t deviceType)
{
    return DcpValueName(static_cast<dcp::DeviceType>(deviceType));
}
