// The base end of the dock serial link to a docked camera.
//
// Frames, the same in both directions:
//   data frame:    02 'z' 'e' 'l' | command u16 | length u16 | crc32 u32 | payload
//   control frame: kind 'z' 'e' 'l'  (05 camera ready, 06 acknowledgement,
//                                      15 negative acknowledgement)
// Header fields are little-endian; the CRC is zlib's crc32 from 0 over the
// payload, 0 without payload. The line runs raw at 115200 8N1.
//
// connect() opens the device, configures it and waits for the camera's ready
// frame. Each command is one frame answered by an acknowledgement; the two
// queries are answered by a data frame of the same command. Every receive is
// at most five non-blocking reads of up to 1024 bytes, 500 ms apart on
// zel::GetClock(). A receive takes the input up to the end of the frame it
// returns; bytes read past it (a data frame right behind an
// acknowledgement) stay for the next receive of the same exchange, as if
// still on the line. Each command starts from a clean receive: connect(),
// cmdEnd() (every command) and sendCommandWithResponse() drop the kept bytes
// and the line's unread input before they write, so that nothing left over
// from an earlier exchange (the acknowledgement of a retried query) can
// answer them. A negative acknowledgement, a reply for another command,
// a bad CRC or a reply cut short is a failure (false), never an exception.
// Payloads over 65535 bytes are refused; frames are written completely.
//
// One object serves one thread; the link is strictly request and answer.
#ifndef ZELLIB_KAVROSERIAL_H
#define ZELLIB_KAVROSERIAL_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

// The 8 bytes after "zel" in a data frame (little-endian on the wire).
struct serialPayloadHdr {
    uint16_t command;
    uint16_t length;
    uint32_t crc;
};

// Writes hdr into bytes 4 to 11 of a frame begun by KavroSerial::cmdStart;
// false when the frame is shorter than 12 bytes.
bool cmdInjectHelper(std::vector<uint8_t> &frame, const serialPayloadHdr *hdr);

class KavroSerialImpl;

class KavroSerial {
public:
    // The kind byte before "zel"; NO_FRAME when nothing usable arrived.
    enum ProtoHeader : uint8_t { NO_FRAME = 0x00, STX = 0x02, ENQ = 0x05, ACK = 0x06 };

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
    };

    static constexpr size_t kHeaderSize = 12;
    static constexpr size_t kMaxPayload = 65535;
    static constexpr size_t kReceiveSize = 1024;
    static constexpr int kReceiveAttempts = 5;

    // Stores the path; opens nothing.
    explicit KavroSerial(const std::string &device);
    // Restores the saved line settings and closes an open device.
    ~KavroSerial();
    KavroSerial(const KavroSerial &) = delete;
    KavroSerial &operator=(const KavroSerial &) = delete;

    // Opens and configures the device; true when the camera's ready frame
    // arrives. "Cannot open " + path is logged when the device cannot be
    // opened.
    bool connect();

    bool sendCommand(SerialCommand command);
    bool sendCommand(SerialCommand command, const std::vector<uint8_t> &payload);
    // Payload: the text and a terminating zero byte.
    bool sendStringCommand(SerialCommand command, const std::string &text);

    bool switchToMassStorage();
    bool switchToComposite();
    bool sendShutdown();
    // The current UTC time of zel::GetClock() as "%FT%TZ", no terminator.
    bool sendDateTime();
    bool sendWifiInfo(const std::string &ssid, const std::string &passphrase);
    bool sendEventMfd(const std::string &text);
    // "start" when true, else "done".
    bool sendFileExportStatus(bool start);
    bool sendCriticalEventsDone();
    bool sendRoutineEventsDone();

    // Sends command without payload, up to attempts times until the camera's
    // data frame of the same command arrives; its payload goes to response.
    bool sendCommandWithResponse(SerialCommand command, int attempts, std::string &response);
    // Charge state, battery percent and storage figure of the camera. On a
    // malformed reply false; a, b and c keep their values up to the field
    // that failed.
    bool queryKavroStatus(unsigned &a, unsigned &b, unsigned &c, int attempts);
    bool queryWiFiMac(std::string &mac, int attempts);

    // Frame building and receiving.
    // Makes frame 12 bytes long, 02 "zel" in bytes 0 to 3.
    static bool cmdStart(std::vector<uint8_t> &frame);
    // Drops what is left of earlier exchanges, writes a finished frame; true
    // when the acknowledgement arrives.
    bool cmdEnd(std::vector<uint8_t> &frame);
    ProtoHeader receivePacket(ProtoHeader expected);
    // Fills buffer with the bytes kept from the previous receive and, unless
    // they already hold a whole frame of the expected kind, those of one read
    // of up to 1024 bytes; classifies them as classifyFrames does. When a
    // whole frame of the expected kind is found, buffer is cut after it and
    // the rest kept for the next receive. NO_FRAME after five empty reads
    // with nothing kept.
    ProtoHeader receivePacketImpl(std::vector<uint8_t> &buffer, ProtoHeader expected);

    // Parsing of received bytes, apart from the device.
    //
    // The kind of the first frame in buf whose kind is expected; failing
    // that, the kind of the last "zel" found (NO_FRAME for a kind byte this
    // end does not take, logged); NO_FRAME when there is none.
    static ProtoHeader classifyFrames(const std::vector<uint8_t> &buf, ProtoHeader expected);

    enum class Reply {
        NoFrame,      // no 02 "zel" in the bytes
        Incomplete,   // the header or payload runs past the bytes
        WrongCommand, // a data frame of another command
        BadCrc,       // payload taken into response, CRC does not match
        Ok,           // payload taken into response
    };
    // Finds the first data frame in buf, drops the bytes before it and takes
    // its payload when its command is command. receivedCommand gets the
    // frame's command when there is a whole header.
    static Reply extractReply(std::vector<uint8_t> &buf, uint16_t command, std::string &response,
                              uint16_t *receivedCommand = nullptr);
    // "a,b,c" read as three base-10 numbers; false without two ",".
    static bool parseStatus(const std::string &text, unsigned &a, unsigned &b, unsigned &c);

private:
    // Before a command's frame: drops the kept bytes and the line's unread
    // input.
    void startExchange();
    bool writeFrame(const std::vector<uint8_t> &frame);
    // Builds a data frame; false when the payload is too long.
    static bool buildFrame(SerialCommand command, const uint8_t *payload, size_t length,
                           std::vector<uint8_t> &frame);

    std::string device_;
    std::shared_ptr<KavroSerialImpl> impl_;
};

#endif
