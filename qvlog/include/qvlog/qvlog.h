// qvlog: the diagnostic sink of capmux.
//
// QV_Log takes a wide printf-style format (%d, %p, %ls, ...) and writes one
// line per message. By default the line goes to standard error as UTF-8,
// prefixed with a UTC time stamp and the calling thread's id, and it is
// written before QV_Log returns, so the last messages before a crash survive.
// A host or a test may install its own callback instead. Safe to call from any
// number of threads at once.
#ifndef QVLOG_QVLOG_H_
#define QVLOG_QVLOG_H_

#include <wchar.h>

#if defined(_WIN32)
// Exported through qvlog.def; no dllimport, so the library itself and a
// host linked against its import library see the same declaration.
#define QVLOG_API
#else
#define QVLOG_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Receives each formatted message (no trailing newline). Called on the thread
// that logged, possibly on several threads at once.
typedef void (*QV_LogCallback)(void* user, const wchar_t* message);

QVLOG_API void QV_Log(const wchar_t* format, ...);

// Installs a callback in place of the standard-error sink; null restores the
// default. Returns the callback that was installed before.
QVLOG_API QV_LogCallback QV_SetLogCallback(QV_LogCallback callback, void* user);

#ifdef __cplusplus
}
#endif

#endif  // QVLOG_QVLOG_H_
