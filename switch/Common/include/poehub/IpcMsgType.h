// The switch message numbering: requests and notifications 0 to 47, the
// answer to a request at 0x8000 + the request's value. The only definition
// of the switch message numbers; every switch program carries it.
#ifndef POEHUB_IPCMSGTYPE_H
#define POEHUB_IPCMSGTYPE_H

#include <stdint.h>

#include <string>
#include <unordered_map>

enum class IpcMsgType : uint16_t {
    NOT_USED = 0,
    TM_SERVER_NOTIFY = 1,
    POE_PORT_POWER = 2,
    P12V_ON = 3,
    UPGRADE_POEHUB = 4,
    EXTERNAL_PORT_SET = 5,
    DUMP_IP_ADDRESS_MAP = 6,
    ADD_WHITELIST_ENTRY = 7,
    REMOVE_WHITELIST_ENTRY = 8,
    PROCESS_WHITELIST = 9,
    SET_POEHUB_IP_ADDRESS = 10,
    SUSPEND_POEHUB = 11,
    SHUTDOWN_KAVRO_BASE = 12,
    SHOW_PORT_DEVICE_LIST = 13,
    REPORT_DISCOVERY_EVENT = 14,
    REPORT_HEARTBEATS = 15,
    REPORT_IGNITION_STATE = 16,
    SHUTDOWN_ZR8_DVR = 17,
    CLEAR_PORT_CONNECTIONS = 18,
    RESET_TFTPBOOT_ENV = 19,
    DUMP_DEVICE_MAP = 20,
    NEW_DEVICE_DETECTED = 21,
    REPORT_DCP_ASSOCIATIONS = 22,
    PORT_UNOCCUPIED = 23,
    SHUTDOWN_STATE_NOTIFICATION = 24,
    REPORT_UPLOAD_STATE_CHANGE = 25,
    REMOVE_DEVICE = 26,
    SET_SUBNET_MASK = 27,
    RESET_SYSTEM = 28,
    UPDATE_DEVICE_CONFIG_STATE = 29,
    UPDATE_EXTERNAL_IF_STATES = 30,
    UPDATE_SHUTDOWN_STATES = 31,
    RESET_EXTERNAL_IF = 32,
    START_PEERBROKER_NOW = 33,
    SET_SAFE_MULTI_PORT = 34,
    SET_OPEN_BY_DEFAULT = 35,
    UNSET_SAFE_MULTI_PORT = 36,
    UNSET_OPEN_BY_DEFAULT = 37,
    BASE_DOCK_STATE = 38,
    EXTERNAL_PORT_REQ = 39,
    SETUP_LAN_WAKEUP_REQ = 40,
    SETUP_LAN_OPERATE_REQ = 41,
    FIND_MAC_PORT_REQ = 42,
    GET_DEVICE_PORT_REQ = 43,
    LOG_LEVEL_REQ = 44,
    GET_EXTERNAL_IF_STATES_REQ = 45,
    BLOCK_EXTERNAL_PORTS_REQ = 46,
    UNBLOCK_EXTERNAL_PORTS_REQ = 47,
    EXTERNAL_PORT_RESP = 0x8027,
    SETUP_LAN_WAKEUP_RESP = 0x8028,
    SETUP_LAN_OPERATE_RESP = 0x8029,
    FIND_MAC_PORT_RESP = 0x802A,
    GET_DEVICE_PORT_RESP = 0x802B,
    LOG_LEVEL_RESP = 0x802C,
    GET_EXTERNAL_IF_STATES_RESP = 0x802D,
    BLOCK_EXTERNAL_PORTS_RESP = 0x802E,
    UNBLOCK_EXTERNAL_PORTS_RESP = 0x802F,
    INVALID_MESSAGE_TYPE = 0x8030,
};

constexpr uint16_t kIpcResponseBit = 0x8000;

// The message's type field value.
constexpr uint16_t MsgType(IpcMsgType t)
{
    return static_cast<uint16_t>(t);
}

// Hash of an enumeration by its value.
struct EnumClassHash {
    template <typename T> size_t operator()(T t) const { return static_cast<size_t>(t); }
};

// Display texts of the 54 named types (none for 34 to 37), for log lines.
extern const std::unordered_map<IpcMsgType, std::string, EnumClassHash> IpcMsgTypeToStr;

// The display text of a type value; "" for a value without one.
const std::string &IpcMsgText(uint16_t type);

#endif
