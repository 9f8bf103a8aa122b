/* The library's debug log and the reason of the last failure.
 *
 * The log has four levels:
 *   0  off (the default)
 *   1  failures and set-up problems: every export that returns a result
 *      other than GALVOR_NoError, with why (the driver request that failed,
 *      its result, the system's error code and text), and failures of the
 *      library's own threads (a wait the driver fails, a disable it refuses)
 *   2  also every export call with its arguments and result, and every
 *      driver request with its outcome and duration
 *   3  also every register access and each interrupt: the wait's return,
 *      the callback's entry and return, the re-arm. At this level every
 *      register access takes the board's lock so that it can be logged:
 *      accesses are slower, and those of several threads to one board take
 *      turns; at levels 0 to 2 they take the path they take with the log off.
 * The level is read once, when the library is loaded, from GALVOR_DEBUG in
 * the environment. The lines go to standard error, or appended to the file
 * GALVOR_DEBUG_FILE names; on Windows also to OutputDebugString, which a
 * debugger or a debug output monitor shows. Each line is written whole with
 * one write, begins with the seconds since the load, the thread's id and
 * the board the line is about ("board -" when none), and ends with a
 * newline. The log changes no result of any export.
 *
 * On POSIX libgalvor.so exports the two functions below. GALVOR.dll keeps
 * its 21 exports and has neither: on Windows the environment and
 * OutputDebugString are the way to the log.
 */
#ifndef GALVOR_DEBUG_H
#define GALVOR_DEBUG_H

#include <stdint.h>

#include "galvor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GALVOR_DEBUG_OFF 0
#define GALVOR_DEBUG_FAILURES 1
#define GALVOR_DEBUG_CALLS 2
#define GALVOR_DEBUG_ACCESSES 3

/* A program's sink for the log's lines: called on the thread that writes
 * the line, with its level and the whole line (newline included), from
 * several threads at once, the library's own interrupt threads among them.
 * A slow sink delays only the call that writes the line. It must not call
 * the library. */
typedef void (*GalvorDebugSink)(void *context, int32_t level, const char *line);

/* Sets the log's level (0 to 3; above 3 counts as 3, below 0 as 0) and its
 * sink: the program's sink with its context, or with NULL the place the
 * environment chose (standard error or GALVOR_DEBUG_FILE). A sink that a
 * later call replaces may still be called for a line another thread began
 * before: a program keeps every sink it gave callable while the library is
 * loaded. */
GALVOR_API void GalvorSetDebug(int32_t level, GalvorDebugSink sink, void *context);

/* Why the calling thread's last failed export failed, as its level-1 line
 * says it without the line's prefix: the call with its arguments, its
 * result, and the cause ("GALVOR_OpenBoard(1, 1) = 17 GALVOR_OpenFailed:
 * the CardRegister request failed: no permission on /dev/vfio/12: ...").
 * Kept whatever the level; empty while no export failed on this thread.
 * Exports that succeed leave it. */
GALVOR_API const char *GalvorLastFailure(void);

#ifdef __cplusplus
}
#endif

#endif
