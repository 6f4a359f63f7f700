// Everything a host gives the platform, and nothing more: bare operations
// on its files, handles and paths, its clock, its console, and the end of
// its process. The DOS rules over them (file modes, the create's refusals
// and lock-then-cut, the run guard, the identity pin, find first, the
// 2 GiB limit, the break check, the exit path, the console's buffering)
// are written once, above this header, for every host
// (platform/file_services.cpp, exit_path.cpp, console_buffer.cpp,
// host_interrupts.cpp). A host calls nothing back.
//
// One folder per host, the same source files in each (each host's own
// headers beside them), chosen by the build (platform/CMakeLists.txt):
// platform/posix/ and platform/windows/. Two doubles of the fuzz targets
// stand in for a host in runs in-process: fuzz/catch_runtime.cpp for the
// console and the process, fuzz/memory_host/ for the paths and files, on
// a disk in memory.
//
// Every answer is a DOS code: 0 (DosOk), or the DOS error that the host's
// own error became (each host has one table, its errors.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/dos.h"
#include "platform/text.h"

namespace host {

// ---- Paths -------------------------------------------------------------

constexpr size_t kPathMax = 4096;

struct Path {
  char Text[kPathMax] = {};
};

// A DOS name as the host names it. POSIX: every `\` becomes `/`, a leading
// drive `X:` (either case) the value of DOSDRIVE_X followed by `/`, and
// each component after the drive's directory is looked up as DOS would:
// the name as written when such an entry exists, else the lowest in byte
// order of the entries that match it ignoring ASCII case; a last component
// without any match stays as written (a create makes it). Windows: DOS
// names are the system's own; the name as written. 0; 15 unmapped drive; 3
// when a directory on the way is missing or the path is too long.
DosCode ResolveDosPath(const char* dosName, Path& out);
// Whether DOS drive letters are mapped onto directories (POSIX:
// DOSDRIVE_X) rather than being the system's own (Windows), and the
// separator of the host's paths.
extern const bool kMapsDriveLetters;
extern const char kPathSeparator;
// Makes `path` (a host path) the current directory: 0, or the DOS error
// (2 or 3 when it does not exist, 5 when it may not be entered).
DosCode EnterDirectory(const char* path);

// The command line main was given, argument by argument, in the code
// page the host's names are read in. POSIX: argc and argv as they stand.
// Windows: the system's own wide command line, split as the C run-time
// splits it, each argument in the OEM code page. The run-time's argv is in
// the ANSI code page, where the same bytes name other files, and a
// character it lacks may even come out as a quote or a blank that splits
// an argument in two.
int CommandArgumentCount(int argc);
// What became of an argument in that code page.
enum class ArgumentText : uint8_t { Given, TooLong, CharacterLacking };
// Argument `index` (0 to CommandArgumentCount(argc) - 1). A character
// that the OEM code page lacks is never replaced by a look-alike:
// CharacterLacking, and `out` is empty.
ArgumentText CommandArgument(int argc, char** argv, int index, Path& out);

// ---- Files -------------------------------------------------------------

using Handle = int32_t;  // the host's handle, as a DOS handle holds it

enum class Access : uint8_t { Read, Write, ReadWrite };

// Which file a handle or name reaches: the same pair, the same file.
struct Identity {
  uint64_t Volume = 0;
  uint64_t Index = 0;
  uint64_t IndexHigh = 0;  // the upper half of a 128-bit file id (Windows), else 0
  friend bool operator==(const Identity&, const Identity&) = default;
};

// What a name or handle reaches, as far as a DOS program cares: a plain
// file on a disk is the only thing it may open.
enum class FileKind : uint8_t { Regular, Directory, Fifo, Device, Socket, Link, Other };

struct Status {
  FileKind Kind = FileKind::Other;
  // What a DOS program may open as a file: not a directory (POSIX), a file
  // on a disk (Windows).
  bool Openable = false;
  // A plain file on a disk: what a create may cut and find first lists.
  bool Regular = false;
  // Under the name stands a link, or the name reached its file under
  // another last name (Windows shows a POSIX link so under Wine): never
  // the file the name itself names.
  bool Link = false;
  uint32_t Links = 1;  // hard links
  // DOS attributes: read-only (POSIX: no write permission bit at all),
  // hidden, system, archive; what find first reports.
  uint8_t Attributes = 0;
  uint64_t Size = 0;
  Identity Id;
  // When the file's own entry last changed (a link made or removed, its
  // size or mode set), in nanoseconds of the host's clock: two readings
  // that agree saw no link come or go in between.
  uint64_t ChangeTime = 0;
};

// Opens an existing plain file. What the name leads to is looked at
// first, without opening it: anything else (a directory, a FIFO, a
// device) is never opened, answers 5, and `met` (when given) tells what
// it is. No open waits (a lease, a FIFO) or takes a controlling terminal.
// inherit: the handle passes to child processes (POSIX; Windows never
// hands one on). noFollowLast: a link as the last name answers 5, and
// nothing of what it leads to is opened.
DosCode Open(const char* path, Access access, bool inherit, bool noFollowLast, Handle& h, Status* met = nullptr);
// Opens the entry for a create, read and write, never following a link
// in the last name: the existing plain file as it is (existed true), else
// a new one made without cutting anything. A link (to anything or
// nothing) answers 5 and makes nothing; so does anything but a plain file,
// which is looked at without being opened (`met`, as for Open). Nothing
// is cut here.
DosCode OpenToCreate(const char* path, Handle& h, bool& existed, Status* met = nullptr);
// A scratch file of the process's own: read and write, under no name any
// other program could open, gone when closed or when the process ends.
DosCode CreateScratch(Handle& h);
DosCode StatusOf(Handle h, Status& st);
// Of the name: followLast false looks at a link itself. A name that leads
// nowhere answers 2.
DosCode StatusOfPath(const char* path, bool followLast, Status& st);

// A lock of another open of the file over the bytes that a transfer is to
// move (a write lock refuses a read, any lock a write): SHARE refused such
// a transfer. POSIX asks (its locks are advisory); Windows refuses the
// transfer by itself and answers false here. A probe that cannot be made
// refuses nothing.
bool TransferRefused(Handle h, bool write, uint64_t offset, uint64_t length);
// One transfer of up to `length` (>= 1) bytes at `offset`, repeated by the
// host only when a signal or a cancel interrupted it: `moved` bytes moved,
// 0 at the end of the file or when the disk, a quota or a file size limit
// took no more. 0, or the DOS error.
DosCode MoveOnce(Handle h, uint8_t* data, uint64_t offset, uint64_t length, bool write, uint64_t& moved);
DosCode SizeOf(Handle h, int64_t& bytes);
// Cuts the file, or extends it, to `at` bytes.
DosCode Cut(Handle h, uint64_t at);
// One exclusive lock (lock true) or unlock of [offset, offset + length),
// length >= 1, never waited for: 33 while another open holds any of it,
// 1 on a file system without locks. Through a handle open for reading
// only (a dry run's) POSIX can take no exclusive lock and takes a shared
// one: every other open's lock still refuses it, and it every other
// open's but another shared one (two dry runs share the run guard).
// Windows takes it exclusive there too.
DosCode Lock(Handle h, bool lock, uint64_t offset, uint64_t length);
// Everything written through the handle to the disk.
DosCode Flush(Handle h);
// The directory entry of a file just made, to the disk: the directory
// that holds `path` synced (POSIX); nothing to do on Windows.
DosCode SyncDirectoryOf(const char* path);
// A second handle of the same open file: it shares the open's locks, and
// closing it never drops one.
DosCode Duplicate(Handle h, Handle& copy);
// Closes the handle; it is gone whatever the answer.
DosCode Close(Handle h);
// A file just made takes the owner, group and permission bits of the
// model's file, where the process may set them (POSIX); a Windows file
// takes its access rules from its directory, and nothing is done.
void ShareOwnership(Handle created, Handle model);

// ---- The board's directory and the rights of a run -------------------------

// The directory of the board's data files, held open for the run:
// `dosDirectory` (a DOS directory, "" for the current one, with its
// trailing separator) is resolved as ResolveDosPath resolves it, then
// opened once, one name at a time, following links on the way. From then
// on ResolveDosPath looks a name of that DOS directory up in the open
// directory, and every call on its host path (the directory's host text,
// a separator, one name) reaches it through the open directory: a
// directory or link on the way swapped meanwhile changes nothing.
// `hostDirectory` gets the directory's host text. 0, or the DOS error of
// the resolution (3 when a directory on the way is missing or the links
// loop). POSIX; Windows looks each name up anew (nothing held), and so
// does the memory host.
DosCode HoldDosDirectory(const char* dosDirectory, Path& hostDirectory);
// Gives the held directory up (a second run in the same process).
void ReleaseHeldDirectory();

// Who, beside the system's superuser, owns or may write a board file or a
// directory on the way to it. A directory writable by everyone with the
// sticky bit (the system's temporary directory), above the file's own
// directory, lets nobody rename what it does not own, and does not count.
constexpr int kOwnersNoted = 4;
struct Owners {
  uint32_t Uids[kOwnersNoted] = {};  // distinct owners other than the superuser
  uint32_t Gids[kOwnersNoted] = {};  // the group of the first thing each owns
  int Count = 0;                     // kOwnersNoted + 1: more than that
  bool OthersMayWrite = false;       // a group but the superuser's, or everyone
  char Where[kPathMax] = {};         // the first thing found another's
  char Who[64] = {};                 // its owner, or "group G", or "everyone"
};
// True when the program runs with the superuser's rights (POSIX: effective
// uid 0). Always false on Windows and the memory host.
bool Superuser();
// Notes in `owners` every directory on the way to `path`'s directory
// (from the root, or the current directory and the ones above it, links
// followed) and, when it exists, the entry itself (a link followed to
// what it leads to).
void NoteOwners(const char* path, Owners& owners);
// Takes the identity of user `uid` for good: that user's supplementary
// groups and group (`gid` where the system knows no such user), then the
// uid, all three of each. 0; otherwise 5 and `cause` says why.
DosCode TakeIdentity(uint32_t uid, uint32_t gid, char (&cause)[128]);

// ---- What stands in a file's way -------------------------------------------

// What the host tells of a name, for the operator's account of why an
// open or a create failed (never to decide one: the opens decide through
// their own handle).
struct PathFacts {
  bool Exists = false;          // the name leads to something, or is a link
  bool Link = false;            // the last name is a (symbolic) link or reparse point
  bool Directory = false;
  bool Regular = false;         // a plain file
  bool OtherNames = false;      // a plain file with more than one (hard) link
  bool ReadOnlyFile = false;    // DOS read-only (POSIX: no write bit for anyone)
  bool ReadOnlyVolume = false;  // on a file system mounted read-only (a missing name: its directory's)
  bool MayRead = false;         // by the user the program runs as
  bool MayWrite = false;
  bool DirectoryExists = false;    // the directory that holds the name
  bool DirectoryMayWrite = false;  // a new entry may be made there
  bool DriveMissing = false;       // its drive letter names no drive (Windows)
  char Owner[64] = {};          // the file's owner by name, "" when unknown
  unsigned Mode = 0;            // permission bits (POSIX), when ModeKnown
  FileKind Kind = FileKind::Other;  // what the name leads to (a link followed)
  bool LinkLoop = false;        // the name, or a directory on its way, is a loop of symbolic links
  bool ModeKnown = false;       // Mode holds the file's permission bits (0000 among them)
  bool OwnedByRunner = false;   // the file is the running user's own (POSIX)
};
void InquirePath(const char* path, PathFacts& facts);
// The user the program runs as, by name ("" when unknown).
void CurrentUserName(char (&name)[64]);
// The current directory as the host names it; false when it cannot say.
bool CurrentDirectory(Path& out);

// ---- The environment ----------------------------------------------------

// The variable's value as a DOS program sees it; empty when not set.
void GetEnv(const char* name, PString& value);

// ---- The clock -----------------------------------------------------------

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

struct LocalNow {
  int64_t DayNumber;     // days since 1970-01-01 of the local date
  int64_t MicrosOfDay;   // since local midnight
  int Year, Month, Day;  // local date
  int Hour, Minute, Second, Hundredths;
};

// The local date and time now.
LocalNow ReadLocalNow();
// Sleeps about `micros` microseconds (at least one); a break may end it
// early, and the caller reads the clock again.
void SleepMicros(int64_t micros);

// ---- The console -------------------------------------------------------

// Writes all of data to standard output: 0, or the DOS error of the
// failure. A write blocked on a stalled pipe or terminal comes back when a
// break arrives, and the break is acted on (CheckBreak); once the exit path
// has begun, what the reader does not take soon is dropped.
DosCode ConsoleWrite(const char* data, size_t n);
// True when standard output is a terminal (a console), written line by line.
bool ConsoleIsTerminal();
// The host's own words for why the last failed ConsoleWrite failed ("No
// space left on device", "Broken pipe"); "" before any failed.
void ConsoleFailure(char (&text)[128]);
// Closes standard output at the end of the program: 0, or the DOS error.
DosCode ConsoleClose();
// Writes all of data to standard error, at once and unbuffered; a failure
// is dropped (the reasons' lines are the operator's, not the run's).
void ErrorWrite(const char* data, size_t n);
// True when standard error is a terminal (a console).
bool ErrorIsTerminal();
// Milliseconds from an arbitrary start on a clock that never steps back
// (not the wall clock, which may be set back under a run): the pace of
// what standard error shows an operator.
int64_t MonotonicMillis();
// The host's own line end, for text that scripts read: "\n" on POSIX,
// "\r\n" on Windows (the run's lines end in CR LF everywhere).
extern const char kLineEnd[];

// ---- The process ---------------------------------------------------------

// Ends the process with the code, the exit path's work done.
[[noreturn]] void EndProcess(uint8_t exitCode);
// Each standard handle the process was started without is opened on the
// null device, so that no board file is ever handed one of their numbers;
// when even that fails the process ends at once with kNoStandardHandlesExit.
void OpenStandardHandles();
// Ctrl-C and Ctrl-Break, and SIGTERM, SIGHUP and SIGQUIT on POSIX (a closed
// console on Windows), only mark the break; a closed pipe or a file size
// limit is a failed write, not the end of the process.
void InstallBreakHandlers();
// True once a break has arrived.
bool BreakArrived();

}  // namespace host

// ---- Calendar arithmetic, the same on every host --------------------------

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}
