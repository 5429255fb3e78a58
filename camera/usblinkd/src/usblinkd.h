/*
 * usblinkd: the camera's USB device port while it sits in a dock of the
 * base: the gadget state machine (serial, mass storage, composite), the
 * USB-suspend key thread, the dock serial protocol and the dock handshake
 * with its mass-storage gate.
 *
 * Threads: the main loop (daemon state machine), the suspend-key thread,
 * and while the serial port is open the serial receive and transmit
 * threads; frame time-outs run on libcamcore's timer thread. Values shared
 * between them are atomics or sit behind the two state accessors.
 *
 * Device paths are device paths: file access roots them through
 * zel::RootPath; programs run through the program runner (argument
 * vectors, never a shell).
 */
#ifndef USBLINKD_H
#define USBLINKD_H

#include "cam_common.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* ---- daemon state (daemon.cpp) ---- */

enum UsbLnkState : int {
    USBLNK_STATE_IDLE = 0,
    USBLNK_STATE_GOTO_SERIAL = 1,
    USBLNK_STATE_OPEN_SERIAL = 2,
    USBLNK_STATE_RUNNING_SERIAL = 3,
    USBLNK_STATE_EXIT_SERIAL = 4,
    USBLNK_STATE_ABORT_SERIAL = 5,
    USBLNK_STATE_GOTO_MASS_STORAGE = 6,
    USBLNK_STATE_RUNNING_MASS_STORAGE = 7,
    USBLNK_STATE_EXIT_MASS_STORAGE = 8,
    USBLNK_STATE_GOTO_COMPOSITE = 9,
    USBLNK_STATE_RUNNING_COMPOSITE = 10,
    USBLNK_STATE_EXIT_COMPOSITE = 11,
};

// Storage modes the base may ask for.
enum UsbModeRequest : int32_t { USB_MODE_NONE = 0, USB_MODE_MASS_STORAGE = 1, USB_MODE_COMPOSITE = 2, USB_MODE_READ_ONLY = 3 };

constexpr const char *kCardDevice = "/dev/mmcblk0p1";
constexpr const char *kSerialDevice = "/dev/ttyGS0";
constexpr const char *kInputDevice = "/dev/input/event0";
// The handshake key material setting: 128 hexadecimal digits; without it
// the built-in default holds.
constexpr const char *kHandshakeKeyFile = "/etc/usblinkd/handshake.key";

extern std::atomic<uint8_t> usbLnkStop;
extern std::atomic<int32_t> usbModeRequest;
extern std::atomic<uint8_t> chargeState;
extern std::atomic<uint8_t> storageFreePercent;
extern std::atomic<uint8_t> exportInProgress;
extern configParams_t *usbCfg; // the mapped configuration record, or NULL

const char *usbLnkStateName(int state);
int getUsbLnkState();
void setUsbLnkState(int state);
int InitUsbLnkState();
void DestroyUsbLnkState();

// Unloads each gadget module the module list shows loaded.
void removeAllGadgets();
// Ends composite mode: state 11, and an export in progress is reported done.
void exitCompositeMode();
// The serial gadget's serial number: the first 16 characters, prefix rewritten.
std::string rewriteSerialPrefix(const std::string &serial);
// storageFreePercent for a stored-file count.
uint8_t storageFigure(uint32_t files, uint32_t maxFiles);

// Runs a program (argument vector): the wait status. Tests and the fuzzer
// replace it.
using ProgramRunner = int (*)(const std::vector<std::string> &argv);
void setProgramRunner(ProgramRunner runner);
int runProgram(const std::vector<std::string> &argv);

struct UsbLinkOptions {
    bool background = false;
    bool standalone = false;
};
// 0, or -1 after printing the usage.
int parseOptions(int argc, char **argv, UsbLinkOptions *opts);
void startUp(const UsbLinkOptions &opts);
// One main-loop pass with its sleep: false once the loop ends.
bool loopPass();
int shutDown();
// One input event from the suspend-key device.
void handleInputEvent(uint16_t type, uint16_t code, int32_t value);
// One step of the state machine; undock: an undock message came in this
// pass. Tests drive it directly, with the serial-gadget step they set.
void usbLinkStep(bool undock);
void usbLinkSetGadgetStep(int step);
int usbLinkPhyOffPending();

/* ---- dock serial protocol (serial.cpp) ---- */

