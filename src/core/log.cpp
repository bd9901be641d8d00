// The log sink: one process-wide host function, called without a lock.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "core/log.h"

namespace {
std::atomic<LogCallback> g_log_callback{nullptr};
}

void log_set_callback(LogCallback callback) { g_log_callback.store(callback); }

void log_message(const char* format, ...) {
    char buffer[LOG_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';
    LogCallback callback = g_log_callback.load();
    if (callback) callback(buffer);
}
