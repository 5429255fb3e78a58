// The texts a transfer reads from its peer or traces: status lines of the
// header check and the trace redaction. The token never survives
// redaction, and a status is a three-digit code or -1.
#include "cargosvc/FileUploader.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const int code = FileUploader::StatusOfLine(text);
    if (code < -1 || code > 999)
        abort();

    static const TransferSettings settings;
    const std::string withToken = text + settings.authorizationToken + text;
    if (FileUploader::Redact(withToken, settings).find(settings.authorizationToken) != std::string::npos)
        abort();
    FileUploader::Redact(text, settings);
    return 0;
}
