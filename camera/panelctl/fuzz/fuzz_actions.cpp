// The actions-file parser on arbitrary bytes: any file loads and frees.
#include "actions.h"
#include "panelctl.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!f)
        return 0;
    uiParseActions(f);
    fclose(f);
    DeleteActions();
    return 0;
}