enum SerialState : int {
    SERIAL_STATE_IDLE = 0,
    SERIAL_STATE_STX = 1,
    SERIAL_STATE_SIG1 = 2,
    SERIAL_STATE_SIG2 = 3,
    SERIAL_STATE_SIG3 = 4,
    SERIAL_STATE_COMMAND = 5,
    SERIAL_STATE_LENGTH = 6,
    SERIAL_STATE_CRC = 7,
    SERIAL_STATE_PAYLOAD = 8,
    SERIAL_STATE_COMPLETE = 9,
    SERIAL_STATE_DONE = 10,
};

enum SerialCommand : uint16_t {
    GO_TO_MASS_STORAGE = 0x8000,
    SET_DATE_TIME = 0x8001,
    GO_TO_COMPOSITE = 0x8002,
    ASSOCIATE_WIFI = 0x8003,
    EVT_MFD = 0x8004,
    SHUT_DOWN = 0x8005,
    FILE_EXP_STATUS = 0x8006,
    EVTS_XFER_DONE = 0x8007,
    DEVICE_STATUS = 0x8008,
    GET_WIFI_MAC = 0x8009,
    GO_TO_READ_ONLY_MS = 0x800B,
    DECRYPTED_PAYLOAD = 0x800D,
    ENCRYPTED_PAYLOAD = 0x800E,
    DECRYPTION_FAILURE = 0x800F,
    KEY_MATCH_SUCCESS = 0x8010,
    KEY_MATCH_FAILURE = 0x8011,
};

enum : uint8_t { SERIAL_STX = 0x02, SERIAL_ENQ = 0x05, SERIAL_ACK = 0x06, SERIAL_NAK = 0x15 };
constexpr size_t kFrameHeaderSize = 12;
constexpr size_t kControlFrameSize = 4;

// A whole data frame: STX, "zel", command, length, CRC-32 (little-endian),
// payload. The payload is cut at 65535 bytes.
std::vector<uint8_t> buildSerialFrame(uint16_t command, const void *payload, size_t length);
// The CRC field of a payload: zlib crc32 from 0, 0 for no payload.
uint32_t serialPayloadCrc(const void *payload, size_t length);
// The command's name ("UNKNOWN" for unnamed codes).
const char *getSerialCommand(uint32_t code);

int serialGetState();
void serialSetState(int state);
void serialBumpState();

extern std::atomic<int> serialFD;

// Opens the port, configures it and starts the receive and transmit
// threads: 0, or -1.
int handleSerialOpen();
// Stops both threads, sets the receive state to 10, closes the port.
void stopSerialThread();
bool serialPortOpen();

int serialTxHandler(const uint8_t *bytes, size_t n);
void serialTxControlChar(uint8_t code);
void sendSerialTxPacket(uint16_t command, const void *payload, size_t length);

// What the receive thread does with one read: state 0 becomes 1, the frame
// timer (re)starts and the bytes go through the receive machine.
void serialRxFeed(const uint8_t *bytes, size_t n);
// The receive thread's clean-up: ends a handshake, resets the receiver and
// deletes the frame timer.
void serialRxCleanup();
// The frame timer's expiry (also called by tests and the fuzzer).
void serialRxTimeout();

/* ---- dock handshake and mass-storage gate (handshake.cpp) ---- */

constexpr size_t kHandshakeKeyLen = 64;
// Probe texts shared with the base: a decrypted no-match probe is answered
// with the altered text.
constexpr const char kMatchProbe[] = "KVPROBE1";          // 8
constexpr const char kNoMatchProbe[] = "KVNOMATCH0";      // 10
constexpr const char kAlteredProbe[] = "KVNOMATCH0-ALT";  // 14
// The built-in key material (the default of kHandshakeKeyFile).
extern const uint8_t kDefaultHandshakeKey[kHandshakeKeyLen];

void initSerialModeHandshakeParms();
void resetEncryptedHandshakeProtocol();
bool handshakeInProgress();
bool handshakeComplete();
// Handlers of 0x800D to 0x8011 (payload NUL-terminated, length bytes).
void handleHandshakeCommand(uint16_t command, const char *payload, size_t length);
// GO_TO_MASS_STORAGE and GO_TO_READ_ONLY_MS.
void handleMassStorageMode(uint16_t command);

#endif
