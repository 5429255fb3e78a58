/*
 * Cuts a qualified name down to its last part, in place.
 */
#include "poehub/DcpText.h"

size_t RemoveDcpPrefix(std::string &text)
{
    size_t colon = text.rfind(':');
    if (colon != std::string::npos)
        text.erase(0, colon + 1);
    return text.size();
}
