/*
 * serialprobe's pieces, for its tests and fuzzer: the frame sender, the
 * command selection and the receive step with its control-frame rule.
 */
#ifndef SERIALPROBE_H
#define SERIALPROBE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SIM_WAITING_FOR_KAVRO = 0,
    SIM_SENDING_DATE_AND_TIME = 1,
    SIM_WAITING_FOR_ACK = 2,
    SIM_SENDING_COMMAND = 3,
    SIM_WAITING_FOR_CMD_ACK = 4,
    SIM_DONE = 5,
};

enum {
    SERIAL_STX = 0x02,
    SERIAL_ENQ = 0x05,
    SERIAL_ACK = 0x06,
};

enum {
    CMD_GO_TO_MASS_STORAGE = 0x8000,
    CMD_SET_DATE_TIME = 0x8001,
    CMD_GO_TO_COMPOSITE = 0x8002,
    CMD_ASSOCIATE_WIFI = 0x8003,
    CMD_EVT_MFD = 0x8004,
    CMD_SHUT_DOWN = 0x8005,
};

struct serial_payload_hdr {
    uint16_t command;
    uint16_t length;
    uint32_t crc; /* zlib CRC-32 of the payload, 0 without one */
};

int serialGetState(void);
void serialSetState(int state);

void serialDumpPayloadHdr(const struct serial_payload_hdr *hdr);
void serialPrint(const unsigned char *bytes, size_t length);
/* Prints a received chunk and applies the control-frame rule: a chunk whose
 * last four bytes are an enquiry (state 0) or an acknowledgement (states 2
 * and 4) advances the state. Returns the state after it. */
int serialRxProcess(const unsigned char *bytes, size_t length);

void serialSendDateAndTime(int fd);
void serialSendCommand(int fd, uint16_t code, const char *text);
void serialSendSerialDone(int fd);
void serialSendEnableComposite(int fd);
void serialSendShutdown(int fd);
void serialSendAssociateWifi(int fd, const char *ssid, const char *psk);
void serialSendUploadProgress(int fd, const char *eventIdx, const char *eventTotal, const char *mbyteCur,
                              const char *mbyteTotal);
/* The command of argv[1] (none: mass storage); -1 after an argument error
 * (its message printed, nothing sent). */
int parseAndSendCommand(int fd, int argc, char **argv);
/* The receive thread: arg points to the port's descriptor. It ends once the
 * state is SIM_DONE after a read, or at once after serialRxStop (with the
 * wake-up pipe of serialRxWakeOpen, also from a blocked wait). */
void *serialRx(void *arg);
/* The wake-up pipe: 0, or -1 (errno set). */
int serialRxWakeOpen(void);
void serialRxWakeClose(void);
void serialRxStop(void);

#ifdef __cplusplus
}
#endif

#endif
