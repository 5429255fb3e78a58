/*
 * serialprobe: the base end of the dock serial protocol for a developer.
 * Waits for the camera's enquiry on "/dev/ttyACM0", sends the UTC date and
 * time, waits for the acknowledgement, sends the one command named on the
 * command line, waits for its acknowledgement and ends, printing every
 * byte it sends and receives. Links only the C library, threads and zlib.
 */
#include "serialprobe.h"

#include "zelsys/root.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

static atomic_int simState = SIM_WAITING_FOR_KAVRO;

static const char *const szSimState[] = {"WAITING FOR KAVRO", "SENDING DATE AND TIME", "WAITING FOR ACK",
                                         "SENDING COMMAND",   "WAITING FOR CMD ACK",   "DONE"};

static const unsigned deadtime = 100000; /* microseconds, both loops */

/* Ending the receive thread early: the flag, and a pipe whose read end the
 * thread polls beside the port so that a blocked wait returns at once. */
static atomic_int rxStop;
static int rxWake[2] = {-1, -1};

int serialGetState(void)
{
    return atomic_load(&simState);
}

void serialSetState(int state)
{
    atomic_store(&simState, state);
}

void serialDumpPayloadHdr(const struct serial_payload_hdr *hdr)
{
    printf("serial payload header\n");
    printf("0x%04x\n", hdr->command);
    printf("0x%04x\n", hdr->length);
    printf("0x%08x\n", hdr->crc);
}

void serialPrint(const unsigned char *bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7f)
            putchar(bytes[i]);
        else
            printf("[0x%02x]", bytes[i]);
    }
}

int serialRxProcess(const unsigned char *bytes, size_t length)
{
    int state = serialGetState();
    printf("%s:", szSimState[state < 0 || state > SIM_DONE ? SIM_DONE : state]);
    serialPrint(bytes, length);
    printf("\n");
    fflush(stdout); /* each chunk as it comes, also into a file or pipe */
    /* only a chunk that ends with a control frame counts */
    if (length < 4 || memcmp(bytes + length - 3, "zel", 3) != 0)
        return state;
    unsigned char control = bytes[length - 4];
    if (control == SERIAL_ENQ && state == SIM_WAITING_FOR_KAVRO)
        state = SIM_SENDING_DATE_AND_TIME;
    else if (control == SERIAL_ACK && state == SIM_WAITING_FOR_ACK)
        state = SIM_SENDING_COMMAND;
    else if (control == SERIAL_ACK && state == SIM_WAITING_FOR_CMD_ACK)
        state = SIM_DONE;
    serialSetState(state);
    return state;
}

static void putLe16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

static void putLe32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}

/* Start bytes, header and payload, in three writes. */
static void sendFrame(int fd, uint16_t command, const char *payload)
{
    static const unsigned char start[4] = {SERIAL_STX, 'z', 'e', 'l'};
    struct serial_payload_hdr hdr;
    size_t len = payload ? strlen(payload) : 0;
    hdr.command = command;
    hdr.length = (uint16_t)len;
    hdr.crc = len ? (uint32_t)crc32(0L, (const Bytef *)payload, (uInt)len) : 0;
    unsigned char raw[8];
    putLe16(raw, hdr.command);
    putLe16(raw + 2, hdr.length);
    putLe32(raw + 4, hdr.crc);

    serialDumpPayloadHdr(&hdr);
    if (len)
        printf("%s\n", payload);
    fflush(stdout);
    ssize_t r = write(fd, start, sizeof start);
    r = write(fd, raw, sizeof raw);
    if (len)
        r = write(fd, payload, len);
    (void)r;
}

void serialSendDateAndTime(int fd)
{
    char text[32];
    time_t now = time(NULL);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(text, sizeof text, "%FT%TZ", &utc);
    sendFrame(fd, CMD_SET_DATE_TIME, text);
    serialSetState(SIM_WAITING_FOR_ACK);
}

void serialSendCommand(int fd, uint16_t code, const char *text)
{
    sendFrame(fd, code, text);
    serialSetState(SIM_WAITING_FOR_CMD_ACK);
}

void serialSendSerialDone(int fd)
{
    sendFrame(fd, CMD_GO_TO_MASS_STORAGE, NULL);
    serialSetState(SIM_DONE);
}

void serialSendEnableComposite(int fd)
{
    serialSendCommand(fd, CMD_GO_TO_COMPOSITE, NULL);
}

void serialSendShutdown(int fd)
{
    serialSendCommand(fd, CMD_SHUT_DOWN, NULL);
}

void serialSendAssociateWifi(int fd, const char *ssid, const char *psk)
{
    char text[128];
    snprintf(text, sizeof text, "%s,%s", ssid, psk);
    serialSendCommand(fd, CMD_ASSOCIATE_WIFI, text);
}

