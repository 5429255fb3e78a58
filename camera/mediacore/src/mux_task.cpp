// The transport stream multiplexer task and the stream tasks that feed it.
#include "mediacore.h"
