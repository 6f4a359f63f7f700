// Why the run refused or stopped, in the operator's words. Standard output
// keeps the board's own lines; after the last of them, the exit path
// writes one line on standard error:
//   aliasidx: <the file's host path, or what else is concerned>: <the cause>[; <what to do>]
// for every road that ends with 1 or 2 or a run-time stop, never after a
// built index (0) or a break (255). The layer that knows the cause notes
// it as the road is taken; the last note before the end is the one
// written. On a terminal a long lock wait says so at once (WaitNotice).
// Every byte of a line outside printable ASCII is written as \xNN
// (platform/operator_text.h): the names in it come from CONFIG.SL2, the
// environment and the command line.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/dos.h"
#include "platform/text.h"

// The reason as given (after "aliasidx: ").
void NoteReason(const PString& text);
void NoteReason(const char* text);
// The same, unless a reason is noted already (a layer below knew more).
void NoteReasonUnlessNoted(const char* text);

// What a call on a file was for.
enum class FileUse : uint8_t { Open, Create, Read, Write, Lock };

// A file's reason from the DOS code of the call that failed: its host
// path, then the cause the file services' refusal (DosLastRefusal) and the
// host's facts of the name tell (missing, its directory missing or a loop
// of links, not this user's to read or write, read-only, on a read-only
// file system, a directory, a FIFO or a device, a link, another name, the
// run guard's file, a lock another node kept, a drive letter without a
// mapping, a full disk, a short file...), then what to do where there is
// one thing to do. `more`, when given, is added as a further clause.
void NoteFileReason(const char* dosName, FileUse use, DosCode code, const char* more = nullptr);

// A file's reason in words of the caller's: the host path, then `cause`.
void NoteFileText(const char* dosName, const char* cause);

// The host path a reason names for a DOS name, absolute where the host
// can say, in the host's separators; where a directory on the way is
// missing, the host path as far as it resolves, then the rest as the host
// would name it. The DOS name itself when no host path maps it (mapping:
// the mapping's DOS code, 15 for a drive letter without a directory, or,
// where drive letters are the system's own, for one that names no drive;
// 3 for a directory on the way that is missing).
constexpr size_t kReasonPathMax = 512;
void ReasonPathOf(const char* dosName, char (&out)[kReasonPathMax], DosCode& mapping);
// Why no file stands under a DOS name that a directory search passed
// over, for a reason of the caller's: what the name is instead ("is a
// directory, not a file", "is a FIFO, not a file", "is a loop of symbolic
// links"), true; "does not exist", false.
bool NameCause(const char* dosName, char (&out)[kReasonPathMax]);
// Why the directory that would hold a DOS name holds nothing: its host
// path and "does not exist", "is a loop of symbolic links" or "is not a
// directory", true; false, `out` empty, where it is a directory.
bool DirectoryCause(const char* dosName, char (&out)[kReasonPathMax]);
// The cause of a DOS drive letter that maps to no directory, for a
// reason of the caller's: "drive C: is not mapped ...; set DOSDRIVE_C ...".
void DriveCause(const char* dosName, char (&out)[kReasonPathMax]);

// For the exit path: writes the noted reason, if any, and forgets it.
void WriteReason();
// Forgets a noted reason (a run of the program in the same process).
void ForgetReason();

// When standard error is a terminal: one line at once, "aliasidx: ", the
// file's host path, ": ", `what`; nothing otherwise. The caller pushes
// the console's buffered lines out first.
void WaitNotice(const char* dosName, const char* what);
