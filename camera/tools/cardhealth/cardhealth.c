/* cardhealth: options "dlucap:n:m:", acted on once parsing is done; the last
 * mode option wins. Exit status 0, or 1 when the device or the card
 * identifier cannot be read, a card command fails or a password is too long. */
#include "cardhealth.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sdcard/sdcard.h"

enum Mode { MODE_NONE, MODE_DETAILED, MODE_LOCK, MODE_UNLOCK, MODE_CHANGE, MODE_AUTO_REMOVE };

static void toRecord(SdPassword *rec, const char *text)
{
    memset(rec, 0, sizeof *rec);
    rec->len = (int32_t)strlen(text);
    memcpy(rec->pwd, text, (size_t)rec->len);
}

/* Maps a library result to the exit status. */
static int statusOf(int result)
{
    if (result == SD_FATAL)
        return 1;
    if (result != 1) {
        fprintf(stderr, "SD card command failed\n");
        return 1;
    }
    return 0;
}

int cardhealthMain(int argc, char **argv)
{
    const char *prog = argc > 0 ? argv[0] : "cardhealth";
    const char *device = SD_DEFAULT_DEVICE;
    const char *oldText = "";
    const char *newText = "";
    enum Mode mode = MODE_NONE;
    int c;

    if (argc < 2) {
        showUsage(prog);
        return 0;
    }
    optind = 0; /* full re-initialisation: the tool may run more than once */
    while ((c = getopt(argc, argv, "dlucap:n:m:")) != -1) {
        switch (c) {
        case 'd': mode = MODE_DETAILED; break;
        case 'l': mode = MODE_LOCK; break;
        case 'u': mode = MODE_UNLOCK; break;
        case 'c': mode = MODE_CHANGE; break;
        case 'a': mode = MODE_AUTO_REMOVE; break;
        case 'p': oldText = optarg; break;
        case 'n': newText = optarg; break;
        case 'm': device = optarg; break;
        default: showUsage(prog); break;
        }
    }
    if (strlen(oldText) > SD_PASSWORD_MAX || strlen(newText) > SD_PASSWORD_MAX) {
        fprintf(stderr, "Password longer than %d characters: nothing sent\n", SD_PASSWORD_MAX);
        return 1;
    }

    SdPassword oldPwd, newPwd;
    toRecord(&oldPwd, oldText);
    toRecord(&newPwd, newText);
    switch (mode) {
    case MODE_NONE:
        showUsage(prog);
        return 0;
    case MODE_DETAILED:
        printDetailedSdUsage(device);
        return 0;
    case MODE_LOCK:
    case MODE_UNLOCK:
        if (oldPwd.len == 0) {
            showUsage(prog);
            return 0;
        }
        return statusOf(lockUnlockSdCard(device, mode == MODE_LOCK, &oldPwd));
    case MODE_CHANGE:
        return statusOf(setSdCardPassword(device, &oldPwd, &newPwd));
    case MODE_AUTO_REMOVE:
        return statusOf(removeSdCardAutoPassword(device));
    }
    return 0;
}
