/* Logging of mediasub: the capture daemon's zlog category. */
#ifndef MEDIASUB_SUB_LOG_H
#define MEDIASUB_SUB_LOG_H

#include "zlog.h"

namespace mediasub {
zlog_category_t *SubCategory();
} // namespace mediasub

#define SubLog(level, ...) \
    zlog(mediasub::SubCategory(), __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, \
         level, __VA_ARGS__)

#endif
