/* The JEDEC reader and the programming loop's checks, run dry (no device). */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "cpldload.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink;
    if (sink == NULL)
        sink = fopen("/dev/null", "w");
    /* The options below need a first byte, so empty input stops here. */
    if (size == 0)
        return 0;
    FILE *in = fmemopen((void *)data, size, "rb");
    if (in == NULL)
        return 0;
    CpldOptions opt = {0x40, 0, 0, 0, 0, 0, 0, 0};
    /* The first byte sets the options and also stays in the stream: 0x05 gives noErase and
       noVerify. */
    opt.noErase = data[0] & 1;
    opt.noFlash = (data[0] >> 1) & 1;
    opt.noVerify = (data[0] >> 2) & 1;
    opt.skipFeature = (data[0] >> 3) & 1;
    (void)cpldRun(&opt, in, -1, sink);
    fclose(in);
    return 0;
}