void serialSendUploadProgress(int fd, const char *eventIdx, const char *eventTotal, const char *mbyteCur,
                              const char *mbyteTotal)
{
    char text[128];
    snprintf(text, sizeof text, "%s,%s,%s,%s", eventIdx, eventTotal, mbyteCur, mbyteTotal);
    serialSendCommand(fd, CMD_EVT_MFD, text);
}

int parseAndSendCommand(int fd, int argc, char **argv)
{
    if (argc < 2) {
        serialSendSerialDone(fd);
        return 0;
    }
    const char *word = argv[1];
    if (strcmp(word, "mass_storage") == 0) {
        serialSendSerialDone(fd);
    } else if (strcmp(word, "shutdown") == 0) {
        serialSendShutdown(fd);
    } else if (strcmp(word, "composite") == 0) {
        serialSendEnableComposite(fd);
    } else if (strcmp(word, "upload") == 0) {
        if (argc < 6) {
            printf("Need to pass four additional parameters:\n");
            printf("%s upload EventIdx EventTotal MByteCur MByteTotal\n", argv[0]);
            return -1;
        }
        serialSendUploadProgress(fd, argv[2], argv[3], argv[4], argv[5]);
    } else if (strcmp(word, "wifi") == 0) {
        if (argc < 4) {
            printf("Need to pass two additional parameters:\n");
            printf("%s wifi SSID PSK\n", argv[0]);
            return -1;
        }
        serialSendAssociateWifi(fd, argv[2], argv[3]);
    } else {
        printf("Malformed command\n");
        return -1;
    }
    return 0;
}

int serialRxWakeOpen(void)
{
    return pipe(rxWake);
}

void serialRxWakeClose(void)
{
    for (int i = 0; i < 2; ++i) {
        if (rxWake[i] >= 0)
            close(rxWake[i]);
        rxWake[i] = -1;
    }
}

void serialRxStop(void)
{
    atomic_store(&rxStop, 1);
    if (rxWake[1] >= 0) {
        ssize_t r = write(rxWake[1], "x", 1);
        (void)r;
    }
}

/* Waits up to ms (-1: without limit) for input on fd or a stop; true when
 * the thread is to end. */
static int rxWait(int fd, int ms)
{
    struct pollfd p[2] = {{fd, POLLIN, 0}, {rxWake[0], POLLIN, 0}};
    if (poll(p, 2, ms) < 0 && errno != EINTR)
        usleep(deadtime);
    return atomic_load(&rxStop);
}

void *serialRx(void *arg)
{
    int fd = *(int *)arg;
    unsigned char buf[256];
    while (serialGetState() != SIM_DONE && !atomic_load(&rxStop)) {
        if (rxWait(fd, -1))
            break;
        ssize_t n = read(fd, buf, 255);
        if (n <= 0) {
            if (rxWait(-1, (int)(deadtime / 1000)))
                break;
            continue;
        }
        serialRxProcess(buf, (size_t)n);
        fflush(stdout);
    }
    return NULL;
}

#ifndef SERIALPROBE_NO_MAIN
int main(int argc, char **argv)
{
    pthread_t serialTID;
    char port[4096];
    if (!zel_root_path("/dev/ttyACM0", port, sizeof port)) {
        fprintf(stderr, "/dev/ttyACM0: path too long\n");
        return -1;
    }
    int fd = open(port, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror("/dev/ttyACM0");
        return -1;
    }
    struct termios saved, tio;
    tcgetattr(fd, &saved);
    memset(&tio, 0, sizeof tio);
    tio.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    tio.c_iflag = IGNPAR;
    tio.c_cc[VMIN] = 8;
    tio.c_cc[VTIME] = 2;
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &tio);

    if (serialRxWakeOpen() != 0) {
        perror("pipe");
        tcsetattr(fd, TCSANOW, &saved);
        close(fd);
        return -1;
    }
    pthread_create(&serialTID, NULL, serialRx, &fd);
    /* after an argument error the command is asked for again; the tool
     * ends there instead of repeating the message until interrupted */
    int failed = 0;
    while (serialGetState() != SIM_DONE && !failed) {
        int state = serialGetState();
        if (state == SIM_SENDING_DATE_AND_TIME)
            serialSendDateAndTime(fd);
        else if (state == SIM_SENDING_COMMAND)
            failed = parseAndSendCommand(fd, argc, argv) != 0;
        fflush(stdout);
        usleep(deadtime);
    }
    if (failed) {
        serialSetState(SIM_DONE);
        serialRxStop();
    }
    tcsetattr(fd, TCSANOW, &saved);
    pthread_join(serialTID, NULL);
    serialRxWakeClose();
    close(fd);
    return failed ? 1 : 0;
}
#endif
